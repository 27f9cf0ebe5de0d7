// A UDP socket as a datagram transport. Sends and receives whole datagrams
// without blocking; optionally carries the destination-address packet
// information so that a socket bound to an any-address answers from the
// address a request arrived at; never hands out a cut datagram; refuses
// multicast destinations and ports below 1024; reports the payload MTU
// towards a peer.
//
// `_UdpLossRate` and `_UdpMtu` (UdpParams.h) are taken at construction: a
// share of datagrams is dropped both ways, and outgoing datagrams above the
// limit are dropped, each without a word (the send counts as done).
//
// A socket belongs to the thread whose FdManager watches it; no locks.
#pragma once

#include <memory>
#include <optional>

#include "kqcore/base/io/FdDgram.h"
#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/String.h"

namespace rdr {
class PseudoRandomStream;
}

namespace io {

class UdpDgram : public FdDgram {
 public:
  static constexpr int kInitialRecvBuffer = 2048;
  // Nothing larger fits in a UDP datagram.
  static constexpr int kMaxRecvBuffer = 65536;

  // Bound to the any-address of the family (AF_INET, AF_INET6) and the port
  // (negative counts as 0). SO_REUSEPORT when asked, IPV6_V6ONLY for IPv6,
  // DSCP applied. Failures throw plat::SystemException ("socket",
  // "setsockopt", "bind") and leave nothing open.
  UdpDgram(int family, int port, bool reusePort = false);
  // The same for a given local address.
  explicit UdpDgram(const IpInfo& local, bool reusePort = false);
  // Over an existing datagram socket (handed over by another process),
  // which it owns from now on; its peer and packet-information state are
  // read from it.
  explicit UdpDgram(int fd);
  ~UdpDgram() override;

  // Only on a connected socket; else plat::Exception "send(): UDP socket not
  // connected". Failures as for sendTo.
  void send(int count, const rdr::Bytes* ranges) override;
  // The next datagram (never empty), or nothing when none is waiting.
  std::optional<rdr::Bytes> receive() override;
  // The host name and port given to connectTo, else the peer's endpoint
  // text; null when not connected.
  const char* peerEndpoint() override;
  // "%s::%d (%s)": the peer's host name (else its address), port, "UDP";
  // the local address while not connected.
  const char* displayName() override;
  const char* resolvedPeerEndpoint() override;
  const char* peerAddress() override;
  const char* myEndpoint() override;
  int mtu() override { return mtuTowards(peer_.get()); }
  // Also grows the receive buffer to at least `size` (capped at 65536).
  void raiseMaxRecvSize(int size) override;

  // The general send, for unconnected sockets and per-peer datagrams.
  // Packet information (may be null) is used only on a socket bound to an
  // any-address, as the source of the datagram. Throws plat::Exception for a
  // destination other than the connected peer ("send(): UDP socket
  // connected to another peer"), for packet information naming another
  // address than a specifically bound socket's ("send(): UDP socket bound to
  // different address"), for a bad destination ("Bad UDP address %s", "Bad
  // UDP port %s"), io::DgramDropException when the local queue is full,
  // io::DgramFragException for a datagram too big for the path, and
  // plat::SystemExceptionFmt "sendto(%s)" / "send(%s)" otherwise
  // (ECONNRESET reported as ECONNREFUSED).
  void sendTo(int count, const rdr::Bytes* ranges, const IpInfo& dest, const PktInfo* pktInfo);
  // The general receive: the sender's address and the datagram's packet
  // information (asking for it while it is off is a fatal assertion) when
  // asked. A datagram larger than the buffer is discarded (logged at debug
  // level with its real length, "discarding truncated datagram of length
  // %d") and the buffer grows so that the next one of that size fits.
  // Throws io::DgramFragException (EMSGSIZE) or plat::SystemException
  // "recvfrom()" (ECONNRESET reported as ECONNREFUSED).
  std::optional<rdr::Bytes> recvFrom(IpInfo* source, PktInfo* pktInfo);
  // Checks the destination as sendTo does, connects (DSCP applied), names
  // the peer after `hostName` (may be null) and asks for the buffer sizes.
  void connectTo(const IpInfo& dest, const char* hostName = nullptr);
  // Asks for `UdpRcvBuf` and `UdpSndBuf` bytes of socket buffer; failures
  // are logged ("Failed to set receive buffer: %s", "Failed to set send
  // buffer: %s") and not passed on.
  void setBufferSizes();
  // IP_PKTINFO / IPV6_RECVPKTINFO on or off; failure throws
  // plat::SystemException.
  void setPktInfoEnabled(bool on);
  bool pktInfoEnabled() const noexcept { return pktInfoEnabled_; }
  // Whether path-MTU discovery could be switched on at construction.
  bool pmtuDiscovery() const noexcept { return pmtuDiscovery_; }
  // Payload MTU towards `peer` (may be null): the route's MTU less the IP
  // and UDP headers, 972 (IPv4) or 1232 (IPv6) bytes when it is unknown.
  int mtuTowards(const IpInfo* peer);

  const IpInfo& localAddress() const noexcept { return myInfo_; }
  // Null when not connected.
  const IpInfo* peer() const noexcept { return peer_.get(); }
  int recvBufferSize() const noexcept { return recvBuf_.length(); }

 private:
  void sendProc(int count, const rdr::Bytes* ranges, const IpInfo* dest, const PktInfo* pktInfo);
  void checkDestination(const IpInfo& dest) const;
  void growRecvBuffer(int size);

  IpInfo myInfo_;
  std::unique_ptr<IpInfo> peer_;
  plat::String peerEndpoint_;
  plat::String displayName_;
  plat::String myEndpoint_;
  plat::MBuf<unsigned char> recvBuf_;
  plat::MBuf<unsigned char> ctrlBuf_;
  bool pktInfoEnabled_ = false;
  bool pmtuDiscovery_ = false;
  int lossRate_ = 0;
  int sendLimit_ = 0;
  std::unique_ptr<rdr::PseudoRandomStream> loss_;
};

}  // namespace io
