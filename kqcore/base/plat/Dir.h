// Directories: create, remove, change to, and search in.
//
// The throwing forms raise SystemExceptionFmt with the operation and the path,
// e.g. "mkDir(/x/y): No such file or directory (2)"; the NoThrow forms report
// failure by their result (errno set).
#pragma once

#include <vector>

#include "kqcore/base/plat/String.h"

namespace plat {

// Creates `path` with mode 0700 (private) or 0777, before the umask; true when
// created. An existing directory gives false, and is made private
// (fileMakePrivate) when both flags are set. Throws "mkDir(%s)".
bool mkDir(const char* path, bool makePrivate, bool fixExisting);
// mkDir, creating missing parents first (those without fixing).
bool mkDirs(const char* path, bool makePrivate, bool fixExisting);
// mkDir (private); a new directory then gets the parent's owner and group and
// its mode AND 07700 (private) or 07755. Throws "mkDirMatchParent/stat",
// "mkDirMatchParent/chown" or "mkDirMatchParent/chmod" (without the path).
bool mkDirMatchParent(const char* path, bool makePrivate);

// With `recursive`, first removes everything inside (without following
// symbolic links; failures inside are ignored); then rmdir. True on success.
bool rmDirNoThrow(const char* path, bool recursive);
// Throws "rmDir(%s)".
void rmDir(const char* path, bool recursive);

// Throws "chDir(%s)".
void chDir(const char* path);
bool chDirNoThrow(const char* path);
// The current directory; throws SystemException "getcwd".
void getCwd(String& out);

// stat succeeds and names a directory.
bool isDirectory(const char* path);

// The first '<dir>/<name>' that exists, or null. Empty entries are skipped.
String findFileInDirs(const std::vector<String>& dirs, const char* name);
// Depth first below `dir` (subdirectories before the entry itself): the first
// existing path whose last component is `name`; null when none or when a
// listing fails.
String findFileRecursive(const char* dir, const char* name);

}  // namespace plat
