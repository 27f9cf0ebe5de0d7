/*
 * Sends and receives datagrams over one UDP socket, connected or not. Single sends end in
 * sendProc; batches end in sendBatchProc, which joins datagrams of equal size into runs that the
 * kernel cuts up. For receiving, recvFrom hands out one datagram at a time from the buffers that
 * readBatch fills, and splits the runs that the kernel merged. Since one wake-up can read more
 * than the handler takes, readable sets a timer to come back for the rest. Send errors are sorted
 * in one place into losses that are only counted and errors that are thrown.
 */
#include "kqcore/base/io/UdpDgram.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kqcore/base/io/AliveGuard.h"
#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/io/LinkInfo.h"
#include "kqcore/base/io/SocketUtil.h"
#include "kqcore/base/io/TcpSocket.h"
#include "kqcore/base/io/UdpParams.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/PseudoRandomStream.h"

// The exact expression texts of these two checks are part of the contract.
#define UDP_ASSERT_TEXT(cond, text)                                                       \
  do {                                                                                    \
    if (!(cond)) [[unlikely]]                                                             \
      ::plat::AssertionFail::fatal(::plat::AssertionFail(text, PLAT_SRC_PATH, __LINE__)); \
  } while (0)

namespace io {

namespace {

constexpr int kMaxStackRanges = 6;
// The receive batch's buffer: many small datagrams or a few large ones.
constexpr int kRecvBatchBytes = 128 * 1024;
// Each slot can take a run of datagrams handed over as one.
constexpr int kGroBatchBytes = 8 * 65536;

// The caller reads errno into the argument before close can change it.
[[noreturn]] void udpDgramCloseAndThrow(int fd, const char* what, int err) {
  ::close(fd);
  throw plat::SystemException(what, err);
}

// The options must be set before bind to have effect: SO_REUSEPORT lets several sockets share the
// port, and IPV6_V6ONLY leaves the same IPv4 port free for another socket. A failure at any of
// these steps closes the descriptor and throws.
int createBoundUdpSocket(const IpInfo& addr, bool reusePort) {
  initSocketUtil();
  int fd = ::socket(addr.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw plat::SystemException("socket", errno);
  int one = 1;
  if (reusePort && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    udpDgramCloseAndThrow(fd, "setsockopt", errno);
  if (addr.family() == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
    udpDgramCloseAndThrow(fd, "setsockopt", errno);
  if (::bind(fd, addr.sockAddr(), socklen_t(addr.sockAddrLen())) != 0)
    udpDgramCloseAndThrow(fd, "bind", errno);
  applyDscpIfValid(fd);
  return fd;
}

// PROBE (else DO): the kernel may send full-size datagrams and tells us of
// EMSGSIZE instead of fragmenting. IPv6 never fragments on the way anyway.
bool setPmtuDiscovery(int fd, int family) {
  // When both modes are refused the result is false for IPv4 but true for IPv6, where routers do
  // not fragment in any case.
  bool v6 = family == AF_INET6;
  int level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
  int option = v6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER;
  int value = IP_PMTUDISC_PROBE;
  int r = setsockopt(fd, level, option, &value, sizeof value);
  if (r != 0) {
    value = IP_PMTUDISC_DO;
    r = setsockopt(fd, level, option, &value, sizeof value);
  }
  if (r == 0) return true;
  udpDgramLog().debug(v6 ? "setsockopt(IPV6_MTU_DISCOVER): %s" : "setsockopt(IP_MTU_DISCOVER): %s",
                      std::strerror(errno));
  return v6;
}

// Raises the socket buffer `option` towards `wanted` (the kernel may give
// less); failures throw.
void raiseSocketBuffer(int fd, int option, int wanted, const char* name) {
  int current = 0;
  socklen_t len = sizeof current;
  if (getsockopt(fd, SOL_SOCKET, option, &current, &len) != 0)
    throw plat::SystemExceptionFmt("getsockopt(%s)", errno, name);
  // A buffer that is already large enough is left alone, so this never shrinks one.
  if (current >= wanted) return;
  if (setsockopt(fd, SOL_SOCKET, option, &wanted, sizeof wanted) != 0)
    throw plat::SystemExceptionFmt("setsockopt(%s)", errno, name);
}

// Used while building error texts and names: a failure to format the address gives an empty text
// instead of replacing the error being reported.
const char* safeEndpoint(const IpInfo& info) noexcept {
  try {
    return info.endpointText();
  } catch (plat::Exception&) {
    return "";
  }
}

const char* safeAddress(const IpInfo& info) noexcept {
  try {
    return info.addressText();
  } catch (plat::Exception&) {
    return "";
  }
}

// If the full description fails, the fallback still shows the port: name "host" and port 5000 give
// "host::5000 (UDP)", and a null name gives "::5000 (UDP)".
plat::String describeUdp(const IpInfo& info, const char* name) noexcept {
  try {
    return info.describe("UDP", name);
  } catch (plat::Exception&) {
    return plat::String::format("%s::%d (UDP)", name ? name : "", info.port());
  }
}

// IPv4 multicast is 224 to 239 in the first byte, IPv6 multicast is 255. Other families also
// answer true, so that checkDestination refuses them.
bool isMulticast(const IpInfo& dest) {
  int len = 0;
  const unsigned char* a = dest.binaryAddress(&len);
  if (dest.family() == AF_INET) return a[0] >= 224 && a[0] <= 239;
  if (dest.family() == AF_INET6) return a[0] == 255;
  return true;
}

}  // namespace

// A negative port becomes 0, for which bind picks a free one.
UdpDgram::UdpDgram(int family, int port, bool reusePort)
    : UdpDgram(IpInfo(port < 0 ? 0 : port, false, family), reusePort) {}

UdpDgram::UdpDgram(const IpInfo& local, bool reusePort)
    : UdpDgram(createBoundUdpSocket(local, reusePort)) {}

// The other constructors end here with a bound descriptor. The local address is read back from the
// socket, so a port chosen by bind is known. The test settings are read once: later changes of the
// parameters do not reach this object.
UdpDgram::UdpDgram(int fd_) : FdDgram(fd_, true), myInfo_(fd_, true), leftoverTimer_(this) {
  try {
    peer_ = std::make_unique<IpInfo>(fd, false);
  } catch (plat::Exception&) {
    // Not connected.
  }
  displayName_ = describeUdp(peer_ ? *peer_ : myInfo_, nullptr);
  myEndpoint_ = plat::String(safeEndpoint(myInfo_));
  pktInfoEnabled_ = PktInfo::isEnabled(fd, myInfo_.family());
  int one = 1;
  // Where the kernel refuses UDP_GRO, gro_ stays false and readBatch uses smaller slots without
  // room for the segment size.
  gro_ = setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one) == 0;
  pmtuDiscovery_ = setPmtuDiscovery(fd, myInfo_.family());
  lossRate_ = udpLossRateParam().getValue();
  sendLimit_ = udpMtuParam().getValue();
  // The generator exists only for a loss rate other than 0, so each use must test lossRate_ first,
  // as dropOnSend and recvFrom do.
  if (lossRate_ != 0) loss_ = std::make_unique<rdr::PseudoRandomStream>(42, false);
}

UdpDgram::~UdpDgram() {
  leftoverTimer_.stop();
}

// Prefers the endpoint text made from the host name given to connectTo; otherwise the numeric one,
// or null when not connected. resolvedPeerEndpoint skips the host name.
const char* UdpDgram::peerEndpoint() {
  if (!peerEndpoint_.isNull()) return peerEndpoint_;
  return peer_ ? safeEndpoint(*peer_) : nullptr;
}

const char* UdpDgram::displayName() {
  return displayName_.c_str();
}

const char* UdpDgram::resolvedPeerEndpoint() {
  return peer_ ? safeEndpoint(*peer_) : nullptr;
}

const char* UdpDgram::peerAddress() {
  return peer_ ? safeAddress(*peer_) : nullptr;
}

const char* UdpDgram::myEndpoint() {
  return myEndpoint_.c_str();
}

void UdpDgram::raiseMaxRecvSize(int size) {
  FdDgram::raiseMaxRecvSize(size);
  growRecvBuffer(size);
}

// recvSize_ only grows, up to kMaxRecvBuffer. The buffers themselves are resized in readBatch,
// when nothing of the old batch is left to hand out.
void UdpDgram::growRecvBuffer(int size) {
  // Takes effect with the next batch: the datagrams of this one stay put.
  if (size > kMaxRecvBuffer) size = kMaxRecvBuffer;
  if (size > recvSize_) recvSize_ = size;
}

// Refuses multicast destinations and ports below 1024: 1023 throws, 1024 passes.
void UdpDgram::checkDestination(const IpInfo& dest) const {
  if (isMulticast(dest)) throw plat::Exception(0, "Bad UDP address %s", safeEndpoint(dest));
  if (dest.port() < 1024) throw plat::Exception(0, "Bad UDP port %s", safeEndpoint(dest));
}

void UdpDgram::send(int count, const rdr::Bytes* ranges) {
  if (!peer_) throw plat::Exception("send(): UDP socket not connected");
  sendProc(count, ranges, nullptr, nullptr);
}

// A connected socket accepts only its own peer as destination. A socket bound to one address
// accepts only packet info with that same address; one bound to the wildcard address, or packet
// info with family 0, skips the comparison. checkDestination runs only without a peer, as
// connectTo has already applied it to the peer it sets.
void UdpDgram::checkPktInfoSource(const IpInfo& dest, const PktInfo* pktInfo) const {
  if (peer_ && dest != *peer_)
    throw plat::Exception("send(): UDP socket connected to another peer");
  if (pktInfo && pktInfo->family() != 0 && !myInfo_.isAny()) {
    int len = 0, myLen = 0;
    const unsigned char* a = pktInfo->binaryAddress(&len);
    const unsigned char* mine = myInfo_.binaryAddress(&myLen);
    if (len != myLen || std::memcmp(a, mine, size_t(len)) != 0)
      throw plat::Exception("send(): UDP socket bound to different address");
  }
  if (!peer_) checkDestination(dest);
}

void UdpDgram::sendTo(int count, const rdr::Bytes* ranges, const IpInfo& dest,
                      const PktInfo* pktInfo) {
  checkPktInfoSource(dest, pktInfo);
  // A connected socket sends without a destination, since the kernel knows the peer. Packet info
  // matters only on a wildcard socket; elsewhere the bound address already fixes the source.
  sendProc(count, ranges, peer_ ? nullptr : &dest, myInfo_.isAny() ? pktInfo : nullptr);
}

int UdpDgram::sendBatch(int count, const DgramOut* dgrams) {
  if (!peer_) throw plat::Exception("send(): UDP socket not connected");
  return sendBatchProc(count, dgrams, nullptr, nullptr);
}

int UdpDgram::sendBatchTo(int count, const DgramOut* dgrams, const IpInfo& dest,
                          const PktInfo* pktInfo) {
  checkPktInfoSource(dest, pktInfo);
  return sendBatchProc(count, dgrams, peer_ ? nullptr : &dest, myInfo_.isAny() ? pktInfo : nullptr);
}

// True means that the caller treats the datagram as sent. With a loss rate of 30, draws below 30
// out of 100 are dropped; a datagram longer than sendLimit_ is dropped whatever the draw.
bool UdpDgram::dropOnSend(long total) {
  if (lossRate_ != 0 && int(loss_->readRandomBelow(100)) < lossRate_) return true;
  return total > sendLimit_;
}

ssize_t UdpDgram::sendMessage(const struct msghdr* msg) {
  return ::sendmsg(fd, msg, 0);
}

int UdpDgram::sendMessages(struct mmsghdr* msgs, unsigned count) {
  return ::sendmmsg(fd, msgs, count, 0);
}

// Returns true when the error counts as a loss on the way, in which case the caller goes on as if
// the datagrams had been sent. `count` may be above 1, because one failed message can carry a
// whole run. Other errors return false and go to throwSendError.
bool UdpDgram::loseOnSendError(int err, const IpInfo* dest, int count) {
  // A filter's verdict or an earlier datagram's unreachable port: the path,
  // not the socket, and it may pass.
  if (err != EPERM && err != ECONNREFUSED && err != ECONNRESET) return false;
  // Both codes mean that nobody listens at the other end; one of them is kept so that the log text
  // is the same.
  if (err == ECONNRESET) err = ECONNREFUSED;
  lostSends_ += uint64_t(count);
  if (lossBurst_.add(uint64_t(count))) {
    const char* where = dest ? safeEndpoint(*dest) : (peer_ ? safeEndpoint(*peer_) : "");
    udpDgramLog().info("%s(%s): %s: datagrams lost until a send succeeds", dest ? "sendto" : "send",
                       where, std::strerror(err));
  }
  return true;
}

void UdpDgram::endLossBurst() {
  udpDgramLog().debug("Sending again after %llu lost datagrams",
                      static_cast<unsigned long long>(lossBurst_.end()));
}

// Every path throws, and sendProc depends on it: its loop would otherwise send the same datagram
// again. A full queue becomes DgramDropException, a datagram above the MTU DgramFragException, and
// anything else a system exception that names the operation and the endpoint.
void UdpDgram::throwSendError(int err, const IpInfo* dest) {
  if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) throw DgramDropException();
  if (err == EMSGSIZE) throw DgramFragException();
  if (err == ECONNRESET) err = ECONNREFUSED;
  const char* where = dest ? safeEndpoint(*dest) : (peer_ ? safeEndpoint(*peer_) : "");
  throw plat::SystemExceptionFmt("%s(%s)", err, dest ? "sendto" : "send", where);
}

// Returns how many datagrams, counted from the start, are dealt with: sent, dropped by the test
// settings or counted as lost. A result below `count` is the index of the first one still to send,
// and a full queue is reported this way too, even as 0. Each pass of the loop builds messages from
// `done` on and hands them over in one call.
int UdpDgram::sendBatchProc(int count, const DgramOut* dgrams, const IpInfo* dest,
                            const PktInfo* pktInfo) {
  UDP_ASSERT_TEXT(pktInfoEnabled_ || !pktInfo, "pktInfoEnabled || !pktInfo");
  UDP_ASSERT_TEXT(!pktInfo || pktInfo->family() == 0 || pktInfo->family() == myInfo_.family(),
                  "!pktInfo || !*pktInfo || pktInfo->family() == myInfo_.family()");
  // All messages share one source, so its control data is built once here and copied into each
  // message below.
  alignas(struct cmsghdr) unsigned char pktCtrl[64];
  size_t pktCtrlLen = 0;
  if (pktInfo && pktInfo->family() != 0) {
    struct msghdr m {};
    m.msg_control = pktCtrl;
    m.msg_controllen = sizeof pktCtrl;
    pktInfo->toControl(m);
    pktCtrlLen = m.msg_controllen;
  }
  // A local copy, so that segmentation can be given up for the rest of this call without giving it
  // up for later ones.
  bool gso = gso_;
  int done = 0;
  while (done < count) {
    // The datagrams of this call; those the test settings drop count as
    // sent. Runs of one size (the last may be shorter) become one message
    // that the kernel cuts up (UDP_SEGMENT).
    sendMsgs_.clear();
    sendIov_.clear();
    sendFirst_.clear();
    sendExpected_.clear();
    sendSegment_.clear();
    // `next` also counts dropped datagrams, `datagrams` only those kept, and only the kept ones
    // fill the batch.
    int next = done;
    int datagrams = 0;
    for (; next < count && datagrams < kSendBatch; next++) {
      long total = 0;
      for (int r = 0; r < dgrams[next].count; r++) total += dgrams[next].ranges[r].length;
      if (dropOnSend(total)) continue;
      size_t m = sendMsgs_.size();
      // A datagram joins the last message only if its size equals that message's segment size and
      // neither the segment count nor the byte limit is passed. Sizes 1200, 1200, 1200, 500 give,
      // within those limits, one message of 3600 bytes with segment 1200 and one of 500. Empty
      // datagrams do not join, which also keeps the divisions away from zero.
      bool join = gso && m > 0 && total > 0 && sendSegment_[m - 1] == unsigned(total) &&
                  sendExpected_[m - 1] % unsigned(total) == 0 &&
                  sendExpected_[m - 1] / unsigned(total) < kMaxSegments &&
                  sendExpected_[m - 1] + unsigned(total) <= kMaxGsoBytes;
      if (join) {
        sendExpected_[m - 1] += unsigned(total);
      } else {
        sendMsgs_.push_back({});
        sendFirst_.push_back(next);
        sendExpected_.push_back(unsigned(total));
        sendSegment_.push_back(unsigned(total));
        // sendIovCount_ is not cleared with the other vectors, so resize can keep a number from an
        // earlier pass; it has to be zeroed before ranges are added to it.
        sendIovCount_.resize(sendMsgs_.size());
        sendIovCount_.back() = 0;
      }
      for (int r = 0; r < dgrams[next].count; r++)
        sendIov_.push_back({const_cast<uint8_t*>(dgrams[next].ranges[r].data),
                            size_t(dgrams[next].ranges[r].length)});
      sendIovCount_[sendMsgs_.size() - 1] += size_t(dgrams[next].count);
      datagrams++;
    }
    // Everything looked at in this pass was dropped: there is nothing to hand to the kernel, but
    // the datagrams count as done.
    if (sendMsgs_.empty()) {
      done = next;
      continue;
    }
    sendCtrl_.resize(sendMsgs_.size());
    size_t iov = 0;
    bool usedGso = false;
    for (size_t m = 0; m < sendMsgs_.size(); m++) {
      struct msghdr& h = sendMsgs_[m].msg_hdr;
      if (dest) {
        h.msg_name = const_cast<struct sockaddr*>(dest->sockAddr());
        h.msg_namelen = socklen_t(dest->sockAddrLen());
      }
      // Pointers into sendIov_ are taken only now, after the last push_back, because growth would
      // have moved the elements.
      h.msg_iov = sendIovCount_[m] > 0 ? &sendIov_[iov] : nullptr;
      h.msg_iovlen = sendIovCount_[m];
      iov += sendIovCount_[m];
      unsigned char* ctrl = reinterpret_cast<unsigned char*>(sendCtrl_[m].data());
      size_t len = pktCtrlLen;
      if (len) std::memcpy(ctrl, pktCtrl, len);
      // More bytes than one segment means a run. The segment size then follows the packet info as
      // a second control message, at the aligned offset that the kernel expects.
      if (sendExpected_[m] > sendSegment_[m]) {
        usedGso = true;
        len = CMSG_ALIGN(len);
        auto* c = reinterpret_cast<struct cmsghdr*>(ctrl + len);
        c->cmsg_level = IPPROTO_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t segment = uint16_t(sendSegment_[m]);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
        len += CMSG_SPACE(sizeof(uint16_t));
      }
      if (len) {
        h.msg_control = ctrl;
        h.msg_controllen = len;
      }
    }
    // sendmmsg reports an error only when the first message failed; if a later one fails, it
    // returns the number sent before it. The error handling below is therefore about message 0.
    int n = sendMessages(sendMsgs_.data(), unsigned(sendMsgs_.size()));
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      // EINVAL and EMSGSIZE can come from the size of this run alone, so gso_ stays as it is for
      // them and only this call stops joining.
      if (usedGso && (err == EINVAL || err == EMSGSIZE || err == EIO || err == ENOPROTOOPT ||
                      err == EOPNOTSUPP)) {
        // Once more one by one, where the error, if it stays, is the plain
        // one (EMSGSIZE rather than EINVAL for a segment above the MTU). A
        // kernel or route without segmentation keeps it off for good.
        if (err == EIO || err == ENOPROTOOPT || err == EOPNOTSUPP) gso_ = false;
        gso = false;
        continue;
      }
      // Those dropped on purpose before the failing one went all the same.
      int before = sendFirst_[0];
      // A full queue is no exception here, unlike in sendProc: the caller learns from the count
      // where to go on.
      if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) return before;
      // The first message is lost; the others go on.
      int after = sendMsgs_.size() > 1 ? sendFirst_[1] : next;
      unsigned bytes = sendExpected_[0], segment = sendSegment_[0];
      // Number of datagrams in the failed message, rounded up: 3600 bytes with segment 1200 are 3.
      int lost = bytes > segment ? int((bytes + segment - 1) / segment) : 1;
      if (loseOnSendError(err, dest, lost)) {
        done = after;
        continue;
      }
      // An exception would hide the progress made so far, so the count is returned and the error
      // is thrown only when nothing came before it.
      if (before > 0) return before;
      throwSendError(err, dest);
    }
    if (n > 0) sendWentOut();
    for (int m = 0; m < n; m++) {
      if (sendMsgs_[size_t(m)].msg_len != sendExpected_[size_t(m)]) {
        // Datagrams before the short one are reported first; the exception is for a short message
        // at the very start.
        if (sendFirst_[size_t(m)] > 0) return sendFirst_[size_t(m)];
        throw plat::Exception(0, "%s(%s): UDP packet truncated", dest ? "sendto" : "send",
                              dest ? safeEndpoint(*dest) : peerEndpoint());
      }
    }
    // The kernel stopped early and does not say why. The result points at the first datagram of
    // the first unsent message.
    if (n < int(sendMsgs_.size())) return sendFirst_[size_t(n)];
    done = next;
  }
  return count;
}

