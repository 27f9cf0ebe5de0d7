/*
 * Works out where a desktop user's sound server lives, from that user's environment map and uid.
 * The socket search builds on the runtime directory, whose last resort is a configuration entry
 * named after the machine id. The cookie search falls back to the same configuration lookup. No
 * result is kept between calls, and a search that finds nothing ends in a PulseException.
 */
#include "kqcore/libs/aud/unix/PulseDiscovery.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "kqcore/base/os/NamedPipeListener.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Dir.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/libs/aud/unix/PulseBindings.h"
#include "kqcore/libs/aud/unix/PulseException.h"
#include "kqcore/libs/aud/unix/PulseUserAccess.h"

namespace aud {

namespace {

// The first line of `path`, at most 127 bytes; false when it cannot be opened.
bool firstLine(const char* path, plat::String& out) {
  FILE* f = fopen(path, "re");
  if (!f) return false;
  char line[128] = "";
  if (!fgets(line, sizeof line, f)) line[0] = '\0';
  fclose(f);
  line[strcspn(line, "\r\n")] = '\0';
  out = plat::String(line);
  return true;
}

}  // namespace

plat::String pulseMachineId() {
  plat::String id;
  if (firstLine("/etc/machine-id", id) || firstLine("/var/lib/dbus/machine-id", id)) return id;
  // One byte more than gethostname may fill, and zeroed, so the name stays terminated even when it
  // is cut.
  char host[257] = "";
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return plat::String(host);
}

plat::String findPulseRuntimeDir(const plat::StringMap& env, uid_t uid) {
  plat::LogSrc& log = pulselib::pulseLog();
  auto xdg = env.find("XDG_RUNTIME_DIR");
  // A variable that is set but whose directory holds no "pulse" is passed over, and the uid
  // decides next.
  if (xdg != env.end()) {
    plat::String dir = plat::String::format("%s/pulse", xdg->second.c_str());
    if (plat::isDirectory(dir)) {
      log.debug("Found (XDG_RUNTIME_DIR) %s", dir.c_str());
      return dir;
    }
  }
  plat::String dir = plat::String::format("/run/user/%d/pulse", int(uid));
  if (plat::isDirectory(dir)) {
    log.debug("Found (UID) %s", dir.c_str());
    return dir;
  }
  plat::String id = pulseMachineId();
  plat::String name = plat::String::format("%s-runtime", id.c_str());
  // A missing entry already throws in this call, with the text about the configuration; the check
  // below is for an entry that exists but is no directory.
  plat::String path = findPulseConfigFile(env, name);
  if (!plat::isDirectory(path)) throw PulseException("Failed to find PulseAudio runtime directory");
  log.debug("Found %s", path.c_str());
  return path;
}

plat::String findPulseConfigFile(const plat::StringMap& env, const char* name) {
  // Base and separator, in order of precedence: "cookie" is tried as .pulse/cookie and
  // .config/pulse/cookie, then as .pulse-cookie and .config/pulse-cookie.
  static const char* const kTemplates[][2] = {
      {"$HOME/.pulse", "/"},
      {"$HOME/.config/pulse", "/"},
      {"$HOME/.pulse", "-"},
      {"$HOME/.config/pulse", "-"},
  };
  for (const auto& t : kTemplates) {
    plat::DString base;
    plat::expandEnvVars(base, t[0], &env, true, true);
    plat::String path = plat::String::format("%s%s%s", base.c_str(), t[1], name);
    if (plat::pathExistsNoThrow(path)) return path;
  }
  throw PulseException(0, "Failed to find PulseAudio config: %s", name);
}

plat::String findPulseCookie(const plat::StringMap& env) {
  auto it = env.find("PULSE_COOKIE");
  if (it != env.end()) return plat::String(it->second.c_str());
  return findPulseConfigFile(env, "cookie");
}

plat::String findPulseSocket(const plat::StringMap& env, uid_t uid) {
  // Outside the try, so a missing runtime directory keeps its own message. Failures inside it go
  // to the debug log and end as "No PulseAudio socket".
  plat::String path = plat::String::format("%s/native", findPulseRuntimeDir(env, uid).c_str());
  bool live = false;
  try {
    // A server running as root probes only the account's own socket, with
    // the account's rights.
    PulseOwner owner = pulseOwnerOf(uid);
    if (actsForOwner(owner)) checkPulseSocket(path, owner);
    PulseFsIdentity as(owner);
    live = os::isNamedPipeLive(path, false);
  } catch (const plat::Exception& e) {
    pulselib::pulseLog().debug("%s: %s", path.c_str(), e.str());
  }
  if (!live) throw PulseException(0, "No PulseAudio socket at %s", path.c_str());
  return path;
}

}  // namespace aud
