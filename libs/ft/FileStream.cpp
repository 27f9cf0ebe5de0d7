#include "libs/ft/FileStream.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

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

}  // namespace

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
  fd.openAt(folder.get(), leaf.c_str());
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
      int f = fd.release();
      if (::close(f) < 0) throw plat::SystemException("close", errno);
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

void FileStream::removeFile() {
  int r = folder.get() >= 0 ? unlinkat(folder.get(), leaf.c_str(), 0) : unlink(path.c_str());
  if (r < 0 && errno != ENOENT) {
    plat::SystemException e("unlink", errno);
    streamLog.error("%s: %s", path.c_str(), e.str());
  }
}

}  // namespace ft
