#include "libs/ft/FileStream.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kqcore/base/os/Entropy.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/CircularInStream.h"
#include "libs/ft/FileMetadata.h"

namespace ft {

namespace {

plat::LogSrc streamLog("FileStream");

[[maybe_unused]] const bool streamParamsRegistered = (FileStream::bufferSizeParam(), true);

// The process's umask, read without changing it (which would race with
// files other threads create); where the kernel does not tell, by setting
// and restoring it.
mode_t currentUmask() {
  if (FILE* f = fopen("/proc/self/status", "re")) {
    char line[128];
    unsigned mask = 0;
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) found = sscanf(line, "Umask: %o", &mask) == 1;
    fclose(f);
    if (found) return mode_t(mask & 0777);
  }
  mode_t mask = umask(077);
  umask(mask);
  return mask;
}

constexpr char kPartialPrefix[] = ".ktvq-partial-";
constexpr size_t kPartialDigits = 16;
// Random names that are all taken mean something else is wrong.
constexpr int kPartialTries = 16;

// A new partial file in dirFd, locked, and its name; the name still names
// it once locked, so that a clean-up that raced with its creation has not
// removed it.
int createPartial(int dirFd, plat::String* name) {
  for (int i = 0; i < kPartialTries; i++) {
    uint8_t random[kPartialDigits / 2];
    os::getEntropy(random, int(sizeof random));
    char text[sizeof kPartialPrefix + kPartialDigits];
    int n = snprintf(text, sizeof text, "%s", kPartialPrefix);
    for (uint8_t b : random) n += snprintf(text + n, sizeof text - size_t(n), "%02x", b);
    FileDescriptor fd;
    try {
      fd.openAt(dirFd, text);
    } catch (plat::SystemException& e) {
      if (e.getErrno() == EEXIST) continue;
      throw;
    }
    if (flock(fd.get(), LOCK_EX | LOCK_NB) < 0) continue;
    struct stat mine, named;
    if (fstat(fd.get(), &mine) < 0) throw plat::SystemException("fstat", errno);
    if (fstatat(dirFd, text, &named, AT_SYMLINK_NOFOLLOW) < 0 || named.st_ino != mine.st_ino ||
        named.st_dev != mine.st_dev)
      continue;
    *name = plat::String(text);
    return fd.release();
  }
  throw plat::Exception("No free name for a partial file");
}

}  // namespace

bool FileStream::isPartialName(const char* name) {
  size_t prefix = sizeof kPartialPrefix - 1;
  if (std::strncmp(name, kPartialPrefix, prefix) != 0) return false;
  if (std::strlen(name) != prefix + kPartialDigits) return false;
  for (const char* p = name + prefix; *p; p++)
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  return true;
}

int FileStream::removeLeftovers(int dirFd) {
  int scan = dup(dirFd);
  if (scan < 0) throw plat::SystemException("dup", errno);
  DIR* dir = fdopendir(scan);
  if (!dir) {
    ::close(scan);
    throw plat::SystemException("fdopendir", errno);
  }
  rewinddir(dir);
  int removed = 0;
  while (dirent* e = readdir(dir)) {
    if (!isPartialName(e->d_name)) continue;
    FileDescriptor fd(
        openat(dirFd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) < 0 || !S_ISREG(st.st_mode)) continue;
    // Held by a stream that still writes it.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) < 0) continue;
    if (unlinkat(dirFd, e->d_name, 0) == 0) {
      removed++;
      streamLog.info("Removed %s, left by a transfer that did not end", e->d_name);
    }
  }
  closedir(dir);
  return removed;
}

plat::IntParameter& FileStream::bufferSizeParam() {
  static plat::IntParameter p("FileTransferBufferSize",
                              "The size of the internal file transfer buffer", 262144, true,
                              nullptr, 0, 2147483647);
  return p;
}

FileStream::FileStream(const char* path, const plat::SharedPtr<FileMetadata>& entry, Callback* cb)
    : callback(cb), path(path) {
  PLAT_ASSERT_THROW(callback);
  fd.open(path);
  init(*entry);
}

