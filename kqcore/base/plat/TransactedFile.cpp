/*
 * Creates a uniquely named file beside the target, lets the caller write to it through the
 * inherited stream, and renames it over the target on commit. The name in temp_ tells who still
 * has to clean up: while it is set, the destructor removes that file, and it is cleared only after
 * a successful rename or a failed open that may not throw. Each step of commit can therefore
 * simply throw.
 */
#include "kqcore/base/plat/TransactedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Path.h"
#include "kqcore/base/plat/UniqueName.h"

namespace plat {

namespace {

LogSrc transactedFileLog("TransactedFile");

void transactedFileLogError(const char* text) {
  transactedFileLog.error("%s", text);
}

// The target's mode with only the bits of `mask`; the text of failures is that
// of fileCopyPerms. False when the target does not exist.
bool copyPermsMasked(const char* source, int fd, mode_t mask) {
  struct stat st;
  if (stat(source, &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw SystemExceptionFmt("fileCopyPerms/stat(%s)", errno, source);
  }
  // Set on the descriptor, so the umask does not apply and no path is looked up again.
  if (fchmod(fd, st.st_mode & mask) != 0) throw SystemException("fileCopyPerms/fchmod", errno);
  return true;
}

void syncDirectoryOf(const char* path) {
  String dir = pathDirName(path);
  int fd = fileOpenFdNoThrow(dir, O_RDONLY | O_DIRECTORY);
  int err = 0;
  if (fd < 0) {
    err = errno;
  } else {
    // Some file systems cannot sync a directory and answer EINVAL, which is not reported.
    if (fsync(fd) != 0 && errno != EINVAL) err = errno;
    close(fd);
  }
  if (err) transactedFileLogError(SystemExceptionFmt("fsync(%s)", err, dir.c_str()).str());
}

}  // namespace

TransactedFile::TransactedFile(const char* target, int flags) {
  target_.append(target);
  temp_.append(target);
  temp_.append(kTempInfix);

  bool append = flags & kAppend;
  bool makePrivate = flags & kPrivate;
  // Never wider than the final permissions, not even for a moment: an early
  // reader would keep its descriptor.
  bool targetExists = pathExistsNoThrow(target);
  mode_t mode = (makePrivate || targetExists) ? 0600 : 0664;
  int oflags = O_WRONLY | O_NOFOLLOW | (append ? O_APPEND : 0);
  // Completes temp_ with the digits of the name it managed to create.
  int fd = createUniqueFd(temp_, oflags, mode);
  FILE* f = nullptr;
  if (fd >= 0) {
    f = fdopen(fd, append ? "a" : "w");
    if (!f) {
      int err = errno;
      close(fd);
      unlink(temp_.c_str());
      // close and unlink may change errno, but the report below needs the reason fdopen failed.
      errno = err;
    }
  }
  if (!f) {
    int err = errno;
    if (flags & kNoThrow) {
      temp_.clear();
      return;
    }
    throw SystemExceptionFmt("Error opening \"%s\"", err, temp_.c_str());
  }
  reset(f, true);

  try {
    if (makePrivate) {
      // Mask 07700 drops the group and other bits: 0640 becomes 0600. Without a target the file
      // keeps the 0600 it was created with.
      if (copyPermsMasked(target, fd, 07700)) fileMakePrivate(fd, temp_.c_str());
    } else {
      fileCopyPerms(target, fd);
    }
  } catch (const Exception& e) {
    transactedFileLogError(e.str());
  }
}

bool TransactedFile::isTempName(const char* path) {
  const char* leaf = std::strrchr(path, '/');
  leaf = leaf ? leaf + 1 : path;
  size_t n = std::strlen(leaf);
  size_t infix = std::strlen(kTempInfix);
  // Ensures that stepping back over digits and infix stays inside the leaf.
  if (n < infix + size_t(kUniqueNameDigits)) return false;
  const char* digits = leaf + n - kUniqueNameDigits;
  return std::strncmp(digits - infix, kTempInfix, infix) == 0 && isUniqueDigits(digits);
}

TransactedFile::~TransactedFile() {
  if (temp_.empty()) return;
  closeNoThrow();
  fileRemoveNoThrow(temp_.c_str());
}

void TransactedFile::commit() {
  if (!stream_) return;
  flush();
  if (fsync(fileno(stream_)) != 0) throw SystemException("fsync", errno);
  // Closing before the rename lets a late write error stop the commit while the old target is
  // still in place.
  reset(nullptr, false);
  fileRename(temp_.c_str(), target_.c_str());
  temp_.clear();
  syncDirectoryOf(target_.c_str());
}

}  // namespace plat
