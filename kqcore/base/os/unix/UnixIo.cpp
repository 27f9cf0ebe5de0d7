/*
 * Wraps Unix-domain sockets as I/O objects and tells who is at the other end. A UnixIo either
 * adopts a descriptor or gets one from connectUnix, then asks the kernel for the peer's uid to put
 * in its name. The getPeerEuid functions read the same credentials but throw where the constructor
 * just leaves the uid out. ioFromFd starts from a bare descriptor and picks the wrapper class by
 * its socket type and family.
 */
#include "kqcore/base/os/UnixIo.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/io/TcpIo.h"
#include "kqcore/base/os/FdUtil.h"
#include "kqcore/base/os/SocketUtil.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Exception.h"

namespace os {

namespace {

bool peerCredentials(int fd, struct ucred& cred) {
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  // getsockopt succeeded here, so errno is set by hand for callers that report it.
  if (len != sizeof cred) {
    errno = EINVAL;
    return false;
  }
  return true;
}

}  // namespace

int UnixIo::connectUnix(const char* path, bool datagram, bool nonBlocking) {
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  size_t len = std::strlen(path);
  // The path needs room for a closing zero byte, which the memset supplies: with Linux's 108-byte
  // sun_path, 107 characters fit and 108 are refused.
  if (len >= sizeof addr.sun_path) throw plat::SystemException("UnixIo", ENAMETOOLONG);
  std::memcpy(addr.sun_path, path, len);
  int fd = createSocket(AF_UNIX, datagram ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (fd < 0) throw plat::SystemException("socket", errno);
  try {
    if (nonBlocking) setBlocking(fd, false);
  } catch (...) {
    close(fd);
    throw;
  }
  int r;
  do {
    r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    // close may change errno, so the connect error is saved first.
    int err = errno;
    close(fd);
    throw plat::SystemException("connect", err);
  }
  return fd;
}

UnixIo::UnixIo(const char* path, int fd_, bool datagram)
    : io::FdIo(fd_ >= 0 ? fd_ : connectUnix(path, datagram, false), true, false) {
  addFlag("secureTransport");
  // An adopted descriptor with a null path and a peer of uid 1000 gives
  // <unix-server-anon-uid-1000>.
  name.appendf("<unix-%s-%s", fd_ >= 0 ? "server" : "client", path && *path ? path : "anon");
  struct ucred cred;
  if (peerCredentials(fd, cred)) name.appendf("-uid-%u", unsigned(cred.uid));
  name.append(">");
}

UnixIo::~UnixIo() = default;

const char* UnixIo::peerEndpoint() {
  if (!peerEndpoint_.isNull()) return peerEndpoint_.c_str();
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  socklen_t len = sizeof addr;
  // A length of 2 covers only the address family, meaning that the peer has no name. An empty
  // result is not cached, so the next call asks again.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || len < 3) return "";
  size_t pathLen = len - offsetof(struct sockaddr_un, sun_path);
  if (pathLen > sizeof addr.sun_path) pathLen = sizeof addr.sun_path;
  plat::String path = plat::strDup(addr.sun_path, int(strnlen(addr.sun_path, pathLen)));
  // An abstract name starts with a zero byte, so strnlen gives 0 and the name arrives here empty.
  if (path.c_str()[0] != '/') return "";
  plat::DString out;
  out.append("[unix:");
  const char* p = path.c_str();
  while (*p) {
    // Slashes are copied unchanged; only the text between them is escaped, piece by piece.
    if (*p == '/') {
      out.append("/");
      p++;
      continue;
    }
    const char* slash = std::strchr(p, '/');
    int n = slash ? int(slash - p) : int(std::strlen(p));
    plat::String part = plat::strDup(p, n);
    out.append(io::escapeUriText(part.c_str()).c_str());
    p += n;
  }
  out.append("]");
  peerEndpoint_ = plat::String(out.c_str());
  return peerEndpoint_.c_str();
}

uid_t getPeerEuidOfFd(int fd) {
  struct ucred cred;
  if (!peerCredentials(fd, cred)) throw plat::SystemException("getPeerEuid", errno);
  return cred.uid;
}

uid_t getPeerEuid(UnixIo* io) {
  return getPeerEuidOfFd(io->fd);
}

void namedPipeCredCheck(UnixIo* io, uid_t expected) {
  if (getPeerEuid(io) != expected) throw plat::Exception("namedPipeCredCheck: uid mismatch");
}

LaunchIoPtr ioFromFd(int fd) {
  setInheritable(fd, false);
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && getSocketType(fd) == SOCK_STREAM &&
      getSocketFamily(fd) == AF_UNIX)
    return LaunchIoPtr(new UnixIo(nullptr, fd, false));
  if (S_ISSOCK(st.st_mode) && getSocketType(fd) == SOCK_STREAM &&
      (getSocketFamily(fd) == AF_INET || getSocketFamily(fd) == AF_INET6))
    return LaunchIoPtr(new io::TcpIo(fd, true, false));
  return LaunchIoPtr(new io::FdIo(fd, true, false));
}

}  // namespace os
