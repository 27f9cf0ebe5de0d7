// The maker of a brokered connection's direct offers and of its connectors
// towards a Data-Relay server. One manager is shared by the rendezvous
// listener and every brokered connection.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"

namespace io {
class IoConnector;
}
namespace plat {
class Exception;
}

namespace hosted {

class HostedIo;
class IceRemote;
class IceSender;
class PeerAddress;

class OfferManager {
 public:
  // One connection's candidates. It reports the server's records to its
  // connection's localAddressesReady; the connection owns and deletes it.
  class DirectOffer {
   public:
    // Turns the viewer's records into remote candidates and hands over the
    // local senders that go with them.
    virtual void connectTo(const std::vector<PeerAddress>& viewerRecords,
                           std::vector<plat::SharedPtr<IceSender>>& senders,
                           std::vector<plat::SharedPtr<IceRemote>>& remotes) = 0;
    virtual ~DirectOffer() = default;
  };

  // An offer through a TURN allocation, with the values of the TURN request
  // as the rendezvous service gave them.
  struct TurnOfferRequest {
    HostedIo* owner = nullptr;
    uint32_t offerTypes = 0;
    uint32_t acceptTypes = 0;
    const char* turnUri = nullptr;
    int64_t correlationId = 0;
    const char* regionName = nullptr;
    int64_t bandwidth = -1;
  };

  virtual ~OfferManager() = default;
  // Whether direct offers can be made at all.
  virtual bool isAvailable() = 0;
  // `acceptTypes`: hosted::HostedConnType bits of the viewer records that
  // connectTo takes. The caller owns the result.
  virtual DirectOffer* createOffer(HostedIo* owner, uint32_t acceptTypes) = 0;
  virtual DirectOffer* createTurnOffer(const TurnOfferRequest& request) = 0;
  // A new connector towards a Data-Relay server; the caller owns it.
  virtual io::IoConnector* makeRelayConnector(const char* host, int port) = 0;
  // A text for a connection failure, or null when the manager has none.
  virtual plat::String errorText(bool peerToPeer, const plat::Exception& e) = 0;
};

}  // namespace hosted
