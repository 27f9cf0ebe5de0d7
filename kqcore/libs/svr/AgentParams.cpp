/*
 * Holds the two agent settings and turns the program name into a path that may be launched.
 * resolveAgentExe() joins directory and name, looks for an executable there, and applies the
 * ownership check to the path found, not to the one it composed.
 */
#include "kqcore/libs/svr/AgentParams.h"

#include <unistd.h>

#include <cstring>

#include "kqcore/base/os/Executable.h"
#include "kqcore/base/plat/CommandLine.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/File.h"

namespace svr {

plat::StringParameter& agentExeParam() {
  // Never deleted, so the reference stays valid even while other static objects are destroyed.
  static plat::StringParameter* p =
      new plat::StringParameter("_AgentExe", "The desktop agent program", "ktvqagent", true);
  return *p;
}

plat::StringParameter& agentArgsParam() {
  static plat::StringParameter* p =
      new plat::StringParameter("_AgentArgs", "Extra arguments for the desktop agent", "", true);
  return *p;
}

namespace {
// Creates both parameters during static initialisation instead of at the first call.
[[maybe_unused]] plat::StringParameter& exeAtStart = agentExeParam();
[[maybe_unused]] plat::StringParameter& argsAtStart = agentArgsParam();
}  // namespace

plat::String resolveAgentExe(const char* dir) {
  const char* name = agentExeParam().c_str();
  // An empty name would leave just the directory; "a..b" is refused too, since ".." counts
  // anywhere.
  if (!*name || std::strchr(name, '/') || std::strstr(name, ".."))
    throw plat::Exception(0, "_AgentExe '%s' must be a plain program name", name);
  plat::String path = plat::String::format("%s/%s", dir, name);
  plat::String found = os::findExecutable(path.c_str(), false);
  if (found.isNull())
    throw plat::Exception(0, "%s does not exist or is not executable", path.c_str());
  checkAgentExeTrusted(found.c_str());
  return found;
}

void checkAgentExeTrusted(const char* path) {
  if (geteuid() != 0) return;
  plat::checkRootProgramTrusted(path);
}

void addAgentArgs(std::vector<plat::String>& args) {
  const char* extra = agentArgsParam().c_str();
  if (*extra) plat::splitCommandLine(args, extra);
}

}  // namespace svr
