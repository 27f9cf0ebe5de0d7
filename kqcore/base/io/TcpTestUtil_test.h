// Helpers of the TCP tests: loopback addresses with free ports, plain
// blocking clients and a recording acceptor. Loopback only.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/io/Listener.h"

namespace tcptest {

inline bool haveIpv6Loopback() {
  static int have = -1;
  if (have < 0) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    io::IpInfo a(0, true, AF_INET6);
    have = fd >= 0 && ::bind(fd, a.sockAddr(), socklen_t(a.sockAddrLen())) == 0;
    if (fd >= 0) ::close(fd);
  }
  return have == 1;
}

// A port that nothing uses right now on 127.0.0.1 (and on ::1 when IPv6 is
// there).
inline int freePort() {
  for (int tries = 0; tries < 50; tries++) {
    int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    io::IpInfo a(0, true, AF_INET);
    if (::bind(v4, a.sockAddr(), socklen_t(a.sockAddrLen())) != 0) {
      ::close(v4);
      continue;
    }
    int port = io::IpInfo(v4, true).port();
    bool ok = true;
    if (haveIpv6Loopback()) {
      int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      io::IpInfo b(port, true, AF_INET6);
      ok = ::bind(v6, b.sockAddr(), socklen_t(b.sockAddrLen())) == 0;
      ::close(v6);
    }
    ::close(v4);
    if (ok) return port;
  }
  return -1;
}

// A loopback port kept from everyone else while it lives: bound sockets on
// 127.0.0.1 (and ::1 when IPv6 is there) that do not listen, with
// SO_REUSEADDR, so that a program of the test that binds it the same way
// (most servers do, this system's too) can take it later, while the kernel
// hands it to no other bind or connection meanwhile. Connections to it are
// refused until such a program listens.
class ReservedPort {
 public:
  ReservedPort() {
    for (int tries = 0; tries < 50 && port_ < 0; tries++) {
      int v4 = bound(AF_INET, 0);
      if (v4 < 0) continue;
      int port = io::IpInfo(v4, true).port();
      int v6 = haveIpv6Loopback() ? bound(AF_INET6, port) : -1;
      if (haveIpv6Loopback() && v6 < 0) {
        ::close(v4);
        continue;
      }
      fds_[0] = v4;
      fds_[1] = v6;
      port_ = port;
    }
  }
  ~ReservedPort() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  // -1 when no port could be bound.
  int port() const { return port_; }

 private:
  static int bound(int family, int port) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    io::IpInfo a(port, true, family);
    if (::bind(fd, a.sockAddr(), socklen_t(a.sockAddrLen())) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  int fds_[2] = {-1, -1};
  int port_ = -1;
};

// A blocking client connected to `addr`, or -1 with errno.
inline int connectTo(const io::IpInfo& addr) {
  int fd = ::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, addr.sockAddr(), socklen_t(addr.sockAddrLen())) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// True once the peer of `fd` has closed (end of stream or reset).
inline bool peerClosed(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Keeps what it is given; ends whatever is still held when destroyed.
struct Acceptor : io::IoAcceptor {
  ~Acceptor() override { closeAll(); }
  void ioAccept(io::Io* io) override { accepted.push_back(io); }
  void closeAll() {
    for (io::Io* io : accepted) io->shutdown(false, false);
    accepted.clear();
  }
  std::vector<io::Io*> accepted;
};

}  // namespace tcptest
