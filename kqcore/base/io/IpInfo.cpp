/*
 * Keeps a peer or local address as the raw bytes of its sockaddr and derives everything else from
 * them on demand. Constructors fill the bytes from a socket, a sockaddr, binary or numeric text;
 * the accessors copy fields out at their offsets, and the two texts are made at first use and
 * cached. Whatever changes the bytes must therefore drop the texts that depend on them. PktInfo
 * holds the packet information of one datagram in the same raw manner and moves it between
 * received and sent control messages, so that a reply can leave from the address that was written
 * to.
 */
#include "kqcore/base/io/IpInfo.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/io/IpInfoMessages.h"
#include "kqcore/base/io/SocketUtil.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Assert.h"

namespace io {

namespace {

// Needed only for the call in its initialiser, which runs during static initialisation.
[[maybe_unused]] const int ipInfoRegistered = registerIoMessages();

std::atomic<GetAddrInfoFn> getAddrInfoHook{nullptr};

constexpr int kStorageSize = 128;
// Serves two ends: the address handed out when the stored bytes are too short, and the pattern
// isAny compares with. Sixteen bytes cover both families.
const unsigned char kZeros[16] = {};

// Tests the ten leading bits of fe80::/10: a second byte of 0xbf still belongs to it (0xbf & 0xc0
// is 0x80), 0xc0 does not.
bool isLinkLocal6(const unsigned char* a) {
  return a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
}

}  // namespace

// ---- GetAddrInfoException ----

GetAddrInfoException::GetAddrInfoException(const char* function, int code) : code_(code) {
  setType("GetAddrInfo");
  char text[kTextSize];
  text[0] = '\0';
  plat::bufAppendf(text, "%s: '%s' (%d)", function ? function : "", gai_strerror(code), code);
  setText(text);
}

// Keeps the code beside a ready-made text, so userText can still choose a translation by the code.
GetAddrInfoException GetAddrInfoException::withText(int code, const char* text) {
  GetAddrInfoException e;
  e.code_ = code;
  e.setType("GetAddrInfo");
  e.setText(text);
  return e;
}

const char* GetAddrInfoException::userText() const {
  switch (code_) {
    case EAI_NODATA:
      return LOC_TRANSLATE("io_error_eai_nodata");
    case EAI_AGAIN:
      return LOC_TRANSLATE("io_error_eai_again");
    case EAI_NONAME:
      return LOC_TRANSLATE("io_error_eai_noname");
    default:
      return str();
  }
}

// Returns the hook that was set before, so a caller can put it back; null selects the system
// resolver.
GetAddrInfoFn setGetAddrInfoHook(GetAddrInfoFn fn) {
  return getAddrInfoHook.exchange(fn);
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** res) {
  // Loaded once into fn, so that a hook removed by another thread between the test and the call
  // cannot lead to a null call.
  if (GetAddrInfoFn fn = getAddrInfoHook.load()) return fn(node, service, hints, res);
  return ::getaddrinfo(node, service, hints, res);
}

// Uses the system function for lists from a hook too, so a hook must return a list that
// ::freeaddrinfo can release.
void freeaddrinfo(struct addrinfo* res) {
  ::freeaddrinfo(res);
}

// ---- IpInfo ----

IpInfo::IpInfo() : addr_(kStorageSize) {
  initSocketUtil();
}

IpInfo::IpInfo(int fd, bool local) : addr_(kStorageSize) {
  initSocketUtil();
  socklen_t slen = kStorageSize;
  int r =
      local ? getsockname(fd, sockAddrBuffer(), &slen) : getpeername(fd, sockAddrBuffer(), &slen);
  if (r < 0) throw plat::SystemException(local ? "getsockname" : "getpeername", errno);
  // The kernel reports the full length of the address even when it had to cut it to the buffer, so
  // the length is limited before the resize.
  if (slen > socklen_t(kStorageSize)) slen = kStorageSize;
  addr_.resize(int(slen));
  PLAT_ASSERT_THROW(family() == 2 || ((family()) == 10));
  PLAT_ASSERT_THROW(slen == sizeof(sockaddr_in) || ((slen) == sizeof(sockaddr_in6)));
}

IpInfo::IpInfo(const struct sockaddr* addr, int length) {
  initSocketUtil();
  // A null addr or a length of zero or less leaves the bytes empty; family() is then 0 and the
  // first check fails.
  if (addr && length > 0) addr_.assign(reinterpret_cast<const unsigned char*>(addr), length);
  size_t len = length < 0 ? 0 : size_t(length);
  PLAT_ASSERT_THROW(family() == 2 || ((family()) == 10));
  PLAT_ASSERT_THROW(len == sizeof(sockaddr_in) || ((len) == sizeof(sockaddr_in6)));
}

IpInfo::IpInfo(const plat::MBuf<unsigned char>& binAddr, int port, uint32_t scope) {
  initSocketUtil();
  PLAT_ASSERT(binAddr.length() == 4 || ((binAddr.length()) == 16));
  if (binAddr.length() == 4) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(uint16_t(port));
    memcpy(&sin.sin_addr, binAddr.data(), 4);
    addr_.assign(reinterpret_cast<const unsigned char*>(&sin), int(sizeof sin));
  } else {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(uint16_t(port));
    memcpy(&sin6.sin6_addr, binAddr.data(), 16);
    // The scope has a meaning only with link-local addresses. Dropping it elsewhere keeps
    // sameAddress from telling apart equal global addresses that came in on different interfaces.
    if (isLinkLocal6(binAddr.data())) sin6.sin6_scope_id = scope;
    addr_.assign(reinterpret_cast<const unsigned char*>(&sin6), int(sizeof sin6));
  }
}

