/*
 * Lists the machine's network interfaces with address, flags and MTU, one entry per address.
 * `getInterfaces` prefers `getifaddrs`, looked up at run time, and falls back to
 * `getInterfacesByIoctl`, which joins IPv4 entries from SIOCGIFCONF with IPv6 entries parsed from
 * /proc/net/if_inet6. Flags and MTU that need a query go through `interfaceIoctl`; when such a
 * query fails the interface stays in the list with flags 0 or MTU -1.
 */
#include "kqcore/base/io/LinkInfo.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "kqcore/base/plat/DynamicFn.h"
#include "kqcore/base/plat/LogSrc.h"

namespace io {

namespace {

plat::LogSrc linkInfoLog("LinkInfo");

// Every socket of the io library is close-on-exec from the start.
int openDgramSocket(int family) {
  return ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

// Owns a descriptor for a scope. A negative one means there is nothing to close, which
// `interfaceIoctl` uses for a socket it only borrows. Copying is deleted because two owners would
// close the same number twice.
class SocketCloser {
 public:
  explicit SocketCloser(int fd) : fd_(fd) {}
  ~SocketCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketCloser(const SocketCloser&) = delete;
  SocketCloser& operator=(const SocketCloser&) = delete;

 private:
  int fd_;
};

// `format` must hold exactly one %s, which takes the interface name.
void logErrno(const char* format, const char* name, int err) {
  plat::SystemExceptionFmt e(format, err, name);
  linkInfoLog.debug("%s", e.str());
}

void setName(LinkInfo& info, const char* name) {
  plat::strCopy(info.name, name ? name : "", int(sizeof info.name));
}

bool ifreqName(struct ifreq& req, const char* name) {
  memset(&req, 0, sizeof req);
  if (!name) return false;
  size_t len = strnlen(name, IFNAMSIZ);
  // At most IFNAMSIZ - 1 bytes are copied into the zeroed struct, so the name stays terminated
  // even when it is cut.
  memcpy(req.ifr_name, name, len < IFNAMSIZ ? len : IFNAMSIZ - 1);
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // The terminating NUL also gives -1, so scans over digits stop at the end of the string.
  return -1;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// One hexadecimal field followed by blanks or the end; false when empty or
// not hexadecimal.
bool hexField(const char*& p, unsigned long& out) {
  out = 0;
  const char* start = p;
  while (hexDigit(*p) >= 0) {
    // Eight digits fill 32 bits; a ninth makes the field invalid instead of letting the value
    // grow.
    if (p - start >= 8) return false;
    out = out * 16 + unsigned(hexDigit(*p));
    p++;
  }
  if (p == start || !(isBlank(*p))) return false;
  while (isBlank(*p)) p++;
  return true;
}

void gatherIpv4(int sock, std::vector<LinkInfo>& out) {
  // SIOCGIFCONF does not report a list that was cut to fit, so a result counts only when it leaves
  // part of the buffer unused. With 40-byte records, three entries use 120 of 640 bytes and are
  // accepted, while sixteen fill all 640 and the next size is tried.
  static const int kSizes[] = {640, 1280, 2560};
  std::vector<char> buf;
  int used = -1;
  for (int size : kSizes) {
    buf.assign(size_t(size), 0);
    struct ifconf conf {};
    conf.ifc_len = size;
    conf.ifc_buf = buf.data();
    if (ioctl(sock, SIOCGIFCONF, &conf) < 0) {
      // EINVAL is taken as a buffer that is too small, so the next size gets its turn; other
      // errors end the listing.
      if (errno != EINVAL) throw plat::SystemException("SIOCGIFCONF", errno);
      continue;
    }
    if (conf.ifc_len < size) {
      used = conf.ifc_len;
      break;
    }
  }
  if (used < 0) throw plat::SystemException("SIOCGIFCONF requested too much memory", ENOMEM);
  for (int off = 0; off + int(sizeof(struct ifreq)) <= used; off += int(sizeof(struct ifreq))) {
    struct ifreq req;
    // Copied out because the byte buffer promises no alignment for the struct.
    memcpy(&req, buf.data() + off, sizeof req);
    if (req.ifr_addr.sa_family != AF_INET) continue;
    LinkInfo info;
    // One byte longer than the field, since a name may fill `ifr_name` without a terminator.
    char name[IFNAMSIZ + 1];
    memcpy(name, req.ifr_name, IFNAMSIZ);
    name[IFNAMSIZ] = '\0';
    setName(info, name);
    info.address = IpInfo(&req.ifr_addr, int(sizeof(sockaddr_in)));
    info.flags = getInterfaceFlags(info.name, AF_INET, sock);
    info.mtu = getInterfaceMtu(info.name, AF_INET, sock);
    out.push_back(std::move(info));
  }
}

void gatherIpv6(int sock, std::vector<LinkInfo>& out) {
  FILE* f = fopen("/proc/net/if_inet6", "re");
  if (!f) throw plat::SystemException("fopen(/proc/net/if_inet6)", errno);
  struct Closer {
    FILE* f;
    ~Closer() { fclose(f); }
  } closer{f};
  char line[128];
  for (;;) {
    if (!fgets(line, sizeof line, f)) {
      // `fgets` returns null both at the end and on failure; only `ferror` tells them apart.
      if (ferror(f)) throw plat::SystemException("fgets(/proc/net/if_inet6)", errno);
      return;
    }
    size_t len = strlen(line);
    // A full buffer without a newline is a cut line, whose remainder would otherwise be parsed as
    // a line of its own.
    if (len == sizeof line - 1 && line[len - 1] != '\n' && !feof(f))
      throw plat::SystemException("/proc/net/if_inet6 line too long", E2BIG);
    if (len && line[len - 1] == '\n') line[--len] = '\0';
    LinkInfo info;
    if (!parseIfInet6Line(line, info)) {
      linkInfoLog.error("failed to parse /proc/net/if_inet6: %s", line);
      // One unreadable line costs only its own entry; the rest are still gathered.
      continue;
    }
    info.flags = getInterfaceFlags(info.name, AF_INET6, sock);
    info.mtu = getInterfaceMtu(info.name, AF_INET6, sock);
    out.push_back(std::move(info));
  }
}

// `request` on the interface `name` through `sock`, or through a socket of
// `family` opened for the call when sock is negative; false, logged, when
// either fails. `format` names the request for the log.
bool interfaceIoctl(const char* name, int family, int sock, unsigned long request,
                    const char* format, struct ifreq& req) {
  int s = sock;
  if (s < 0) {
    s = openDgramSocket(family);
    if (s < 0) {
      plat::SystemException e("socket", errno);
      linkInfoLog.debug("%s", e.str());
      return false;
    }
  }
  // Closes only a socket opened here; a caller's socket stays open.
  SocketCloser closer(sock < 0 ? s : -1);
  ifreqName(req, name);
  if (ioctl(s, request, &req) < 0) {
    logErrno(format, req.ifr_name, errno);
    return false;
  }
  return true;
}

}  // namespace

// Expects 32 hex digits of address, then index, prefix length, scope, flags and name.
// "fe800000000000000000000000000001 02 40 20 80 eth0" gives fe80::1, index 2 and name eth0, with a
// prefix length of 0x40, or 64. Prefix length, scope and flags are checked for form but not
// stored. `out` is written only after every check has passed, so a false return leaves it
// untouched.
bool parseIfInet6Line(const char* line, LinkInfo& out) {
  if (!line) return false;
  const char* p = line;
  unsigned char addr[16];
  for (int i = 0; i < 16; i++) {
    int hi = hexDigit(p[0]);
    // The second digit is read only when the first is valid, so a short line is never read past
    // its terminator.
    int lo = hi < 0 ? -1 : hexDigit(p[1]);
    if (lo < 0) return false;
    addr[i] = static_cast<unsigned char>(hi * 16 + lo);
    p += 2;
  }
  if (!isBlank(*p)) return false;
  while (isBlank(*p)) p++;
  unsigned long index, prefix, scope, flags;
  if (!hexField(p, index) || index == 0) return false;
  if (!hexField(p, prefix) || prefix > 0x80) return false;
  if (!hexField(p, scope) || !hexField(p, flags)) return false;
  const char* name = p;
  const char* end = name;
  while (*end && !isBlank(*end) && *end != '\n') end++;
  if (end == name) return false;
  const char* rest = end;
  while (isBlank(*rest) || *rest == '\n') rest++;
  // Anything but blanks or newlines after the name rejects the line.
  if (*rest) return false;
  char nameBuf[sizeof out.name];
  int nameLen =
      int(end - name) < int(sizeof nameBuf) - 1 ? int(end - name) : int(sizeof nameBuf) - 1;
  memcpy(nameBuf, name, size_t(nameLen));
  nameBuf[nameLen] = '\0';
  setName(out, nameBuf);
  plat::MBuf<unsigned char> bin(addr, 16);
  out.address = IpInfo(bin, 0, uint32_t(index));
  return true;
}

uint32_t getInterfaceFlags(const char* name, int family, int sock) {
  struct ifreq req;
  if (!interfaceIoctl(name, family, sock, SIOCGIFFLAGS, "SIOCGIFFLAGS(%s)", req)) return 0;
  // `ifr_flags` is a signed short. Going through uint16_t keeps 0x8000 as 0x00008000; a direct
  // cast would extend the sign to 0xffff8000.
  return uint32_t(uint16_t(req.ifr_flags));
}

int getInterfaceMtu(const char* name, int family, int sock) {
  struct ifreq req;
  // -1 marks an unknown MTU.
  if (!interfaceIoctl(name, family, sock, SIOCGIFMTU, "SIOCGIFMTU(%s)", req)) return -1;
  return req.ifr_mtu;
}

std::vector<LinkInfo> getInterfacesByIoctl() {
  std::vector<LinkInfo> out;
  int s4 = openDgramSocket(AF_INET);
  // Saved at once, because opening the IPv6 socket may overwrite errno.
  int err4 = errno;
  int s6 = openDgramSocket(AF_INET6);
  SocketCloser c4(s4), c6(s6);
  std::optional<plat::SystemException> lastError;
  bool ipv4Failed = false;
  try {
    if (s4 < 0) throw plat::SystemException("socket", err4);
    gatherIpv4(s4, out);
  } catch (plat::SystemException& e) {
    lastError = e;
    ipv4Failed = true;
  }
  try {
    // Runs even when `s6` is negative: the addresses come from /proc, and the flag and MTU queries
    // then open a socket of their own.
    gatherIpv6(s6, out);
  } catch (plat::SystemException& e) {
    lastError = e;
  }
  // Only an IPv4 failure is fatal. When just the IPv6 part fails, the caller gets the IPv4
  // entries.
  if (ipv4Failed) {
    linkInfoLog.error("%s", lastError->str());
    throw *lastError;
  }
  return out;
}

std::vector<LinkInfo> getInterfaces() {
  using GetFn = int (*)(struct ifaddrs**);
  using FreeFn = void (*)(struct ifaddrs*);
  static plat::DynamicFn getFn("c[6]", "getifaddrs");
  static plat::DynamicFn freeFn("c[6]", "freeifaddrs");
  // Both functions are needed, since a list from `getifaddrs` has to be released by `freeifaddrs`.
  if (!getFn || !freeFn) return getInterfacesByIoctl();

  struct ifaddrs* list = nullptr;
  if (getFn.as<GetFn>()(&list) < 0) throw plat::SystemException("getifaddrs", errno);
  // Releases the list on every way out, including an exception thrown inside the loop.
  struct Freer {
    FreeFn fn;
    struct ifaddrs* list;
    ~Freer() { fn(list); }
  } freer{freeFn.as<FreeFn>(), list};

  std::vector<LinkInfo> out;
  for (struct ifaddrs* a = list; a; a = a->ifa_next) {
    LinkInfo info;
    setName(info, a->ifa_name);
    info.flags = a->ifa_flags;
    // An entry without an address is kept with a default `address`; one of another family, such as
    // AF_PACKET, is skipped.
    if (a->ifa_addr) {
      int f = a->ifa_addr->sa_family;
      if (f == AF_INET)
        info.address = IpInfo(a->ifa_addr, int(sizeof(sockaddr_in)));
      else if (f == AF_INET6)
        info.address = IpInfo(a->ifa_addr, int(sizeof(sockaddr_in6)));
      else
        continue;
    }
    info.mtu = getInterfaceMtu(info.name, info.address.family() == AF_INET6 ? AF_INET6 : AF_INET);
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace io
