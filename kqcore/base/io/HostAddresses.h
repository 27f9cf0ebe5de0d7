// The addresses of this host's own interfaces, for reporting where a
// listener accepts connections.
#pragma once

#include <vector>

#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/plat/String.h"

namespace io {

class HostAddresses {
 public:
  // family 0 (both), 2 or 10. Keeps the addresses of interfaces that are up
  // and not loopback, without IPv6 link-local ones, in the interfaces'
  // order. A failure to read the interface list ends the scan quietly.
  explicit HostAddresses(int family = 0);

  std::vector<IpInfo> addresses;
  plat::String hostName;  // "localhost"
};

// HostAddresses(family).addresses.
std::vector<IpInfo> getLocalAddresses(int family);

}  // namespace io
