// The process identity (application, company, path component, group, display
// name), the configuration directories the start-up derives, and where the
// program and its data files live.
//
// The identity is set once on the main thread by the start-up, before other
// threads run; afterwards it is only read, so nothing here is locked. Setting
// the application name or path component also updates plat::ProcessIdentity,
// which the platform code (log lines, temporary files) reads.
#pragma once

#include <vector>

#include "kqcore/base/plat/String.h"

namespace os {

class AppInfo {
 public:
  // setApp(app), then company, path component and display name are replaced
  // by copies when they differ (null allowed); the key is kept as a pointer.
  static void set(const char* app, const char* company, const char* pathComp,
                  const char* displayNameKey, const char* displayName);
  // Null is a fatal assertion.
  static void setApp(const char* a);
  static void setGroup(const char* g);
  // Also forgets the display-name key.
  static void setDisplayName(const char* text);

  // An unset value gives "" with emptyIfUnset, else a fatal assertion.
  static const char* getApp(bool emptyIfUnset = false);
  static const char* getGroup(bool emptyIfUnset = false);
  static const char* getCompany(bool emptyIfUnset = false);
  static const char* getPathComp(bool emptyIfUnset = false);

  // The translation of the display-name key, else the display name, else
  // getApp(emptyIfUnset).
  static plat::String getDisplayName(bool emptyIfUnset = false);
  // getDisplayName without any "®"; the text lives in a process-wide buffer
  // that the next call overwrites (main thread only).
  static const char* getDisplayNameNoMark(bool emptyIfUnset = false);

  static bool isAppSet();
  // app, company and path component are all set.
  static bool isComplete();

  // Configuration directories of the start-up; an empty text counts as unset.
  // The system one ("/etc/tvq") heads getDataDirs; the user's preference one
  // (the active profile's config.d) holds the persistent store.
  static void setSystemConfigDir(const char* dir);
  static const char* getSystemConfigDir();  // null when unset
  static void setUserConfigDir(const char* dir);
  static const char* getUserConfigDir();  // null when unset
};

// The real path of /proc/self/exe, read once; null when it cannot be found.
const char* getExecutablePath();

// Null name: getExecutablePath(). An absolute name goes to findExecutable.
// Any other name is looked for beside this executable first, then given to
// findExecutable(name, search). Nothing found: throws SystemException "%s does
// not exist or is not executable" (errno 2) with mustExist, else null.
plat::String getProgramPath(const char* name = nullptr, bool mustExist = false,
                            bool search = false);
// The directory part of getProgramPath, or null.
plat::String getProgramDir(const char* name = nullptr, bool mustExist = false, bool search = false);
// This executable's directory joined with the path component.
plat::String getProgramPathCompDir();

// The directories data files are looked for in, in order: the system
// configuration directory, then those derived from this executable's
// directory (see dataDirsFor).
std::vector<plat::String> getDataDirs();
// The rule below the system configuration directory, for program directory D
// and path component C (skipped when empty): D, D/C, D/share/C, then
// share/C below the parent and grandparent of D while they are not "/".
void dataDirsFor(std::vector<plat::String>& out, const char* programDir, const char* pathComp);

// "<user config dir>/<name or application>.d", or with `systemWide`
// "<system config dir>/config.d/<name or application>.d" (the store of a
// service). Throws plat::Exception when that configuration directory is not
// set.
plat::String getPersistentStoreDir(const char* name = nullptr, bool systemWide = false);

}  // namespace os
