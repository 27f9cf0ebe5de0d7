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
// Datagrams are read in batches (recvmmsg) and handed out one by one; a
// batch that the handler left unfinished is offered again at the next pass
// of the event loop. Batches are sent with one sendmmsg. Where the kernel
// has them, runs of equal datagrams go out as one that it cuts up
// (UDP_SEGMENT), and runs it hands over as one (UDP_GRO) are cut up again
// here; without them, every datagram goes and comes on its own.
//
// A send refused for a reason outside the socket (EPERM: a packet filter on
// the way; ECONNREFUSED: an earlier datagram met no listener) loses the
// datagram as the network would: the send counts as done and lostSends()
// counts it; the first failure of a burst is logged, the burst's count when
// a send goes out again. The protocol above repairs it like any loss; only
// a failure of the socket itself is thrown.
//
// A socket belongs to the thread whose FdManager watches it; no locks.
#pragma once

#include <sys/socket.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "kqcore/base/io/AliveGuard.h"
#include "kqcore/base/io/FdDgram.h"
#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/plat/LogBurst.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"

namespace rdr {
class PseudoRandomStream;
}

namespace io {

class UdpDgram : public FdDgram, public plat::Timer::Callback {
 public:
  static constexpr int kInitialRecvBuffer = 2048;
  // Nothing larger fits in a UDP datagram.
  static constexpr int kMaxRecvBuffer = 65536;
  // Most datagrams read with one call; fewer when they are large.
  static constexpr int kRecvBatch = 32;
  // Most datagrams sent with one call.
  static constexpr int kSendBatch = 64;
  // Most datagrams, and bytes, of one run the kernel cuts up.
  static constexpr unsigned kMaxSegments = 64;
  static constexpr unsigned kMaxGsoBytes = 65000;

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
  // Only on a connected socket; failures as for sendBatchTo.
  int sendBatch(int count, const DgramOut* dgrams) override;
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
  // plat::SystemExceptionFmt "sendto(%s)" / "send(%s)" for a failure that
  // does not lose the datagram (above).
  void sendTo(int count, const rdr::Bytes* ranges, const IpInfo& dest, const PktInfo* pktInfo);
  // Several datagrams to one destination, as Dgram::sendBatch: the checks
  // and failures of sendTo, except that a full local queue only ends the
  // batch.
  int sendBatchTo(int count, const DgramOut* dgrams, const IpInfo& dest, const PktInfo* pktInfo);
  // The general receive: the sender's address and the datagram's packet
  // information (asking for it while it is off is a fatal assertion) when
  // asked. A datagram larger than the buffer is discarded (logged at debug
  // level with its real length, "discarding truncated datagram of length
  // %d") and the buffer grows so that the next one of that size fits. The
  // buffer only changes when the next batch is read, so a datagram handed
  // out stays valid until the next receive even if its handler raises the
  // receive size.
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
  // The size each datagram is read with.
  int recvBufferSize() const noexcept { return recvSize_; }
  // Some datagram read from the socket is not handed out yet.
  bool hasBufferedDatagrams() const noexcept { return recvNext_ < recvCount_ || segmentLeft_ > 0; }
  // Whether the kernel may hand over runs of datagrams as one (UDP_GRO).
  bool groEnabled() const noexcept { return gro_; }
  // Datagrams lost so far to sends refused outside the socket.
  uint64_t lostSends() const noexcept { return lostSends_; }

  // Hands out the readiness; offers what the handler left at the next pass.
  void readable() override;
  bool handleTimeout(plat::Timer* timer) override;

 protected:
  // The system calls of the send path (sendmsg, sendmmsg with no flags);
  // errno as they leave it.
  virtual ssize_t sendMessage(const struct msghdr* msg);
  virtual int sendMessages(struct mmsghdr* msgs, unsigned count);

 private:
  // The buffers of one receive batch.
  struct RecvBatch {
    int slotSize = 0;
    int slots = 0;
    int controlSize = 0;
    std::vector<unsigned char> data;
    std::vector<unsigned char> control;
    std::vector<struct sockaddr_storage> names;
    std::vector<struct iovec> iov;
    std::vector<struct mmsghdr> msgs;
  };

  void sendProc(int count, const rdr::Bytes* ranges, const IpInfo* dest, const PktInfo* pktInfo);
  int sendBatchProc(int count, const DgramOut* dgrams, const IpInfo* dest, const PktInfo* pktInfo);
  // Throws the failure of a send, by errno.
  [[noreturn]] void throwSendError(int err, const IpInfo* dest);
  // For a failure that loses the datagrams (`count` of them) instead:
  // counts and logs them, true.
  bool loseOnSendError(int err, const IpInfo* dest, int count);
  // A send went out: ends a burst of lost ones.
  void sendWentOut() {
    if (lossBurst_.inBurst()) endLossBurst();
  }
  void endLossBurst();
  bool dropOnSend(long total);
  void checkDestination(const IpInfo& dest) const;
  void checkPktInfoSource(const IpInfo& dest, const PktInfo* pktInfo) const;
  void growRecvBuffer(int size);
  // Reads the next batch; false when nothing is waiting.
  bool readBatch();

  IpInfo myInfo_;
  std::unique_ptr<IpInfo> peer_;
  plat::String peerEndpoint_;
  plat::String displayName_;
  plat::String myEndpoint_;
  int recvSize_ = kInitialRecvBuffer;
  RecvBatch recv_;
  int recvCount_ = 0, recvNext_ = 0;
  // The rest of a run handed over as one: where the next datagram starts,
  // the bytes left, each one's size, and the slot it came in.
  const unsigned char* segmentAt_ = nullptr;
  int segmentLeft_ = 0, segmentSize_ = 0;
  size_t segmentSlot_ = 0;
  bool gro_ = false;
  plat::Timer leftoverTimer_;
  std::vector<struct mmsghdr> sendMsgs_;
  std::vector<struct iovec> sendIov_;
  // Per message of a send batch: its first datagram, its bytes, its
  // segment size, its byte ranges and its control data.
  std::vector<int> sendFirst_;
  std::vector<unsigned> sendExpected_;
  std::vector<unsigned> sendSegment_;
  std::vector<size_t> sendIovCount_;
  std::vector<std::array<uint64_t, 12>> sendCtrl_;
  // Whether the kernel cuts up runs of equal datagrams for us.
  bool gso_ = true;
  AliveGuard alive_;
  bool pktInfoEnabled_ = false;
  bool pmtuDiscovery_ = false;
  int lossRate_ = 0;
  int sendLimit_ = 0;
  uint64_t lostSends_ = 0;
  // The sends lost in the current burst.
  plat::LogBurst lossBurst_;
  std::unique_ptr<rdr::PseudoRandomStream> loss_;
};

}  // namespace io
