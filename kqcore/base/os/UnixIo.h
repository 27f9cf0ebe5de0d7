// Connected Unix-domain stream sockets: the local channels between the
// processes of the system. Every UnixIo carries the transport flag
// "secureTransport" and can name its peer's effective uid (SO_PEERCRED).
//
// A peer on a local socket is trusted only after its uid has been compared
// with the expected one (namedPipeCredCheck), before anything secret goes to
// it or anything it sends is believed.
#pragma once

#include <sys/types.h>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/os/LaunchProcess.h"
#include "kqcore/base/plat/String.h"

namespace os {

class UnixIo : public io::FdIo {
 public:
  // fd < 0: a client connected to `path` (blocking connect; throws as
  // connectUnix). Otherwise the transport adopts the accepted or inherited
  // descriptor (server side); `path` may be null. The descriptor is owned and
  // made non-blocking.
  UnixIo(const char* path, int fd, bool datagram);
  ~UnixIo() override;

  // "[unix:<path>]" of the peer's bound path, each component
  // percent-escaped; empty when the peer has no absolute path (cached once
  // found).
  const char* peerEndpoint() override;

  // A new close-on-exec socket connected to `path`. Throws
  // plat::SystemException "UnixIo" (ENAMETOOLONG) for a path of 108 bytes or
  // more, "socket", or "connect" (the socket is closed).
  static int connectUnix(const char* path, bool datagram, bool nonBlocking);

 private:
  plat::String peerEndpoint_;
};

// The peer's effective uid. Throws plat::SystemException "getPeerEuid".
uid_t getPeerEuid(UnixIo* io);
uid_t getPeerEuidOfFd(int fd);
// Returns when the peer's effective uid is `expected`; else throws
// plat::Exception "namedPipeCredCheck: uid mismatch".
void namedPipeCredCheck(UnixIo* io, uid_t expected);

// Wraps an inherited descriptor, made close-on-exec first ("setInheritable"):
// a Unix stream socket becomes a UnixIo, anything else (TCP sockets
// included, until the TCP transport exists) an io::FdIo owning it.
LaunchIoPtr ioFromFd(int fd);

}  // namespace os