// Sends one datagram gathered from `count` ranges. A return without exception means sent, dropped
// by the test settings or counted as lost; a full queue throws DgramDropException.
void UdpDgram::sendProc(int count, const rdr::Bytes* ranges, const IpInfo* dest,
                        const PktInfo* pktInfo) {
  long total = 0;
  for (int i = 0; i < count; i++) total += ranges[i].length;
  if (dropOnSend(total)) return;

  bool pktInfoEnabled = pktInfoEnabled_;
  UDP_ASSERT_TEXT(pktInfoEnabled || !pktInfo, "pktInfoEnabled || !pktInfo");
  UDP_ASSERT_TEXT(!pktInfo || pktInfo->family() == 0 || pktInfo->family() == myInfo_.family(),
                  "!pktInfo || !*pktInfo || pktInfo->family() == myInfo_.family()");

  // Up to six ranges are described on the stack; only longer lists cost an allocation.
  struct iovec stackIov[kMaxStackRanges];
  std::unique_ptr<struct iovec[]> heapIov;
  struct iovec* iov = stackIov;
  if (count > kMaxStackRanges) {
    heapIov.reset(new struct iovec[size_t(count)]);
    iov = heapIov.get();
  }
  for (int i = 0; i < count; i++) {
    iov[i].iov_base = const_cast<uint8_t*>(ranges[i].data);
    iov[i].iov_len = size_t(ranges[i].length);
  }

  struct msghdr msg {};
  if (dest) {
    msg.msg_name = const_cast<struct sockaddr*>(dest->sockAddr());
    msg.msg_namelen = socklen_t(dest->sockAddrLen());
  }
  msg.msg_iov = iov;
  msg.msg_iovlen = size_t(count);
  alignas(struct cmsghdr) unsigned char ctrl[64];
  if (pktInfo && pktInfo->family() != 0) {
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    pktInfo->toControl(msg);
    // toControl may leave nothing to send along, and then the pointer goes too.
    if (msg.msg_controllen == 0) msg.msg_control = nullptr;
  }

  const char* what = dest ? "sendto" : "send";
  for (;;) {
    ssize_t n = sendMessage(&msg);
    // A datagram goes out whole or not at all, so any other non-negative result is treated as an
    // error.
    if (n == total) {
      sendWentOut();
      return;
    }
    if (n >= 0)
      throw plat::Exception(0, "%s(%s): UDP packet truncated", what,
                            dest ? safeEndpoint(*dest) : peerEndpoint());
    int err = errno;
    if (err == EINTR) continue;
    if (loseOnSendError(err, dest, 1)) return;
    throwSendError(err, dest);
  }
}

