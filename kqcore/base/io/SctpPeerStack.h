// The reliable-datagram stack of one UDP peer: a port switch over the peer's
// transport with an SCTP listener on port 9899 (UdpPeerStack.h). Installing
// the factory (installSctpPeerStacks) lets UDP listeners accept SCTP
// associations.
#pragma once

#include "kqcore/base/io/UdpPeerStack.h"

namespace io {

class SctpPeerStackFactory : public UdpPeerStackCallback {
 public:
  UdpPeerStack* makeUdpPeerStack(const plat::SharedPtr<Dgram>& dgram, UdpPeerEvents* events,
                                 IoAcceptor* acceptor, bool pmtuDiscovery) override;
};

// The process-wide factory.
SctpPeerStackFactory& sctpPeerStackFactory();

}  // namespace io
