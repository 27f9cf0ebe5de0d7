/*
 * Keeps the process's names in one lazily created record behind one lock. The application and host
 * name getters return a stored value if there is one; otherwise they query the system with the
 * lock released, then lock again and store the result unless another thread has filled the field
 * meanwhile. The path component falls back to appName() and that result is not stored, so it
 * follows later name changes.
 */
#include "kqcore/base/plat/ProcessIdentity.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "kqcore/base/plat/Mutex.h"

namespace plat {

namespace {

Mutex& identityLock() {
  // Allocated and not deleted, so it stays usable by code that runs during static destruction.
  static Mutex* m = new Mutex;
  return *m;
}

struct Identity {
  String app;
  String pathComp;
  String host;
  // Needed because an empty host name is a valid stored result, for instance when gethostname
  // fails.
  bool hostRead = false;
};

Identity& identity() {
  static Identity* id = new Identity;
  return *id;
}

String systemAppName() {
  char buf[64] = {0};
  if (FILE* f = std::fopen("/proc/self/comm", "re")) {
    if (!std::fgets(buf, sizeof buf, f)) buf[0] = '\0';
    std::fclose(f);
  }
  buf[std::strcspn(buf, "\n")] = '\0';
  return String(buf[0] ? buf : "unknown");
}

String systemShortHostName() {
  char buf[256] = {0};
  // One byte is held back so that a truncated name still ends in a NUL.
  if (gethostname(buf, sizeof buf - 1) != 0) buf[0] = '\0';
  buf[std::strcspn(buf, ".")] = '\0';
  return String(buf);
}

}  // namespace

String ProcessIdentity::appName() {
  {
    Lock l(identityLock());
    if (!identity().app.empty()) return identity().app;
  }
  String s = systemAppName();
  Lock l(identityLock());
  if (identity().app.empty()) identity().app = s;
  return identity().app;
}

void ProcessIdentity::setAppName(const char* name) {
  Lock l(identityLock());
  identity().app = String(name && *name ? name : nullptr);
}

String ProcessIdentity::pathComp() {
  {
    Lock l(identityLock());
    if (!identity().pathComp.empty()) return identity().pathComp;
  }
  // Called after the block has released the lock, which appName takes itself.
  return appName();
}

void ProcessIdentity::setPathComp(const char* comp) {
  Lock l(identityLock());
  identity().pathComp = String(comp && *comp ? comp : nullptr);
}

String ProcessIdentity::shortHostName() {
  {
    Lock l(identityLock());
    if (identity().hostRead) return identity().host;
  }
  String s = systemShortHostName();
  Lock l(identityLock());
  if (!identity().hostRead) {
    identity().host = s;
    identity().hostRead = true;
  }
  return identity().host;
}

void ProcessIdentity::setShortHostName(const char* name) {
  Lock l(identityLock());
  if (name) {
    identity().host = String(name);
    identity().hostRead = true;
  } else {
    identity().host = String();
    identity().hostRead = false;
  }
}

long long ProcessIdentity::pid() {
  return static_cast<long long>(getpid());
}

}  // namespace plat