std::optional<rdr::Bytes> UdpDgram::receive() {
  return recvFrom(nullptr, nullptr);
}

// Refills the receive buffers with one system call and returns false when nothing is waiting. It
// overwrites or reallocates the memory that earlier results of recvFrom point into, so it runs
// only once the old batch is used up.
bool UdpDgram::readBatch() {
  recvCount_ = recvNext_ = 0;
  segmentLeft_ = 0;
  RecvBatch& b = recv_;
  int control = pktInfoEnabled_ ? PktInfo::controlSpace(myInfo_.family()) : 0;
  if (gro_) control += int(CMSG_SPACE(sizeof(int)));
  // A run handed over as one can fill a whole UDP datagram.
  int slotSize = gro_ ? kMaxRecvBuffer : recvSize_;
  if (b.slotSize != slotSize || b.controlSize != control) {
    b.slotSize = slotSize;
    // Trades slots against slot size within a fixed amount of memory: without merged runs, a
    // receive size of 1500 gives 131072 / 1500 = 87 slots, then limited to the range from 1 to
    // kRecvBatch.
    b.slots = std::clamp((gro_ ? kGroBatchBytes : kRecvBatchBytes) / slotSize, 1, kRecvBatch);
    b.controlSize = control;
    b.data.assign(size_t(b.slots) * size_t(b.slotSize), 0);
    b.control.assign(size_t(b.slots) * size_t(control), 0);
    b.names.resize(size_t(b.slots));
    b.iov.resize(size_t(b.slots));
    b.msgs.resize(size_t(b.slots));
  }
  // The headers are rebuilt for every call because the kernel writes the actual address length,
  // control length and flags into them.
  for (size_t i = 0; i < size_t(b.slots); i++) {
    b.iov[i] = {b.data.data() + i * size_t(b.slotSize), size_t(b.slotSize)};
    b.msgs[i] = {};
    struct msghdr& m = b.msgs[i].msg_hdr;
    m.msg_name = &b.names[i];
    m.msg_namelen = sizeof b.names[i];
    m.msg_iov = &b.iov[i];
    m.msg_iovlen = 1;
    if (control) {
      m.msg_control = b.control.data() + i * size_t(control);
      m.msg_controllen = size_t(control);
    }
  }
  for (;;) {
    // MSG_TRUNC: each length is the datagram's real one, so a datagram that
    // exactly fills its slot is told apart from a cut one.
    int n = ::recvmmsg(fd, b.msgs.data(), unsigned(b.slots), MSG_TRUNC, nullptr);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      // recvCount_ and recvNext_ are both 0 here, so the next recvFrom asks the kernel again.
      if (err == EAGAIN || err == EWOULDBLOCK) return false;
      if (err == EMSGSIZE) throw DgramFragException();
      if (err == ECONNRESET) err = ECONNREFUSED;
      throw plat::SystemException("recvfrom()", err);
    }
    recvCount_ = n;
    return n > 0;
  }
}