FileStream::FileStream(int dirFd, const char* relPath, const plat::SharedPtr<FileMetadata>& entry,
                       Callback* cb)
    : callback(cb), path(relPath) {
  PLAT_ASSERT_THROW(callback);
  folder.reset(openParentAt(dirFd, relPath, &leaf));
  // Refused now, rather than once the whole file has come.
  struct stat st;
  if (fstatat(folder.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    throw plat::SystemException("open", EEXIST);
  if (errno != ENOENT) throw plat::SystemException("open", errno);
  partialFolder.reset(dup(dirFd));
  if (partialFolder.get() < 0) throw plat::SystemException("dup", errno);
  fd.reset(createPartial(partialFolder.get(), &partial));
  init(*entry);
}

FileStream::~FileStream() {
  delete ring;
}

void FileStream::init(const FileMetadata& entry) {
  ringSize = std::max(1, int(bufferSizeParam()));
  ring = new rdr::CircularInStream(ringSize);
  // The descriptor, not the path: the name may have been replaced since.
  // The umask applies as it does to the folders made.
  if (fchmod(fd.get(), permissionsFromEntry(entry) & 0777 & ~currentUmask()) < 0) {
    plat::SystemException e("setAttributes", errno);
    fprintf(stderr, "setPermissions: %s\n", e.str());
  }
}

uint64_t FileStream::window() {
  return totalReceived + uint64_t(ringSize - buffered);
}

int FileStream::writeToDisk(const uint8_t* bytes, int length) {
  int n;
  try {
    n = fd.write(bytes, length);
  } catch (plat::Exception& e) {
    streamLog.error("%s", e.str());
    callback->writeError(this, e.str());
    // The download fails: a file with a hole is never kept as complete.
    throw;
  }
  written += uint64_t(n);
  callback->progress(this, written, uint64_t(buffered));
  return n;
}

bool FileStream::drain() {
  while (buffered > 0) {
    ring->check(false, 1);
    int contiguous = std::min(ring->nUnread(), ringSize);
    PLAT_ASSERT_THROW(contiguous != 0);
    const uint8_t* p = ring->getPtr();
    int n = writeToDisk(p, contiguous);
    ring->setptr(p + n);
    ring->setCheckpoint();
    buffered -= n;
    if (n < contiguous) return false;
  }
  return true;
}

void FileStream::data(const uint8_t* bytes, uint32_t length) {
  int n = 0;
  if (drain()) n = writeToDisk(bytes, int(length));
  if (n < int(length)) {
    ring->write(bytes + n, int(length) - n);
    buffered += int(length) - n;
  }
  totalReceived += length;
}

void FileStream::end(const char* message) {
  finish(message);
  delete this;
}

void FileStream::finish(const char* message) {
  plat::String failure(message && *message ? message : nullptr);
  if (failure.isNull()) {
    try {
      // Everything the ring holds must reach the disk first.
      while (!drain()) {
      }
      publish();
    } catch (plat::Exception& e) {
      failure = plat::String(e.str());
    }
  }
  if (failure.isNull()) {
    callback->completed(this);
    return;
  }
  callback->failed(this, failure.c_str());
  fd.close();
  removeFile();
}

void FileStream::publish() {
  if (partialFolder.get() >= 0) {
    // Named while still locked, so that no clean-up takes it first.
    int r = renameat2(partialFolder.get(), partial.c_str(), folder.get(), leaf.c_str(),
                      RENAME_NOREPLACE);
    if (r < 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system that cannot rename without replacing: a new link
      // cannot replace either.
      r = linkat(partialFolder.get(), partial.c_str(), folder.get(), leaf.c_str(), 0);
      if (r == 0) unlinkat(partialFolder.get(), partial.c_str(), 0);
    }
    if (r < 0) {
      if (errno == EEXIST)
        throw plat::ExceptionFmt("%s exists already: not replaced", leaf.c_str());
      throw plat::SystemException("rename", errno);
    }
    partialFolder.close();
  }
  // A failure from here on removes the file under its name.
  int f = fd.release();
  if (::close(f) < 0) throw plat::SystemException("close", errno);
}

void FileStream::removeFile() {
  int r;
  if (partialFolder.get() >= 0)
    r = unlinkat(partialFolder.get(), partial.c_str(), 0);
  else
    r = folder.get() >= 0 ? unlinkat(folder.get(), leaf.c_str(), 0) : unlink(path.c_str());
  if (r < 0 && errno != ENOENT) {
    plat::SystemException e("unlink", errno);
    streamLog.error("%s: %s", path.c_str(), e.str());
  }
}

}  // namespace ft
