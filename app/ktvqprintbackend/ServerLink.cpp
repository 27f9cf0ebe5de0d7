/*
 * Connects to a printer's Unix socket, checks which user is listening, and passes one
 * length-prefixed path over it. The constructor either leaves a connected, checked descriptor or
 * throws, so sending and waiting use it without further tests. The caller sends first and then
 * waits for the other side to close.
 */
#include "app/ktvqprintbackend/ServerLink.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kqcore/base/plat/Exception.h"
#include "libs/print/DeviceUri.h"

namespace backend {

namespace {

// The server reads no longer path.
constexpr size_t kMaxPath = 4096;

}  // namespace

ServerLink::ServerLink(uid_t uid, const char* printerId)
    : path_(print::backendSocketPath(uid, printerId)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as the array is refused too, since the copy below includes the terminating
  // null.
  if (path_.size() >= sizeof addr.sun_path)
    throw plat::ExceptionFmt("Socket path too long: %s", path_.c_str());
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw plat::SystemException("socket", errno);
  int rc;
  do {
    rc = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  int err = errno;
  ucred peer{};
  socklen_t len = sizeof peer;
  if (rc == 0 && getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
    rc = -1;
    err = errno;
  }
  if (rc != 0) {
    // The destructor does not run when a constructor throws, so the descriptor is closed here; err
    // was saved earlier because close may change errno.
    close(fd_);
    throw plat::SystemExceptionFmt("connect(%s)", err, path_.c_str());
  }
  // Anybody may have made the uid's socket directory first; only the uid's
  // own server gets to know where its jobs are.
  if (peer.uid != uid) {
    close(fd_);
    throw plat::ExceptionFmt("The listener at %s is not uid %u's", path_.c_str(), unsigned(uid));
  }
}

ServerLink::~ServerLink() {
  close(fd_);
}

void ServerLink::send(const std::string& path) {
  if (path.size() > kMaxPath) throw plat::ExceptionFmt("Path too long: %s", path.c_str());
  std::string msg(4, '\0');
  uint32_t n = uint32_t(path.size());
  // Highest byte first: a path of 300 bytes is preceded by 00 00 01 2C.
  for (int i = 0; i < 4; i++) msg[i] = char((n >> (24 - 8 * i)) & 0xff);
  msg += path;
  const char* p = msg.data();
  size_t left = msg.size();
  while (left > 0) {
    // Without MSG_NOSIGNAL, a peer that has gone would raise SIGPIPE instead of returning an error
    // that can be thrown.
    ssize_t w = ::send(fd_, p, left, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw plat::SystemExceptionFmt("send(%s)", w < 0 ? errno : EIO, path_.c_str());
    p += w;
    left -= size_t(w);
  }
}

void ServerLink::waitForClose(bool (*cancelled)()) {
  char buf[256];
  while (!cancelled()) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    // Bytes from the server are dropped; an interrupted read goes round to ask `cancelled` again.
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

}  // namespace backend