namespace {

// The size of each datagram of a run handed over as one; 0 for none.
int groSegmentSize(struct msghdr msg) {
  if (!msg.msg_control) return 0;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO &&
        c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int size;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      return size;
    }
  }
  return 0;
}

}  // namespace

// Returns the next datagram, or nothing when the socket is drained. The bytes stay in the batch
// buffer and hold only until a later call has to read a new batch. Empty datagrams, oversized ones
// and those hit by the test loss rate are skipped inside the loop, so the caller never sees them.
std::optional<rdr::Bytes> UdpDgram::recvFrom(IpInfo* source, PktInfo* pktInfoOut) {
  bool pktInfoEnabled = pktInfoEnabled_;
  PLAT_ASSERT(pktInfoEnabled || !pktInfoOut);
  for (;;) {
    size_t i;
    const unsigned char* data;
    int n;
    if (segmentLeft_ > 0) {
      // The next datagram of a run.
      i = segmentSlot_;
      data = segmentAt_;
      n = std::min(segmentLeft_, segmentSize_);
      segmentAt_ += n;
      segmentLeft_ -= n;
    } else {
      if (recvNext_ == recvCount_ && !readBatch()) return std::nullopt;
      i = size_t(recvNext_++);
      const struct mmsghdr& mm = recv_.msgs[i];
      n = int(mm.msg_len);
      data = recv_.data.data() + i * size_t(recv_.slotSize);
      if (n == 0) continue;
      // The length is the real one even for a cut datagram. This one is gone, but growing the
      // receive size lets the next of its length fit, up to the cap.
      if ((mm.msg_hdr.msg_flags & MSG_TRUNC) || n > recv_.slotSize) {
        udpDgramLog().debug("discarding truncated datagram of length %d", n);
        growRecvBuffer(n);
        continue;
      }
      int segment = gro_ ? groSegmentSize(mm.msg_hdr) : 0;
      // Starts a run: 3000 bytes with segment 1200 return 1200 now and keep 1800, which the next
      // two calls hand out as 1200 and 600. A segment size not below the length means a single
      // datagram.
      if (segment > 0 && segment < n) {
        segmentSlot_ = i;
        segmentSize_ = segment;
        segmentAt_ = data + segment;
        segmentLeft_ = n - segment;
        n = segment;
      }
    }
    // Drawn after splitting, so each datagram of a run is lost or kept on its own.
    if (lossRate_ != 0 && int(loss_->readRandomBelow(100)) < lossRate_) continue;
    // The slot may be larger than the receive size; the receive size holds.
    if (n > recvSize_) {
      udpDgramLog().debug("discarding truncated datagram of length %d", n);
      growRecvBuffer(n);
      continue;
    }
    // The segments of a run share one header, so all of them report the same source and packet
    // info.
    const struct msghdr& h = recv_.msgs[i].msg_hdr;
    if (source)
      *source =
          IpInfo(reinterpret_cast<const struct sockaddr*>(&recv_.names[i]), int(h.msg_namelen));
    if (pktInfoOut) pktInfoOut->fromControl(h);
    return rdr::Bytes{n, data};
  }
}

