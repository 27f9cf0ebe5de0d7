/*
 * Opens the viewer's TCP connections in either direction and writes to them. For an outgoing one
 * the target is split into host and port, resolved, and its addresses are tried in turn until one
 * connects. For an incoming one listenTcp() makes the socket that acceptTcp() then waits on.
 * Returned descriptors belong to the caller, and the error paths close the ones they opened.
 */
#include "tools/refviewer/TcpConnect.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/io/TcpSocket.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Time.h"

namespace refviewer {

namespace {

void splitTarget(const std::string& target, std::string* host, std::string* port) {
  *port = "5900";
  // An IPv6 address has colons of its own, so brackets mark where it ends: "[::1]:5901" gives
  // "::1" and "5901".
  if (!target.empty() && target[0] == '[') {
    size_t close = target.find(']');
    if (close == std::string::npos) throw plat::Exception(0, "bad address \"%s\"", target.c_str());
    *host = target.substr(1, close - 1);
    if (close + 1 < target.size()) {
      if (target[close + 1] != ':') throw plat::Exception(0, "bad address \"%s\"", target.c_str());
      *port = target.substr(close + 2);
    }
    return;
  }
  size_t colon = target.rfind(':');
  if (colon == std::string::npos) {
    *host = target;
    return;
  }
  *host = target.substr(0, colon);
  *port = target.substr(colon + 1);
}

// The socket is non-blocking just for the connect, so that timeoutMs can bound it; the saved flags
// are put back before it is returned.
int connectOne(const addrinfo* ai, int timeoutMs) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) throw plat::SystemException("socket", errno);
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int err = 0;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
    err = errno;
    if (err == EINPROGRESS) {
      // Assume a timeout until the wait says otherwise. Once the socket is writable, SO_ERROR
      // replaces this with the real outcome, 0 meaning connected.
      err = ETIMEDOUT;
      if (plat::waitFdReady(fd, true, timeoutMs)) {
        socklen_t len = sizeof(err);
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
  }
  if (err != 0) {
    ::close(fd);
    throw plat::SystemException("connect", err);
  }
  fcntl(fd, F_SETFL, flags);
  return fd;
}

}  // namespace

int connectTcp(const std::string& target, int timeoutMs) {
  std::string host, port;
  splitTarget(target, &host, &port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // A null host without AI_PASSIVE resolves to the loopback address, so ":5901" means this
  // machine.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0)
    throw plat::Exception(0, "cannot resolve \"%s\": %s", target.c_str(), gai_strerror(rc));
  // Holds the error of the latest failed address, so the caller sees the last one. The timeout
  // applies to each address separately and does not cover name resolution.
  plat::SystemException last("connect", ECONNREFUSED);
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    try {
      int fd = connectOne(ai, timeoutMs);
      freeaddrinfo(list);
      return fd;
    } catch (plat::SystemException& e) {
      last = e;
    }
  }
  freeaddrinfo(list);
  throw last;
}

int listenTcp(int port, int* boundPort) {
  int fd = io::createTcpListenSocket(io::IpInfo(port, true, AF_INET));
  // Reading back the bound port can throw, and the socket would leak without this.
  try {
    if (boundPort) *boundPort = io::IpInfo(fd, true).port();
  } catch (...) {
    ::close(fd);
    throw;
  }
  return fd;
}

int acceptTcp(int listenFd, int timeoutMs) {
  if (!plat::waitFdReady(listenFd, false, timeoutMs))
    throw plat::Exception(0, "no connection within %d ms", timeoutMs);
  int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) throw plat::SystemException("accept", errno);
  return fd;
}

void sendAll(int fd, const void* data, size_t length, const char* what) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    // A send may take just part of the data, so the loop advances by what was accepted; an
    // interrupted call is simply repeated.
    ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw plat::SystemException(what, errno);
    p += n;
    length -= size_t(n);
  }
}

}  // namespace refviewer