// Passes the receiving interface as the scope for IPv6; the constructor it calls keeps it for
// link-local addresses only.
IpInfo::IpInfo(const PktInfo& pktInfo, int port) {
  initSocketUtil();
  int len = 0;
  const unsigned char* bin = pktInfo.binaryAddress(&len);
  plat::MBuf<unsigned char> buf(bin, len);
  *this = IpInfo(buf, port, pktInfo.family() == AF_INET6 ? uint32_t(pktInfo.interfaceIndex()) : 0);
}

IpInfo::IpInfo(int port, bool loopback, int family) {
  initSocketUtil();
  PLAT_ASSERT_THROW(family == 2 || ((family) == 10));
  if (family == AF_INET6) {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(uint16_t(port));
    sin6.sin6_addr = loopback ? in6addr_loopback : in6addr_any;
    addr_.assign(reinterpret_cast<const unsigned char*>(&sin6), int(sizeof sin6));
  } else {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(uint16_t(port));
    sin.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    addr_.assign(reinterpret_cast<const unsigned char*>(&sin), int(sizeof sin));
  }
}

IpInfo::IpInfo(const char* numericText, int port) {
  initSocketUtil();
  // getaddrinfo wants a bare host, so "[::1]" becomes "::1" first.
  plat::String host = unbracketHost(numericText ? numericText : "");
  char service[16];
  service[0] = '\0';
  plat::bufAppendf(service, "%d", port);
  struct addrinfo hints {};
  // Accepts numeric addresses only, so a host name fails here and no name lookup can block the
  // caller.
  hints.ai_flags = AI_NUMERICHOST;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  struct addrinfo* res = nullptr;
  int code = io::getaddrinfo(host.c_str(), service, &hints, &res);
  if (code != 0) throw GetAddrInfoException("getaddrinfo", code);
  // A success without an address is reported as an unknown name, after releasing the list if there
  // is one.
  if (!res || !res->ai_addr) {
    if (res) io::freeaddrinfo(res);
    throw GetAddrInfoException("getaddrinfo", EAI_NONAME);
  }
  addr_.assign(reinterpret_cast<const unsigned char*>(res->ai_addr), int(res->ai_addrlen));
  io::freeaddrinfo(res);
}

IpInfo::IpInfo(int reserveLength) : addr_(reserveLength > 0 ? reserveLength : 0) {
  initSocketUtil();
}

// The cached texts are not copied; the new object makes its own when asked.
IpInfo::IpInfo(const IpInfo& other) : addr_(other.addr_) {}

IpInfo& IpInfo::operator=(const IpInfo& other) {
  if (this != &other) {
    addr_ = other.addr_;
    clearTexts();
  }
  return *this;
}

IpInfo::IpInfo(IpInfo&& other) noexcept
    : addr_(std::move(other.addr_)),
      endpointText_(std::move(other.endpointText_)),
      addressText_(std::move(other.addressText_)) {}

