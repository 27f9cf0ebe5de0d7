/*
 * Implements a lock file with lockf, so a lock lasts only while the descriptor in fd_ stays open.
 * The constructor opens, locks and then fills the file; the destructor unlinks it and then calls
 * release. Losing the lock to another process is not an exception: it leaves fd_ at -1. In test
 * mode the meaning flips, and an open fd_ says that another process holds the lock.
 */
#include "kqcore/base/os/LockFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kqcore/base/os/DirEnum.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Path.h"

namespace os {

namespace {

plat::LogSrc& lockFileLog() {
  static plat::LogSrc* l = new plat::LogSrc("LockFile");
  return *l;
}
[[maybe_unused]] plat::LogSrc& logAtStart = lockFileLog();

bool writeAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    // A write may take only part of the data, so the loop advances by what was accepted.
    ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= size_t(n);
  }
  return true;
}

// Unlinks the entry of `dir` whose inode is `ino`.
void unlinkByInode(const char* dir, ino_t ino) {
  try {
    DirEnum list(dir);
    while (list.next()) {
      struct stat st;
      if (lstat(list.path(), &st) == 0 && st.st_ino == ino) {
        unlink(list.path());
        return;
      }
    }
  } catch (const plat::Exception& e) {
    lockFileLog().debug("%s", e.str());
  }
}

}  // namespace

LockFile::LockFile(const char* path, const char* contents, bool testOnly, bool makePrivate) {
  if (!testOnly) path_ = plat::String(path);
  mode_t mode = makePrivate ? 0600 : 0644;
  int fd = testOnly ? open(path, O_RDONLY | O_CLOEXEC)
                    // A planted link would make the lock truncate and write its target.
                    : open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    if (testOnly && errno == ENOENT) return;
    throw plat::SystemExceptionFmt("open(%s)", errno, path);
  }
  // open applies the umask and leaves an existing file's mode alone, so the mode is set here.
  if (!testOnly && fchmod(fd, mode) != 0) {
    int err = errno;
    close(fd);
    throw plat::SystemException("fchmod", err);
  }
  if (lockf(fd, testOnly ? F_TEST : F_TLOCK, 0) != 0) {
    int err = errno;
    if (err != EAGAIN && err != EACCES) {
      close(fd);
      throw plat::SystemException("lockf", err);
    }
    // Someone else holds it.
    if (testOnly)
      fd_ = fd;
    else
      close(fd);
    return;
  }
  if (testOnly) {
    close(fd);
    return;
  }
  fd_ = fd;
  // Truncating waits until the lock is won, or it would wipe the holder's contents. A failed write
  // is only logged and the lock is kept.
  size_t len = contents ? strlen(contents) : 0;
  if (ftruncate(fd, 0) != 0 || (len > 0 && !writeAll(fd, contents, len)))
    lockFileLog().error("Failed to write lockfile contents: %s", strerror(errno));
  if (!makePrivate) {
    struct stat st;
    if (fstat(fd, &st) == 0) fchmod(fd, (st.st_mode & 07777) | 0044);
  }
}

LockFile::~LockFile() {
  // path_ is null in test mode and fd_ is -1 after a lost lock, so neither case deletes the
  // holder's file. The name goes before the lock does.
  if (fd_ != -1 && !path_.isNull()) {
    struct stat st;
    if (fstat(fd_, &st) == 0) unlinkByInode(plat::pathDirName(path_), st.st_ino);
  }
  release();
}

std::unique_ptr<LockFile> LockFile::createPidFile(const char* path) {
  char text[32];
  snprintf(text, sizeof text, "%ld\n", long(getpid()));
  return std::make_unique<LockFile>(path, text, false, false);
}

void LockFile::release() {
  if (fd_ == -1) return;
  close(fd_);
  fd_ = -1;
}

}  // namespace os
