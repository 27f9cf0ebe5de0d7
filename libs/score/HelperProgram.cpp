/*
 * Builds a helper's path from this executable's directory and returns it only if the file can be
 * run.
 */
#include "libs/score/HelperProgram.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/File.h"

namespace score {

plat::String helperProgramPath(const char* name) {
  if (!name || !*name || std::strchr(name, '/')) return plat::String();
  const char* exe = os::getExecutablePath();
  if (!exe) return plat::String();
  const char* slash = std::strrchr(exe, '/');
  // "/opt/app/server" contributes its first 8 characters, "/opt/app".
  plat::String path = plat::String::format("%.*s/%s", int(slash ? slash - exe : 0), exe, name);
  struct stat st;
  // stat follows symbolic links, so a link to an executable regular file is accepted.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0)
    return plat::String();
  return path;
}

plat::String trustedHelperProgramPath(const char* name) {
  plat::String path = helperProgramPath(name);
  // A null path skips the check and is returned as it is.
  if (!path.isNull() && geteuid() == 0) plat::checkRootProgramTrusted(path.c_str());
  return path;
}

}  // namespace score