IpInfo& IpInfo::operator=(IpInfo&& other) noexcept {
  if (this != &other) {
    addr_ = std::move(other.addr_);
    endpointText_ = std::move(other.endpointText_);
    addressText_ = std::move(other.addressText_);
  }
  return *this;
}

void IpInfo::clearTexts() noexcept {
  endpointText_.reset();
  addressText_.reset();
}

// Answers 0 for bytes too short to hold a family, which the other accessors then treat as neither
// IPv4 nor IPv6. The field is copied out because a byte buffer promises no alignment.
int IpInfo::family() const noexcept {
  if (addr_.length() < int(sizeof(sa_family_t))) return 0;
  sa_family_t f;
  memcpy(&f, addr_.data(), sizeof f);
  return f;
}

int IpInfo::port() const noexcept {
  int f = family();
  if ((f != AF_INET && f != AF_INET6) || addr_.length() < 4) return 0;
  uint16_t p;
  // The port lies at offset 2 in both sockaddr forms, in network order: the bytes 0x17 0x0c give
  // 5900.
  memcpy(&p, addr_.data() + 2, 2);
  return ntohs(p);
}

void IpInfo::setPort(int port) {
  int f = family();
  if ((f != AF_INET && f != AF_INET6) || addr_.length() < 4) return;
  uint16_t p = htons(uint16_t(port));
  memcpy(addr_.data() + 2, &p, 2);
  // Only the endpoint text contains the port, so the address text stays cached.
  endpointText_.reset();
}

const unsigned char* IpInfo::binaryAddress(int* len) const noexcept {
  if (family() == AF_INET6 && addr_.length() >= int(sizeof(sockaddr_in6))) {
    if (len) *len = 16;
    return addr_.data() + offsetof(sockaddr_in6, sin6_addr);
  }
  if (len) *len = 4;
  if (addr_.length() >= 8) return addr_.data() + offsetof(sockaddr_in, sin_addr);
  return kZeros;
}

uint32_t IpInfo::scopeId() const noexcept {
  if (family() != AF_INET6 || addr_.length() < int(sizeof(sockaddr_in6))) return 0;
  uint32_t s;
  memcpy(&s, addr_.data() + offsetof(sockaddr_in6, sin6_scope_id), 4);
  return s;
}

bool IpInfo::isAny() const noexcept {
  int len = 0;
  const unsigned char* a = binaryAddress(&len);
  return memcmp(a, kZeros, size_t(len)) == 0;
}

bool IpInfo::isLoopback() const noexcept {
  int len = 0;
  const unsigned char* a = binaryAddress(&len);
  if (family() == AF_INET6 && len == 16) return memcmp(a, &in6addr_loopback, 16) == 0;
  return a[0] == 127 && a[1] == 0 && a[2] == 0 && a[3] == 1;
}

bool IpInfo::isLinkLocal() const noexcept {
  int len = 0;
  const unsigned char* a = binaryAddress(&len);
  if (family() == AF_INET6 && len == 16) return isLinkLocal6(a);
  return a[0] == 169 && a[1] == 254;
}

// Ignores the port, but for IPv6 includes scope and flow information: fe80::1 on interface 2
// differs from fe80::1 on interface 3.
bool IpInfo::sameAddress(const IpInfo& other) const noexcept {
  if (family() != other.family()) return false;
  int la = 0, lb = 0;
  const unsigned char* a = binaryAddress(&la);
  const unsigned char* b = other.binaryAddress(&lb);
  if (la != lb || memcmp(a, b, size_t(la)) != 0) return false;
  // A length of 16 implies that both objects hold a complete sockaddr_in6, so the offsets below
  // stay inside the bytes.
  if (family() == AF_INET6 && la == 16) {
    if (scopeId() != other.scopeId()) return false;
    uint32_t fa, fb;
    memcpy(&fa, addr_.data() + offsetof(sockaddr_in6, sin6_flowinfo), 4);
    memcpy(&fb, other.addr_.data() + offsetof(sockaddr_in6, sin6_flowinfo), 4);
    if (fa != fb) return false;
  }
  return true;
}

bool IpInfo::operator==(const IpInfo& other) const noexcept {
  return port() == other.port() && sameAddress(other);
}

