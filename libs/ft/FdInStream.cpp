#include "libs/ft/FdInStream.h"

#include <errno.h>
#include <unistd.h>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/Exceptions.h"

namespace ft {

namespace {

// Reads of a quarter MiB: a read per message would cost more than the
// message.
constexpr int kReadBufferSize = 256 * 1024;

}  // namespace

FdInStream::FdInStream(int fd) : rdr::BufferedInStream(kReadBufferSize), fd(fd) {}

FdInStream::~FdInStream() {
  if (fd >= 0) ::close(fd);
}

int FdInStream::readData(uint8_t* buf, int length) {
  ssize_t n;
  do {
    n = ::read(fd, buf, size_t(length));
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw plat::SystemException("read", errno);
  if (n == 0) throw rdr::EndOfStream("End of file transfer input stream");
  return int(n);
}

}  // namespace ft
