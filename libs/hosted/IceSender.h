// The candidates of the connectivity checks: a local candidate that can
// send to remote addresses and reports what arrives (IceSender), a remote
// candidate (IceRemote), and the owner's view of the outcome (IceHandler).
#pragma once

#include <cstdint>

#include "kqcore/base/io/Dgram.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/rdr/InStream.h"

namespace plat {
class Exception;
}

namespace hosted {

class IceRemote {
 public:
  virtual ~IceRemote() = default;
  // Endpoint text of the remote address.
  virtual const char* name() = 0;
  // AF_INET or AF_INET6.
  virtual int family() = 0;
  // The relay through which the peer receives on this address, and the
  // peer's own address behind it; null for a direct address.
  virtual const char* via() = 0;
  virtual const char* to() = 0;
  // Bytes per second announced for the address; -1 for no limit.
  virtual int64_t maxRate() = 0;
  // Same family, address and port.
  virtual bool equals(IceRemote* other) = 0;
};

class IceSender {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    // One datagram from `source`; the sender may reuse the source object
    // for its next datagram unless the handler kept a copy of the handle.
    // The handler may release the sender during the call.
    virtual void received(IceSender* sender, int length, const uint8_t* data,
                          const plat::SharedPtr<IceRemote>& source) = 0;
    // A datagram was too large for the path (io::DgramFragException).
    virtual void mtuExceeded(IceSender* sender, const plat::Exception& e) = 0;
    // Any other receive or socket failure.
    virtual void senderError(IceSender* sender, const plat::Exception& e) = 0;
  };

  // A sender with a handler detaches from its socket or relay.
  virtual ~IceSender() = default;
  // Every datagram and failure goes to `handler` from now on (null: none).
  virtual void setHandler(Handler* handler) = 0;
  // The ranges as one datagram to `remote`; failures throw plat::Exception.
  virtual void send(int count, const rdr::Bytes* ranges, IceRemote* remote) = 0;
  // Binds the sender to `remote` for good; false when it was bound already.
  virtual bool select(IceRemote* remote) = 0;
  // Readies the sender to reach `remote` (a relay's permission).
  virtual void prepare(IceRemote* remote) = 0;
  virtual int mtu() = 0;
  // The smaller limit of the sender and the remote; -1 for none.
  virtual int64_t maxRate(IceRemote* remote) = 0;
  // Endpoint text of the local side.
  virtual const char* name() = 0;
  virtual int family() = 0;
  // For a relayed sender: the relay server, the relayed address and the
  // allocation's access token; null and empty otherwise.
  virtual const char* relayServer() = 0;
  virtual const char* relayedAddress() = 0;
  virtual rdr::Bytes relayToken() = 0;
  // The same kind of sender over the same socket or relay.
  virtual bool isSame(IceSender* other) = 0;
  // Whether the socket sends with path-MTU discovery (don't fragment).
  virtual bool pmtuDiscovery() = 0;
  // Several datagrams to `remote`, as io::Dgram::sendBatch: how many went
  // out. Default: one send each.
  virtual int sendBatch(int count, const io::DgramOut* dgrams, IceRemote* remote) {
    for (int i = 0; i < count; i++) send(dgrams[i].count, dgrams[i].ranges, remote);
    return count;
  }
};

// The owner of the checks. iceSucceeded comes at most once; neither call
// may destroy the checks' object.
class IceHandler {
 public:
  virtual ~IceHandler() = default;
  virtual void iceSucceeded() = 0;
  virtual void iceFailed(const plat::Exception& e) = 0;
};

}  // namespace hosted
