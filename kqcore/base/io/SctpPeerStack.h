// The reliable-datagram stack of one UDP peer: a port switch over the peer's
// transport with an SCTP listener on port 9899 (UdpPeerStack.h). Installing
// the factory (setUdpPeerStackCallback) lets UDP listeners accept SCTP
// associations.
//
// Every listener of the factory shares one cookie key, so that a source
// without a peer is answered statelessly: its INIT gets an INIT ACK and
// nothing is kept; only a COOKIE ECHO whose cookie was made for that source
// builds the peer, and the association at once.
#pragma once

#include <memory>

#include "kqcore/base/io/UdpPeerStack.h"
#include "kqcore/base/plat/MBuf.h"

namespace io {

class SctpListener;

class SctpPeerStackFactory : public UdpPeerStackCallback {
 public:
  SctpPeerStackFactory();
  ~SctpPeerStackFactory() override;

  UdpPeerStack* makeUdpPeerStack(const plat::SharedPtr<Dgram>& dgram, UdpPeerEvents* events,
                                 IoAcceptor* acceptor, bool pmtuDiscovery) override;
  bool opensPeer(Dgram& path, const uint8_t* data, int length) override;

 private:
  plat::MBuf<unsigned char> cookieKey_;
  std::unique_ptr<SctpListener> screener_;
};

// The process-wide factory.
SctpPeerStackFactory& sctpPeerStackFactory();

}  // namespace io
