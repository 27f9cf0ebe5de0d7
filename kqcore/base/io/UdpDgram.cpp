#include "kqcore/base/io/UdpDgram.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/io/LinkInfo.h"
#include "kqcore/base/io/SocketUtil.h"
#include "kqcore/base/io/TcpSocket.h"
#include "kqcore/base/io/UdpParams.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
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

[[noreturn]] void udpDgramCloseAndThrow(int fd, const char* what, int err) {
  ::close(fd);
  throw plat::SystemException(what, err);
}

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
  if (current >= wanted) return;
  if (setsockopt(fd, SOL_SOCKET, option, &wanted, sizeof wanted) != 0)
    throw plat::SystemExceptionFmt("setsockopt(%s)", errno, name);
}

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

plat::String describeUdp(const IpInfo& info, const char* name) noexcept {
  try {
    return info.describe("UDP", name);
  } catch (plat::Exception&) {
    return plat::String::format("%s::%d (UDP)", name ? name : "", info.port());
  }
}

bool isMulticast(const IpInfo& dest) {
  int len = 0;
  const unsigned char* a = dest.binaryAddress(&len);
  if (dest.family() == AF_INET) return a[0] >= 224 && a[0] <= 239;
  if (dest.family() == AF_INET6) return a[0] == 255;
  return true;
}

}  // namespace

UdpDgram::UdpDgram(int family, int port, bool reusePort)
    : UdpDgram(IpInfo(port < 0 ? 0 : port, false, family), reusePort) {}

UdpDgram::UdpDgram(const IpInfo& local, bool reusePort)
    : UdpDgram(createBoundUdpSocket(local, reusePort)) {}

UdpDgram::UdpDgram(int fd_) : FdDgram(fd_, true), myInfo_(fd_, true) {
  try {
    peer_ = std::make_unique<IpInfo>(fd, false);
  } catch (plat::Exception&) {
    // Not connected.
  }
  displayName_ = describeUdp(peer_ ? *peer_ : myInfo_, nullptr);
  myEndpoint_ = plat::String(safeEndpoint(myInfo_));
  recvBuf_ = plat::MBuf<unsigned char>(kInitialRecvBuffer);
  pktInfoEnabled_ = PktInfo::isEnabled(fd, myInfo_.family());
  if (pktInfoEnabled_)
    ctrlBuf_ = plat::MBuf<unsigned char>(PktInfo::controlSpace(myInfo_.family()));
  pmtuDiscovery_ = setPmtuDiscovery(fd, myInfo_.family());
  lossRate_ = udpLossRateParam().getValue();
  sendLimit_ = udpMtuParam().getValue();
  if (lossRate_ != 0) loss_ = std::make_unique<rdr::PseudoRandomStream>(42, false);
}

UdpDgram::~UdpDgram() = default;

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

void UdpDgram::growRecvBuffer(int size) {
  if (size > kMaxRecvBuffer) size = kMaxRecvBuffer;
  if (size > recvBuf_.length()) recvBuf_ = plat::MBuf<unsigned char>(size);
}

void UdpDgram::checkDestination(const IpInfo& dest) const {
  if (isMulticast(dest)) throw plat::Exception(0, "Bad UDP address %s", safeEndpoint(dest));
  if (dest.port() < 1024) throw plat::Exception(0, "Bad UDP port %s", safeEndpoint(dest));
}

void UdpDgram::send(int count, const rdr::Bytes* ranges) {
  if (!peer_) throw plat::Exception("send(): UDP socket not connected");
  sendProc(count, ranges, nullptr, nullptr);
}

void UdpDgram::sendTo(int count, const rdr::Bytes* ranges, const IpInfo& dest,
                      const PktInfo* pktInfo) {
  if (peer_ && dest != *peer_)
    throw plat::Exception("send(): UDP socket connected to another peer");
  bool boundToAny = myInfo_.isAny();
  if (pktInfo && pktInfo->family() != 0 && !boundToAny) {
    int len = 0, myLen = 0;
    const unsigned char* a = pktInfo->binaryAddress(&len);
    const unsigned char* mine = myInfo_.binaryAddress(&myLen);
    if (len != myLen || std::memcmp(a, mine, size_t(len)) != 0)
      throw plat::Exception("send(): UDP socket bound to different address");
  }
  if (!peer_) checkDestination(dest);
  sendProc(count, ranges, peer_ ? nullptr : &dest, boundToAny ? pktInfo : nullptr);
}

