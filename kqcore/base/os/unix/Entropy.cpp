#include "kqcore/base/os/Entropy.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"

namespace os {

namespace {

void readDevice(unsigned char* p, int len) {
  const char* path = "/dev/urandom";
  int fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    path = "/dev/random";
    fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) throw plat::Exception("/dev/random not supported");
  }
  if (fd < 0) throw plat::SystemExceptionFmt("open(%s)", errno, path);
  while (len > 0) {
    ssize_t n = read(fd, p, size_t(len));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      throw plat::SystemException("read(random)", err);
    }
    if (n == 0) {
      close(fd);
      throw plat::Exception("no bytes from read(random)");
    }
    p += n;
    len -= int(n);
  }
  close(fd);
}

}  // namespace

void getEntropy(void* buf, int len) {
  auto* p = static_cast<unsigned char*>(buf);
  if (len < 0) len = 0;
  // A zero-length request still probes once, so that a kernel without
  // getrandom opens and closes the device.
  do {
    ssize_t n = getrandom(p, size_t(len), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOSYS) return readDevice(p, len);
    PLAT_ASSERT(n >= 0 && n <= len);
    // Requests above 256 bytes may come back short; the rest follows.
    p += n;
    len -= int(n);
  } while (len > 0);
}

}  // namespace os
