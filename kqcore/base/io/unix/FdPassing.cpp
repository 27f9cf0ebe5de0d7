/*
 * Passes an open descriptor between processes over a Unix-domain socket, as SCM_RIGHTS control
 * data riding on a single data byte. The `Io` overloads only unwrap the raw socket and call the
 * others. A receive either returns one close-on-exec descriptor, which the caller then owns, or
 * throws with none left open.
 */
#include "kqcore/base/io/FdPassing.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/InStream.h"

namespace io {

namespace {

constexpr unsigned char kMarker = 0x57;  // "W"

int fdOf(Io* io) {
  FdIo* fdIo = dynamic_cast<FdIo*>(io);
  PLAT_ASSERT_MSG(fdIo, "io::FdIo expected");
  return fdIo->fd;
}

}  // namespace

void fdTransferOut(int sock, int fd) {
  // The byte gives the control data something to travel with, and lets the receiver tell a
  // transfer from end of stream, where `recvmsg` returns 0. Its value is not checked on arrival.
  unsigned char data = kMarker;
  struct iovec iov = {&data, 1};
  alignas(struct cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
  memset(control, 0, sizeof control);
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_len = CMSG_LEN(sizeof(int));
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  memcpy(CMSG_DATA(c), &fd, sizeof fd);
  ssize_t n;
  do {
    n = ::sendmsg(sock, &msg, 0);
  } while (n < 0 && errno == EINTR);
  if (n != 1) throw plat::SystemException("fdTransferOut failed", n < 0 ? errno : EIO);
}

int fdTransferIn(int sock, rdr::InStream* in) {
  unsigned char data = 0;
  struct iovec iov = {&data, 1};
  alignas(struct cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
  struct msghdr msg {};
  int flags = MSG_CMSG_CLOEXEC;
  ssize_t n;
  for (;;) {
    memset(control, 0, sizeof control);
    // Rebuilt on every attempt, because `recvmsg` writes lengths and flags back into the header.
    msg = msghdr{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    n = ::recvmsg(sock, &msg, flags);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    // Retried once without the flag; a second EINVAL finds `flags` at 0 and throws. The `fcntl`
    // step below sets close-on-exec in either case.
    if (errno == EINVAL && flags) {
      flags = 0;
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (in) in->rewind();
      rdr::BlockException e;
      e.setText("fdTransferIn would block");
      throw e;
    }
    throw plat::SystemException("fdTransferIn failed", errno);
  }
  if (n == 0) throw rdr::EndOfStream("fdTransferIn end of stream");

  // Whatever descriptors arrived are ours now: keep exactly one, close any
  // others a peer sent along.
  int fd = -1;
  int received = 0;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0))
      continue;
    // `cmsg_len` includes the header, so that is taken off first: 8 bytes of payload are two
    // 4-byte descriptors.
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; i++) {
      int got;
      memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
      if (received++ == 0)
        fd = got;
      else
        ::close(got);
    }
  }
  // With several received, the extras are already closed and the first is closed here.
  if (received != 1) {
    if (fd >= 0) ::close(fd);
    throw plat::Exception("fdTransferIn failed");
  }
  int fdFlags = fcntl(fd, F_GETFD);
  if (fdFlags < 0 || fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) < 0) {
    // Saved first, since `close` may overwrite errno.
    int err = errno;
    ::close(fd);
    throw plat::SystemException("fcntl(FD_CLOEXEC)", err);
  }
  return fd;
}

void fdTransferOut(Io* io, int fd) {
  fdTransferOut(fdOf(io), fd);
}

int fdTransferIn(Io* io, rdr::InStream* in) {
  return fdTransferIn(fdOf(io), in);
}

}  // namespace io
