/*
 * Serves a local file of a share: the entry is described once from the path at construction, and
 * each openAt opens the path anew and returns a stream that owns its own descriptor.
 */
#include "libs/ft/FileProxyUnixFile.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/LogSrc.h"
#include "libs/ft/FdInStream.h"

namespace ft {

namespace {

plat::LogSrc unixFileLog("FileProxyUnixFile");

}  // namespace

FileProxyUnixFile::FileProxyUnixFile(const char* path, const char* entryName) : path(path) {
  // Must come before setFromFile, which judges the hidden flag by this name.
  name = plat::String(entryName);
  setFromFile(path);
}

std::unique_ptr<rdr::InStream> FileProxyUnixFile::openAt(int64_t offset, rfb::Connection*,
                                                         UploadManager*) {
  int fd = plat::fileOpenFd(path.c_str(), O_RDONLY);
  // Owned by the stream from here on, so the throws below close it.
  auto in = std::make_unique<FdInStream>(fd);
  // Reading from anywhere else would hand out bytes at the wrong offset.
  if (offset < 0) {
    unixFileLog.error("Attempt to seek beyond %ld", long(INT64_MAX));
    throw plat::ExceptionFmt("Attempt to seek beyond %ld", long(INT64_MAX));
  }
  if (offset > 0 && lseek(fd, off_t(offset), SEEK_SET) < 0)
    throw plat::SystemException("lseek", errno);
  return in;
}

}  // namespace ft
