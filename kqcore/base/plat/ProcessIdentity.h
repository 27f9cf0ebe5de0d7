// The identity of this process as the platform code sees it: application
// name, path component, short host name and process id. The process layer
// (os::AppInfo) fills it in at start-up, before logging starts; until then the
// values come from the system:
//   - application name: the kernel's name of the process (/proc/self/comm),
//     else "unknown";
//   - path component: the application name;
//   - short host name: gethostname() cut at the first ".", read on first use.
// Every getter returns a copy, so a later set never leaves a caller with a
// dangling text. Safe to call from any thread.
#pragma once

#include "kqcore/base/plat/String.h"

namespace plat {

class ProcessIdentity {
 public:
  static String appName();
  // Null or empty restores the default.
  static void setAppName(const char* name);

  // The directory word of per-user directories and temporary files.
  static String pathComp();
  static void setPathComp(const char* comp);

  static String shortHostName();
  // Overrides the host name (tests, or a name the process layer found).
  static void setShortHostName(const char* name);

  static long long pid();
};

}  // namespace plat
