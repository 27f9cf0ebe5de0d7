// Socket addresses: io::IpInfo (an IPv4 or IPv6 address with its port and
// cached texts), io::PktInfo (the packet information that lets a UDP socket
// reply from the local address a datagram arrived at) and the exception of
// failed name look-ups.
//
// Text forms: addressText is the numeric address with IPv6 in brackets
// ("192.0.2.7", "[fe80::1%eth0]"); endpointText adds two colons and the port
// ("[::1]::5900").
//
// Values have no shared state; one value is used by one thread at a time.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/String.h"

namespace io {

class PktInfo;

// A failed getaddrinfo / getnameinfo: "%s: '%s' (%d)" with the function, the
// system's text for the code and the code; type "GetAddrInfo".
class GetAddrInfoException : public plat::Exception {
 public:
  GetAddrInfoException(const char* function, int code);
  // A failure reported by another thread: the given text as it is.
  static GetAddrInfoException withText(int code, const char* text);
  int getCode() const noexcept { return code_; }
  // The translated text of the common codes (no data, try again, no name),
  // else the exception text.
  const char* userText() const;

 private:
  GetAddrInfoException() = default;
  int code_ = 0;
};

// Every name look-up of the io library goes through these: the system's
// functions unless a replacement is installed.
int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** res);
void freeaddrinfo(struct addrinfo* res);

// Replaces the look-up of io::getaddrinfo (null: the system's again), so that
// failures and slow answers can be reached without a name server. Its answers
// must be freeable by ::freeaddrinfo. Returns the previous replacement.
using GetAddrInfoFn = int (*)(const char* node, const char* service, const struct addrinfo* hints,
                              struct addrinfo** res);
GetAddrInfoFn setGetAddrInfoHook(GetAddrInfoFn fn);

class IpInfo {
 public:
  // Empty: a zeroed 128-byte buffer, family 0.
  IpInfo();
  // getsockname (local) or getpeername of `fd`. Throws plat::SystemException
  // "getsockname" / "getpeername", and (not fatally) plat::AssertionFail for
  // a family other than IPv4 or IPv6.
  IpInfo(int fd, bool local);
  // A copy of a system socket address of 16 (IPv4) or 28 (IPv6) bytes; other
  // lengths or families throw plat::AssertionFail.
  IpInfo(const struct sockaddr* addr, int len);
  // 4 or 16 raw address bytes (anything else is a fatal assertion) and a
  // port; `scope` becomes the scope id of an IPv6 link-local address.
  IpInfo(const plat::MBuf<unsigned char>& binAddr, int port, uint32_t scope = 0);
  // The destination address of received packet information; for IPv6
  // link-local the interface index becomes the scope id.
  IpInfo(const PktInfo& pktInfo, int port);
  // Wildcard or loopback address of family 2 or 10 (other families throw
  // plat::AssertionFail).
  IpInfo(int port, bool loopback, int family);
  // A numeric address ("[...]" allowed) and a port; never a name look-up.
  // Throws GetAddrInfoException ("getaddrinfo") or EndpointInvalid.
  IpInfo(const char* numericText, int port);
  // A zeroed buffer of `reserveLength` bytes for a system call to fill; cut
  // it to the returned size with setLength.
  explicit IpInfo(int reserveLength);

  // Copies take the address only; the texts are made again when asked for.
  IpInfo(const IpInfo& other);
  IpInfo& operator=(const IpInfo& other);
  // The moved-from value is empty.
  IpInfo(IpInfo&& other) noexcept;
  IpInfo& operator=(IpInfo&& other) noexcept;
  ~IpInfo() = default;

  // 0, 2 (AF_INET) or 10 (AF_INET6).
  int family() const noexcept;
  // Host byte order; 0 without an address.
  int port() const noexcept;
  void setPort(int port);
  // 16 bytes for IPv6, else 4.
  const unsigned char* binaryAddress(int* len) const noexcept;
  // IPv6 scope id (0 for other families).
  uint32_t scopeId() const noexcept;

  bool isAny() const noexcept;
  // Exactly ::1 or 127.0.0.1.
  bool isLoopback() const noexcept;
  // fe80::/10 or 169.254.0.0/16.
  bool isLinkLocal() const noexcept;

  // Port, address and, for IPv6, scope id and flow information.
  bool operator==(const IpInfo& other) const noexcept;
  bool operator!=(const IpInfo& other) const noexcept { return !(*this == other); }
  // As operator== without the port.
  bool sameAddress(const IpInfo& other) const noexcept;

  // Cached; throws GetAddrInfoException ("getnameinfo").
  const char* addressText() const;
  // Cached: addressText, "::", port.
  const char* endpointText() const;
  // "%s::%d (%s)": the name (else addressText without brackets), the port
  // and the transport kind ("TCP", "UDP").
  plat::String describe(const char* kind, const char* name = nullptr) const;

  // The system socket address, for bind, connect, sendto.
  const struct sockaddr* sockAddr() const noexcept {
    return reinterpret_cast<const struct sockaddr*>(addr_.data());
  }
  int sockAddrLen() const noexcept { return addr_.length(); }
  // The buffer for recvfrom, accept and the like (reserve constructor);
  // setLength then cuts it to what the call returned (at most its size) and
  // drops the cached texts.
  struct sockaddr* sockAddrBuffer() noexcept {
    return reinterpret_cast<struct sockaddr*>(addr_.data());
  }
  void setLength(int len);

 private:
  void clearTexts() noexcept;

  plat::MBuf<unsigned char> addr_;
  mutable plat::String endpointText_;
  mutable plat::String addressText_;
};

// Packet information of one datagram: family (0 none, 2, 10) and the raw
// in_pktinfo (12 bytes) or in6_pktinfo (20 bytes).
class PktInfo {
 public:
  PktInfo() = default;

  // Room for the control message: 40 (IPv6), 32 (IPv4), else 0.
  static int controlSpace(int family);
  // IP_PKTINFO / IPV6_RECVPKTINFO on the socket; false for other families.
  // Failures throw plat::SystemException.
  static bool isEnabled(int fd, int family);
  static void setEnabled(int fd, int family, int on);

  // From a received message's control data; family 0 when it has none.
  void fromControl(const struct msghdr& msg);
  // One control message into msg's control buffer (sized with controlSpace)
  // so that a reply leaves from the address the request arrived at;
  // msg_controllen becomes the bytes written (0 when nothing was written).
  void toControl(struct msghdr& msg) const;

  int family() const noexcept { return family_; }
  // The destination address (4 or 16 bytes); another family is a fatal
  // assertion.
  const unsigned char* binaryAddress(int* len) const;
  int interfaceIndex() const noexcept;

  bool operator==(const PktInfo& other) const noexcept;
  bool operator!=(const PktInfo& other) const noexcept { return !(*this == other); }

  // For building one by hand (tests, a stored reply address).
  void set(int family, const void* data, int len);

 private:
  int family_ = 0;
  plat::MBuf<unsigned char> data_;
};

}  // namespace io
