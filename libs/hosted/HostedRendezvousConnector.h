// One incoming cloud connection from the service's request for an offer to
// the hand-over of the finished connection: it owns the brokered connection,
// completes its offer slot once both the addresses and the application data
// are there, passes the viewer's answer (or relay channel) on, and at the end
// sets the authentication the server must demand and the connection's
// display name.
#pragma once

#include <cstdint>
#include <memory>

#include "kqcore/base/io/IoConnector.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/Time.h"
#include "libs/hosted/Bed.h"
#include "libs/hosted/HostedIoCallback.h"
#include "libs/hosted/HostedRendezvous.h"
#include "libs/hosted/HostedRendezvousLink.h"
#include "libs/hosted/PeerUserData.h"

namespace hosted {

class HostedRendezvous::Connector : public io::IoConnector, public HostedIoCallback {
 public:
  // `types` and `allowed`: see HostedRendezvousLinkFactory.
  Connector(HostedRendezvous* owner, uint32_t types, uint32_t allowed,
            int64_t completeCorrelationId, int64_t bandwidth);
  ~Connector() override;

  // The listener drives the connector.
  void start(io::IoConnected*) override {}

  void startOffer();
  // Both may throw for a malformed answer or channel.
  void acceptPeerToPeer(const char* from, std::unique_ptr<PeerUserData> user,
                        const BedPtr& peerOffer);
  void acceptDataRelay(const char* from, std::unique_ptr<PeerUserData> user,
                       const plat::MBuf<unsigned char>* appData, const BedPtr& channel);
  // Switches this pending connection to a Data-Relay channel with the
  // application data it already holds.
  void switchToDataRelay(const BedPtr& channel);

  uint64_t correlationId() const noexcept { return correlationId_; }
  uint32_t types() const noexcept { return types_; }
  plat::Time expiry() const noexcept { return expiry_; }
  HostedRendezvousLink* link() const noexcept { return link_.get(); }

  // HostedIoCallback
  void offerReady(HostedIo* connection, bool ok, int addressCount) override;
  void appDataReply(HostedIo* connection, rdr::Bytes reply) override;
  void requestRelay(HostedIo* connection) override;
  void connectionFailed(HostedIo* connection, const HostedException& e) override;
  void connectionReady(HostedIo* connection) override;

 private:
  void update();
  void setIdentity(const char* from, std::unique_ptr<PeerUserData> user);

  std::unique_ptr<HostedRendezvousLink> link_;
  HostedRendezvous* owner_;
  plat::MBuf<unsigned char> peerAppData_;
  plat::MBuf<unsigned char> ownAppData_;
  std::unique_ptr<PeerUserData> user_;
  uint32_t types_;
  bool offerIsReady_ = false;
  bool appDataIsReady_ = false;
  bool completed_ = false;
  plat::Time expiry_;
  uint64_t correlationId_;
  int64_t completeCorrelationId_;
  int64_t bandwidth_;
};

}  // namespace hosted