// Formats at the first call and stores the result although the method is const, so threads sharing
// an object need a lock of their own. A failed conversion throws and caches nothing; the next call
// tries again.
const char* IpInfo::addressText() const {
  if (addressText_.isNull()) {
    char buf[1025];
    int code = getnameinfo(sockAddr(), socklen_t(sockAddrLen()), buf, sizeof buf, nullptr, 0,
                           NI_NUMERICHOST);
    if (code != 0) throw GetAddrInfoException("getnameinfo", code);
    addressText_ = bracketHost(buf);
  }
  return addressText_.c_str();
}

const char* IpInfo::endpointText() const {
  if (endpointText_.isNull()) endpointText_ = formatEndpoint(addressText(), port(), -1, -1);
  return endpointText_.c_str();
}

// A given name takes the place of the address; otherwise the address appears without brackets, as
// in "::1::5900 (TCP)" for the kind "TCP".
plat::String IpInfo::describe(const char* kind, const char* name) const {
  if (name) return plat::String::format("%s::%d (%s)", name, port(), kind ? kind : "");
  plat::String bare = unbracketHost(addressText());
  return plat::String::format("%s::%d (%s)", bare.c_str(), port(), kind ? kind : "");
}

void IpInfo::setLength(int len) {
  if (len < 0) len = 0;
  // Only shrinks: from 128 bytes a length of 16 cuts to 16, while 200 changes nothing. The texts
  // are dropped in either case, since the bytes may have been rewritten through the buffer.
  if (len < addr_.length()) addr_.resize(len);
  clearTexts();
}

// ---- PktInfo ----

int PktInfo::controlSpace(int family) {
  if (family == AF_INET6) return int(CMSG_SPACE(sizeof(in6_pktinfo)));
  if (family == AF_INET) return int(CMSG_SPACE(sizeof(in_pktinfo)));
  // Zero tells toControl that there is nothing to send for this family.
  return 0;
}

bool PktInfo::isEnabled(int fd, int family) {
  int v = 0;
  socklen_t len = sizeof v;
  if (family == AF_INET) {
    if (getsockopt(fd, IPPROTO_IP, IP_PKTINFO, &v, &len) < 0)
      throw plat::SystemException("getsockopt(IP_PKTINFO)", errno);
  } else if (family == AF_INET6) {
    if (getsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &v, &len) < 0)
      throw plat::SystemException("getsockopt(IPV6_RECVPKTINFO)", errno);
  } else {
    return false;
  }
  return v != 0;
}

// Families other than the two are ignored without an error, matching isEnabled, which answers
// false for them.
void PktInfo::setEnabled(int fd, int family, int on) {
  if (family == AF_INET) {
    if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) < 0)
      throw plat::SystemException("setsockopt(IP_PKTINFO)", errno);
  } else if (family == AF_INET6) {
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) < 0)
      throw plat::SystemException("setsockopt(IPV6_RECVPKTINFO)", errno);
  }
}

void PktInfo::set(int family, const void* data, int len) {
  family_ = family;
  if (data && len > 0)
    data_.assign(static_cast<const unsigned char*>(data), len);
  else
    data_.clear();
}

// Takes the first packet information entry and skips other control messages; when there is none,
// the object ends up empty with family 0.
void PktInfo::fromControl(const struct msghdr& msg) {
  set(0, nullptr, 0);
  const size_t hdr = CMSG_LEN(0);
  size_t total = msg.msg_control ? msg.msg_controllen : 0;
  if (total < hdr) return;
  const unsigned char* base = static_cast<const unsigned char*>(msg.msg_control);
  size_t off = 0;
  while (off + hdr <= total) {
    struct cmsghdr c;
    memcpy(&c, base + off, sizeof c);
    // A length below the header size could stop the walk from advancing, and one beyond the end
    // would read outside the buffer, so either ends the search.
    if (c.cmsg_len < hdr || off + c.cmsg_len > total) break;
    if (c.cmsg_level == IPPROTO_IPV6 && c.cmsg_type == IPV6_PKTINFO &&
        c.cmsg_len == CMSG_LEN(sizeof(in6_pktinfo))) {
      set(AF_INET6, base + off + hdr, int(sizeof(in6_pktinfo)));
      return;
    }
    if (c.cmsg_level == IPPROTO_IP && c.cmsg_type == IP_PKTINFO &&
        c.cmsg_len == CMSG_LEN(sizeof(in_pktinfo))) {
      set(AF_INET, base + off + hdr, int(sizeof(in_pktinfo)));
      return;
    }
    // Entries start at multiples of 8: a length of 28 moves on by 32.
    off += (c.cmsg_len + 7) & ~size_t(7);
  }
}

