// The host's network interfaces with their addresses, flags and MTUs, and the
// MTU of the route to a destination. Everything is logged on "LinkInfo".
//
// All operations are short blocking system calls made on the caller's
// thread; getMtu never waits for the kernel.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/io/IpInfo.h"

namespace io {

// One address of one interface (an interface with several addresses gives
// several entries).
struct LinkInfo {
  char name[128] = {};
  IpInfo address;      // empty when the interface has none
  uint32_t flags = 0;  // IFF_UP, IFF_LOOPBACK, ...; 0 when unreadable
  int32_t mtu = -1;    // -1 when unreadable
};

// Every interface entry in the system's order. Uses getifaddrs when the C
// library has it, else getInterfacesByIoctl. Throws plat::SystemException.
std::vector<LinkInfo> getInterfaces();
// The older method: IPv4 through SIOCGIFCONF, IPv6 from /proc/net/if_inet6.
// Throws only when the IPv4 part fails.
std::vector<LinkInfo> getInterfacesByIoctl();
// One line of /proc/net/if_inet6 (address, index, prefix length, scope,
// flags, name); false for a line that does not match. Fills name and
// address (a link-local address gets the index as scope id).
bool parseIfInet6Line(const char* line, LinkInfo& out);

// SIOCGIFFLAGS / SIOCGIFMTU through `sock`, or through a datagram socket of
// `family` opened for the call when sock is -1. Failures are logged at debug
// level and give 0 / -1; these never throw.
uint32_t getInterfaceFlags(const char* name, int family, int sock = -1);
int getInterfaceMtu(const char* name, int family, int sock = -1);

// The MTU of the interface the kernel routes `dest` through (asked over a
// netlink route socket); -1 when that interface's MTU is unreadable. Every
// failure of the exchange throws.
int getMtu(const IpInfo& dest);

}  // namespace io