void UdpDgram::sendProc(int count, const rdr::Bytes* ranges, const IpInfo* dest,
                        const PktInfo* pktInfo) {
  long total = 0;
  for (int i = 0; i < count; i++) total += ranges[i].length;
  if (lossRate_ != 0 && int(loss_->readRandomBelow(100)) < lossRate_) return;
  if (total > sendLimit_) return;

  bool pktInfoEnabled = pktInfoEnabled_;
  UDP_ASSERT_TEXT(pktInfoEnabled || !pktInfo, "pktInfoEnabled || !pktInfo");
  UDP_ASSERT_TEXT(!pktInfo || pktInfo->family() == 0 || pktInfo->family() == myInfo_.family(),
                  "!pktInfo || !*pktInfo || pktInfo->family() == myInfo_.family()");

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
    if (msg.msg_controllen == 0) msg.msg_control = nullptr;
  }

  const char* what = dest ? "sendto" : "send";
  for (;;) {
    ssize_t n = ::sendmsg(fd, &msg, 0);
    if (n == total) return;
    if (n >= 0)
      throw plat::Exception(0, "%s(%s): UDP packet truncated", what,
                            dest ? safeEndpoint(*dest) : peerEndpoint());
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) throw DgramDropException();
    if (err == EMSGSIZE) throw DgramFragException();
    if (err == ECONNRESET) err = ECONNREFUSED;
    const char* where = dest ? safeEndpoint(*dest) : (peer_ ? safeEndpoint(*peer_) : "");
    throw plat::SystemExceptionFmt("%s(%s)", err, what, where);
  }
}

std::optional<rdr::Bytes> UdpDgram::receive() {
  return recvFrom(nullptr, nullptr);
}

std::optional<rdr::Bytes> UdpDgram::recvFrom(IpInfo* source, PktInfo* pktInfoOut) {
  bool pktInfoEnabled = pktInfoEnabled_;
  PLAT_ASSERT(pktInfoEnabled || !pktInfoOut);
  for (;;) {
    struct sockaddr_storage name;
    struct iovec iov = {recvBuf_.data(), size_t(recvBuf_.length())};
    struct msghdr msg {};
    msg.msg_name = &name;
    msg.msg_namelen = sizeof name;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!ctrlBuf_.empty()) {
      msg.msg_control = ctrlBuf_.data();
      msg.msg_controllen = size_t(ctrlBuf_.length());
    }
    // MSG_TRUNC: the result is the datagram's real length, so a datagram
    // that exactly fills the buffer is told apart from a cut one.
    ssize_t n = ::recvmsg(fd, &msg, MSG_TRUNC);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return std::nullopt;
      if (err == EMSGSIZE) throw DgramFragException();
      if (err == ECONNRESET) err = ECONNREFUSED;
      throw plat::SystemException("recvfrom()", err);
    }
    if (n == 0) continue;
    if (lossRate_ != 0 && int(loss_->readRandomBelow(100)) < lossRate_) continue;
    if ((msg.msg_flags & MSG_TRUNC) || n > recvBuf_.length()) {
      udpDgramLog().debug("discarding truncated datagram of length %d", int(n));
      growRecvBuffer(int(n));
      continue;
    }
    if (source)
      *source = IpInfo(reinterpret_cast<const struct sockaddr*>(&name), int(msg.msg_namelen));
    if (pktInfoOut) pktInfoOut->fromControl(msg);
    return rdr::Bytes{int(n), recvBuf_.data()};
  }
}

void UdpDgram::connectTo(const IpInfo& dest, const char* hostName) {
  checkDestination(dest);
  for (;;) {
    if (::connect(fd, dest.sockAddr(), socklen_t(dest.sockAddrLen())) == 0) break;
    if (errno == EINTR) continue;
    throw plat::SystemException("connect", errno);
  }
  applyDscpIfValid(fd);
  peer_ = std::make_unique<IpInfo>(dest);
  if (hostName)
    peerEndpoint_ = formatEndpoint(hostName, dest.port(), -1, -1);
  else
    peerEndpoint_.reset();
  displayName_ = describeUdp(dest, hostName);
  setBufferSizes();
}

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

void UdpDgram::setPktInfoEnabled(bool on) {
  PktInfo::setEnabled(fd, myInfo_.family(), on ? 1 : 0);
  if (on)
    ctrlBuf_ = plat::MBuf<unsigned char>(PktInfo::controlSpace(myInfo_.family()));
  else
    ctrlBuf_.clear();
  pktInfoEnabled_ = on;
}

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
  if (routeMtu < header + 16) routeMtu = myInfo_.family() == AF_INET ? 1000 : 1280;
  return routeMtu - header;
}

}  // namespace io