void UdpDgram::readable() {
  // The handler may destroy this object. The scope is asked first afterwards, and only if the
  // object still lives are its members touched.
  AliveGuard::Scope scope(alive_);
  FdDgram::readable();
  // The handler may stop before the batch is used up, and the socket need
  // not be readable again for what is left.
  if (scope.alive() && hasBufferedDatagrams() && currentHandler()) leftoverTimer_.start(0);
}

// Goes on with leftovers unless the handler has been removed or has read them meanwhile. readable
// sets the timer again by itself if some remain.
bool UdpDgram::handleTimeout(plat::Timer*) {
  if (hasBufferedDatagrams() && currentHandler()) readable();
  return false;
}

// Fixes the peer. The object's own state changes only after connect has succeeded, so a refused
// address or a failed call leaves the former peer and names in place.
void UdpDgram::connectTo(const IpInfo& dest, const char* hostName) {
  checkDestination(dest);
  for (;;) {
    if (::connect(fd, dest.sockAddr(), socklen_t(dest.sockAddrLen())) == 0) break;
    if (errno == EINTR) continue;
    throw plat::SystemException("connect", errno);
  }
  // Applied once more because the process-wide value may have changed since the socket was made.
  applyDscpIfValid(fd);
  peer_ = std::make_unique<IpInfo>(dest);
  if (hostName)
    peerEndpoint_ = formatEndpoint(hostName, dest.port(), -1, -1);
  else
    peerEndpoint_.reset();
  displayName_ = describeUdp(dest, hostName);
  setBufferSizes();
}

