// The transport over one TCP socket: an io::FdIo that turns TCP_NODELAY on,
// names both ends from the socket addresses and marks connections that never
// leave the machine (both ends exactly 127.0.0.1 or ::1) with the flag
// "secureTransport". Accepted connections, connector-made ones and inherited
// sockets are all TcpIos.
//
// Names are made on first use and cached. A name that cannot be had (the
// peer already gone) is logged on "TcpIo" and given as the empty text
// (displayName: the FdIo name "<fd%d>"), and is tried again next time.
#pragma once

#include <memory>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/plat/String.h"

namespace io {

class TcpIo : public FdIo {
 public:
  // Always makes the socket non-blocking. Unless connecting, finishes the
  // set-up at once (TCP_NODELAY, both addresses, "secureTransport"); a
  // failing getsockname or getpeername throws plat::SystemException, and an
  // owned descriptor is then closed. A connecting transport waits for its
  // connector to call connectDone.
  TcpIo(int fd, bool ownsFd, bool connecting, int inBufferSize = -1, int outMaxBufferSize = -1);
  ~TcpIo() override;

  // "%s::%d (TCP)": the peer name (else the numeric peer address) and port.
  const char* displayName() override;
  // The peer name with the peer port when a connector gave one, else the
  // peer address's endpoint text.
  const char* peerEndpoint() override;
  // Numeric address and port of the peer.
  const char* resolvedPeerEndpoint() override;
  const char* peerAddress() override;
  const char* myEndpoint() override;

  // Made on first use; throw plat::SystemException ("getsockname",
  // "getpeername") when the socket cannot say.
  const IpInfo& localInfo();
  const IpInfo& peerInfo();

  // The host name the connection was asked for; changing it drops the
  // cached names. Null for accepted connections.
  void setPeerName(const char* name);
  const char* peerName() const noexcept { return peerName_.get(); }

  // The end of a non-blocking connect: peer address, TCP_NODELAY (failure
  // only logged), the DSCP marking, local address and "secureTransport".
  // Throws plat::Exception when an address cannot be had.
  void connectDone();

 private:
  void markIfLocal();

  std::unique_ptr<IpInfo> local_;
  std::unique_ptr<IpInfo> peer_;
  plat::String peerName_;
  plat::String peerEndpoint_;
  plat::String displayName_;
};

// TCP_NODELAY set to !delay; a failure is logged on "TcpIo" ("unable to
// setsockopt TCP_NODELAY: %d") and gives false.
bool setTcpDelay(int fd, bool delay);

// The translated message for the errors an established connection meets
// (unreachable host, reset, timed out), or null: the caller then uses the
// system text.
const char* tcpIoErrorText(const plat::SystemException& e);

}  // namespace io
