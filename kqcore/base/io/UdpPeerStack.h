// The reliable-datagram stack that the UDP listener puts on every remote
// peer: a port switch over the peer's datagram transport with a passive SCTP
// endpoint on port 9899. That transport is a higher layer, which registers
// the factory (io::setUdpPeerStackCallback); without one, peers get no stack
// and are forgotten when their time-out finds no association.
//
// Everything runs on the thread of the listener's event loop.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/SharedPtr.h"

namespace plat {
class Exception;
}

namespace io {

class Dgram;
class IoAcceptor;
class UdpPeerStack;

// What a stack tells the peer that owns it.
class UdpPeerEvents {
 public:
  virtual ~UdpPeerEvents() = default;
  // The switch had associations and has none left. The peer, and with it
  // the stack, may be destroyed inside this call.
  virtual void peerIdle(UdpPeerStack* stack) = 0;
};

class UdpPeerStack {
 public:
  // Unregisters from the switch; after this the stack never calls its
  // events or acceptor again. Associations may keep the switch (and the
  // peer's datagram transport) alive beyond it.
  virtual ~UdpPeerStack() = default;
  // Some registered port pair has a remote port: an association exists.
  virtual bool hasAssociations() = 0;
  // Hands the error to every packet acceptor on the switch.
  virtual void failAll(const plat::Exception& error) = 0;
};

class UdpPeerStackCallback {
 public:
  virtual ~UdpPeerStackCallback() = default;
  // Builds the stack of one peer over `dgram`, of which it makes itself the
  // handler. Each completed association goes to `acceptor` as a connected
  // io::Io; `pmtuDiscovery` is the socket's path-MTU-discovery flag for the
  // SCTP endpoint. The caller owns the result.
  virtual UdpPeerStack* makeUdpPeerStack(const plat::SharedPtr<Dgram>& dgram, UdpPeerEvents* events,
                                         IoAcceptor* acceptor, bool pmtuDiscovery) = 0;
  // A datagram from a source that has no peer, `path` leading back to it:
  // answers what needs no state and says whether the datagram is worth a
  // peer. Spoofed sources then cost a reply at most, never a place in the
  // listener's table. Default: every datagram is.
  virtual bool opensPeer(Dgram& path, const uint8_t* data, int length);
};

// The process-wide factory (null: none); set by the layer above at start-up
// and used by listeners for peers created afterwards. Not locked: set it
// before any listener runs.
void setUdpPeerStackCallback(UdpPeerStackCallback* callback);
UdpPeerStackCallback* udpPeerStackCallback();

}  // namespace io