// The two sizes are handled apart, so that a failure with one does not keep the other from being
// raised. Failures are only logged: the socket works with smaller buffers.
void UdpDgram::setBufferSizes() {
  char text[plat::Exception::kTextSize];
  try {
    raiseSocketBuffer(fd, SO_RCVBUF, udpRcvBufParam().getValue(), "SO_RCVBUF");
  } catch (plat::Exception& e) {
    e.display(text, sizeof text);
    udpDgramLog().error("Failed to set receive buffer: %s", text);
  }
  try {
    raiseSocketBuffer(fd, SO_SNDBUF, udpSndBufParam().getValue(), "SO_SNDBUF");
  } catch (plat::Exception& e) {
    e.display(text, sizeof text);
    udpDgramLog().error("Failed to set send buffer: %s", text);
  }
}

// The flag changes after the socket option, so an exception leaves it as it was. readBatch uses it
// to reserve control space, and the send and receive paths assert on it.
void UdpDgram::setPktInfoEnabled(bool on) {
  PktInfo::setEnabled(fd, myInfo_.family(), on ? 1 : 0);
  pktInfoEnabled_ = on;
}

// Gives the largest payload that fits the route's MTU after the headers: 1500 leaves 1472 for IPv4
// and 1452 for IPv6.
int UdpDgram::mtuTowards(const IpInfo* peer) {
  int header = myInfo_.family() == AF_INET ? 28 : 48;
  int routeMtu = -1;
  if (peer) {
    try {
      routeMtu = getMtu(*peer);
    } catch (plat::Exception& e) {
      udpDgramLog().debug("Failed to get MTU: %s", e.str());
      routeMtu = -1;
    }
  }
  // Covers a null peer, a failed lookup and an MTU too small to be of use. The defaults then give
  // 972 bytes for IPv4 and 1232 for IPv6.
  if (routeMtu < header + 16) routeMtu = myInfo_.family() == AF_INET ? 1000 : 1280;
  return routeMtu - header;
}

}  // namespace io
