/*
 * Wraps the POSIX directory calls and adds recursion for creating, removing and searching.
 * Creation goes through one helper that returns a code, and its callers turn positive codes into
 * exceptions. Removal does not follow symbolic links, whereas isDirectory and the recursive search
 * do.
 */
#include "kqcore/base/plat/Dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/Path.h"

namespace plat {

namespace {

// 0 when created, -1 when it existed already (and was fixed as asked), else
// the errno of the failure.
int tryMkDir(const char* path, bool makePrivate, bool fixExisting) {
  if (mkdir(path, makePrivate ? 0700 : 0777) == 0) return 0;
  // Saved at once, because the stat inside isDirectory may overwrite errno.
  int err = errno;
  // An existing file that is not a directory falls through and is reported as EEXIST. A link to a
  // directory counts as a directory here.
  if (err == EEXIST && isDirectory(path)) {
    if (makePrivate && fixExisting) dirMakePrivate(path);
    return -1;
  }
  return err;
}

}  // namespace

bool mkDir(const char* path, bool makePrivate, bool fixExisting) {
  int r = tryMkDir(path, makePrivate, fixExisting);
  if (r > 0) throw SystemExceptionFmt("mkDir(%s)", r, path);
  return r == 0;
}

bool mkDirs(const char* path, bool makePrivate, bool fixExisting) {
  int r = tryMkDir(path, makePrivate, fixExisting);
  // The path itself is tried first, and parents are made only when one is missing. If only /a
  // exists, /a/b/c fails, the call for /a/b creates it, and the retry then succeeds. The root test
  // ends the recursion.
  if (r == ENOENT && pathIsNotRoot(path)) {
    String parent = pathDirName(path);
    // No fixing for parents: one that already exists must not have its mode changed.
    mkDirs(parent, makePrivate, false);
    r = tryMkDir(path, makePrivate, fixExisting);
  }
  if (r > 0) throw SystemExceptionFmt("mkDir(%s)", r, path);
  return r == 0;
}

bool mkDirMatchParent(const char* path, bool makePrivate) {
  // Created as 0700, so other users stay out until the owner and the final mode are set. An
  // existing directory is left as it is.
  if (!mkDir(path, true, false)) return false;
  String parent = pathDirName(path);
  struct stat st;
  if (stat(parent, &st) != 0) throw SystemException("mkDirMatchParent/stat", errno);
  if (chown(path, st.st_uid, st.st_gid) != 0)
    throw SystemException("mkDirMatchParent/chown", errno);
  // With a parent of mode 02775 the result is 02755, or 02700 when private. chmod is not subject
  // to the umask.
  mode_t mode = st.st_mode & (makePrivate ? 07700 : 07755);
  if (chmod(path, mode) != 0) throw SystemException("mkDirMatchParent/chmod", errno);
  return true;
}

bool rmDirNoThrow(const char* path, bool recursive) {
  if (recursive) {
    // Opened without following a link, so that a path that is a link never
    // empties the directory it points to.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    // After a successful fdopendir the stream owns the descriptor and closedir closes it; only on
    // failure must it be closed here.
    if (!d && fd >= 0) close(fd);
    if (d) {
      while (struct dirent* e = readdir(d)) {
        // Following these two names would recurse into the directory itself and its parent.
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        DString full;
        pathJoin(full, path, e->d_name);
        struct stat st;
        // lstat describes a link itself, so a link to a directory is removed as an entry and its
        // target is not entered.
        if (lstat(full.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
          rmDirNoThrow(full.c_str(), true);
        } else {
          remove(full.c_str());
        }
      }
      closedir(d);
    }
  }
  // Entries that could not be removed show up here, since rmdir refuses a directory that is not
  // empty.
  return rmdir(path) == 0;
}

void rmDir(const char* path, bool recursive) {
  if (!rmDirNoThrow(path, recursive)) throw SystemExceptionFmt("rmDir(%s)", errno, path);
}

void chDir(const char* path) {
  if (chdir(path) != 0) throw SystemExceptionFmt("chDir(%s)", errno, path);
}

bool chDirNoThrow(const char* path) {
  return chdir(path) == 0;
}

void getCwd(String& out) {
  // ERANGE means that the buffer is too small, so the size doubles from 1024 until the path fits.
  // On any other error out keeps its old value.
  for (size_t size = 1024;; size *= 2) {
    String buf = String::adopt(new char[size]);
    if (getcwd(buf.data(), size)) {
      out = std::move(buf);
      return;
    }
    if (errno != ERANGE) throw SystemException("getcwd", errno);
  }
}

bool isDirectory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

String findFileInDirs(const std::vector<String>& dirs, const char* name) {
  // The order of dirs decides when several contain the name.
  for (const String& dir : dirs) {
    // An empty entry names no directory (not the root).
    if (dir.empty()) continue;
    DString path;
    pathJoin(path, dir, name);
    if (pathExistsNoThrow(path.c_str())) return String(path.c_str());
  }
  return String();
}

String findFileRecursive(const char* dir, const char* name) {
  DIR* d = opendir(dir);
  if (!d) return String();
  String found;
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(d);
    if (!e) break;
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    DString full;
    pathJoin(full, dir, e->d_name);
    if (isDirectory(full.c_str())) {
      // A subdirectory is searched before its own name is compared: looking for x where dir/x/x
      // exists gives dir/x/x, not dir/x. Entries come in readdir order, which is not sorted, so
      // the choice among several matches is not fixed.
      found = findFileRecursive(full.c_str(), name);
      if (!found.isNull()) break;
    }
    if (strCompare(e->d_name, name) == 0 && pathExistsNoThrow(full.c_str())) {
      found = String(full.c_str());
      break;
    }
  }
  // Matches leave the loop by break and not by return, so that the stream is closed on this path
  // too.
  closedir(d);
  return found;
}

}  // namespace plat
