/*
 * Wraps the stream socket calls so that each either hands back a usable descriptor or throws with
 * the descriptor closed. Listening and connecting sockets both start in newStreamSocket; accepted
 * ones come from acceptTcpSocket, which also applies the process-wide DSCP value. That value is
 * the one piece of shared state, an atomic that setDscpValue writes and applyDscpIfValid reads.
 */
#include "kqcore/base/io/TcpSocket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/io/SocketUtil.h"
#include "kqcore/base/io/TcpParams.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"

namespace io {

namespace {

// Relaxed access is enough, as no other data is published along with the number.
std::atomic<int> dscp{0};

// The error comes in as an argument because close may overwrite errno.
[[noreturn]] void closeAndThrow(int fd, const char* what, int err) {
  ::close(fd);
  throw plat::SystemException(what, err);
}

int newStreamSocket(int family) {
  initSocketUtil();
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw plat::SystemException("socket", errno);
  return fd;
}

}  // namespace

int createTcpListenSocket(const IpInfo& addr) {
  int fd = newStreamSocket(addr.family());
  int one = 1;
  // The options go before bind, which is where the kernel looks at them.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    closeAndThrow(fd, "setsockopt", errno);
  if (addr.family() == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
    tcpIoLog().debug("%s", plat::SystemException("setsockopt(IPV6_V6ONLY)", errno).str());
  if (::bind(fd, addr.sockAddr(), socklen_t(addr.sockAddrLen())) != 0)
    closeAndThrow(fd, "bind", errno);
  if (::listen(fd, 5) != 0) closeAndThrow(fd, "listen", errno);
  return fd;
}

void listenTcpSocket(int fd) {
  if (::listen(fd, 5) != 0) throw plat::SystemException("listen", errno);
}

// A non-blocking caller can get a descriptor whose connect is still under way, so it must wait for
// writability and read SO_ERROR itself.
int createTcpConnectedSocket(const IpInfo& addr, bool blocking) {
  int fd = newStreamSocket(addr.family());
  if (!blocking) {
    try {
      setFdBlocking(fd, false);
    } catch (...) {
      ::close(fd);
      throw;
    }
  }
  if (::connect(fd, addr.sockAddr(), socklen_t(addr.sockAddrLen())) == 0) return fd;
  int err = errno;
  if (err == EINPROGRESS && !blocking) return fd;
  if (err != EINTR) closeAndThrow(fd, "connect", err);
  // Interrupted: the connect goes on in the background; a blocking caller
  // waits for its outcome rather than calling connect again.
  if (!blocking) return fd;
  for (;;) {
    struct pollfd p = {fd, POLLOUT, 0};
    int n = ::poll(&p, 1, -1);
    if (n > 0) break;
    if (n < 0 && errno != EINTR) closeAndThrow(fd, "connect", errno);
  }
  // Writability only says that the connect has ended; SO_ERROR tells whether it succeeded, and 0
  // means it did.
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) closeAndThrow(fd, "connect", errno);
  if (err != 0) closeAndThrow(fd, "connect", err);
  return fd;
}

int acceptTcpSocket(int listenFd) {
  int fd;
  do {
    fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EPERM || errno == ECONNABORTED)
      return -1;
    throw plat::SystemException("accept", errno);
  }
  applyDscpIfValid(fd);
  return fd;
}

void setDscpValue(int value) {
  dscp.store(value < 0 ? 0 : value > 63 ? 63 : value, std::memory_order_relaxed);
}

int dscpValue() {
  return dscp.load(std::memory_order_relaxed);
}

void applyDscpIfValid(int fd) {
  int value = dscpValue();
  if (fd < 0 || value <= 0) return;
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
  // DSCP is the upper six bits of the traffic-class byte, so 46 becomes 184.
  int tos = value * 4;
  int r;
  if (ss.ss_family == AF_INET)
    r = setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  else if (ss.ss_family == AF_INET6)
    r = setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
  else
    return;
  if (r != 0) tcpIoLog().debug("setsockopt(DSCP, %d): %s", value, std::strerror(errno));
}

}  // namespace io
