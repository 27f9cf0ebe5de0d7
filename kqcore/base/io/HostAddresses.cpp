/*
 * Collects the reportable addresses from the host's interface list, filtering by interface state
 * and address family.
 */
#include "kqcore/base/io/HostAddresses.h"

#include <net/if.h>
#include <sys/socket.h>

#include "kqcore/base/io/LinkInfo.h"

namespace io {

HostAddresses::HostAddresses(int family) : hostName("localhost") {
  try {
    std::vector<LinkInfo> links = getInterfaces();
    for (const LinkInfo& link : links) {
      if (!(link.flags & IFF_UP) || (link.flags & IFF_LOOPBACK)) continue;
      int f = link.address.family();
      if (f == AF_INET6) {
        // Family 0 lets both kinds through; AF_INET skips every IPv6 entry here.
        if (link.address.isLinkLocal() || (family != 0 && family != AF_INET6)) continue;
      } else if (f == AF_INET) {
        if (family != 0 && family != AF_INET) continue;
      } else {
        continue;
      }
      addresses.push_back(link.address);
    }
  } catch (plat::Exception&) {
    // What was collected so far is the answer.
  }
}

std::vector<IpInfo> getLocalAddresses(int family) {
  // The temporary dies with this statement, so its list is moved out instead of copied.
  return std::move(HostAddresses(family).addresses);
}

}  // namespace io