void PktInfo::toControl(struct msghdr& msg) const {
  size_t room = msg.msg_control ? msg.msg_controllen : 0;
  size_t need = size_t(controlSpace(family_));
  if (need == 0 || room < CMSG_LEN(0) || room < need ||
      data_.length() != int(family_ == AF_INET6 ? sizeof(in6_pktinfo) : sizeof(in_pktinfo))) {
    // Tells sendmsg that there is no control data, so the datagram goes out with the source
    // address chosen by the system.
    msg.msg_controllen = 0;
    return;
  }
  unsigned char* base = static_cast<unsigned char*>(msg.msg_control);
  memset(base, 0, need);
  struct cmsghdr c {};
  if (family_ == AF_INET6) {
    in6_pktinfo in6;
    memcpy(&in6, data_.data(), sizeof in6);
    // A link-local address is ambiguous without its interface; for others 0 leaves the choice to
    // the routing table.
    if (!isLinkLocal6(reinterpret_cast<const unsigned char*>(&in6.ipi6_addr))) in6.ipi6_ifindex = 0;
    c.cmsg_len = CMSG_LEN(sizeof in6);
    c.cmsg_level = IPPROTO_IPV6;
    c.cmsg_type = IPV6_PKTINFO;
    memcpy(base + CMSG_LEN(0), &in6, sizeof in6);
  } else {
    in_pktinfo got;
    memcpy(&got, data_.data(), sizeof got);
    in_pktinfo in{};
    in.ipi_ifindex = 0;
    // On receipt ipi_addr is the packet's destination, while on sending ipi_spec_dst sets the
    // source. Moving one to the other makes the reply come from the address the peer wrote to.
    in.ipi_spec_dst = got.ipi_addr;
    in.ipi_addr.s_addr = 0;
    c.cmsg_len = CMSG_LEN(sizeof in);
    c.cmsg_level = IPPROTO_IP;
    c.cmsg_type = IP_PKTINFO;
    memcpy(base + CMSG_LEN(0), &in, sizeof in);
  }
  memcpy(base, &c, sizeof c);
  // Counts the padding after the data too, which the memset above has cleared.
  msg.msg_controllen = need;
}

const unsigned char* PktInfo::binaryAddress(int* len) const {
  PLAT_ASSERT(family_ == 2 || ((family_) == 10));
  if (family_ == AF_INET6) {
    if (len) *len = 16;
    // Data of an unexpected size yields the zero address, with the length still that of the
    // family.
    if (data_.length() != int(sizeof(in6_pktinfo))) return kZeros;
    return data_.data() + offsetof(in6_pktinfo, ipi6_addr);
  }
  if (len) *len = 4;
  if (data_.length() != int(sizeof(in_pktinfo))) return kZeros;
  return data_.data() + offsetof(in_pktinfo, ipi_addr);
}

int PktInfo::interfaceIndex() const noexcept {
  int idx = 0;
  if (family_ == AF_INET6 && data_.length() == int(sizeof(in6_pktinfo)))
    memcpy(&idx, data_.data() + offsetof(in6_pktinfo, ipi6_ifindex), sizeof idx);
  else if (family_ == AF_INET && data_.length() == int(sizeof(in_pktinfo)))
    memcpy(&idx, data_.data() + offsetof(in_pktinfo, ipi_ifindex), sizeof idx);
  return idx;
}

bool PktInfo::operator==(const PktInfo& other) const noexcept {
  if (family_ != other.family_) return false;
  // Objects of the same unsupported family are equal whatever their data. This must come before
  // binaryAddress, which asserts one of the two families.
  if (family_ != AF_INET && family_ != AF_INET6) return true;
  if (data_.length() != other.data_.length()) return false;
  int la = 0, lb = 0;
  const unsigned char* a = binaryAddress(&la);
  const unsigned char* b = other.binaryAddress(&lb);
  return memcmp(a, b, size_t(la)) == 0 && interfaceIndex() == other.interfaceIndex();
}

}  // namespace io
