// The server's end of the Rendezvous service: one long poll at the service's
// "peer" path is always outstanding; each poll announces the offers the
// server can make and its reply carries the actions to take: complete an
// offer for a viewer, accept the viewer's answer (peer to peer or through a
// Data-Relay channel), or refresh. Every brokered connection that comes up is
// handed to the acceptor like an accepted socket.
//
//   hosted::HostedRendezvous rdv(context, client, discovery, offers, rfbOffers,
//                                this, hosted::kConnPeerToPeer | hosted::kConnTcpRelay,
//                                nullptr, nullptr);
//   rdv.setAcceptor(core);  // later: core->ioAccept(io) per viewer
//
// Main event-loop thread only. One viewer's bad answer fails that viewer's
// connection alone; the listener polls on.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kqcore/base/io/IoConnector.h"
#include "kqcore/base/io/Listener.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/hosted/Bed.h"
#include "libs/hosted/HostedDiscoveryCallback.h"
#include "libs/hosted/HostedRendezvousCallback.h"
#include "libs/hosted/HostedRequest.h"

namespace hosted {

class HostedClient;
class HostedContext;
class HostedDiscovery;
class HostedOfferCallback;
class HostedRegion;
class HostedRendezvousLinkFactory;
class OfferManager;
struct PeerUserData;

// `_HostedRendezvousKeepaliveMax` (seconds): the longest poll.
plat::IntParameter& hostedRendezvousKeepaliveMaxParam();

class HostedRendezvous : public io::Listener,
                         public HostedDiscoveryCallback,
                         public HostedRequestCallback,
                         public io::IoConnected,
                         public plat::Timer::Callback {
 public:
  class Connector;
  using ConnectorPtr = plat::SharedPtr<Connector>;

  // The offers of one kind: the connectors offered and not yet claimed by a
  // connect action (oldest first), whether the newest is still completing
  // its offer (no poll goes out meanwhile), and the offer to send next.
  struct Offers {
    std::vector<ConnectorPtr> activeConnections;
    bool preparing = false;
    plat::SharedPtr<BedMap> offer;
    void clear();
  };

  static constexpr int kMaxPending = 100;
  // How long an offered connector waits for its connect action.
  static constexpr int kOfferLifeMs = 10000;

  // `refreshCallback` may be null; `expectedPrincipal` (may be null) is the
  // only principal whose connect actions are taken. `links` (not owned, may
  // be null) makes the brokered connections; null: the real ones.
  HostedRendezvous(plat::SharedPtr<HostedContext> context, plat::SharedPtr<HostedClient> client,
                   plat::SharedPtr<HostedDiscovery> discovery,
                   plat::SharedPtr<OfferManager> offerManager, HostedOfferCallback* offerCallback,
                   HostedRendezvousCallback* callback, uint32_t connTypes,
                   HostedRendezvousRefreshCallback* refreshCallback, const char* expectedPrincipal,
                   HostedRendezvousLinkFactory* links = nullptr);
  ~HostedRendezvous() override;
  HostedRendezvous(const HostedRendezvous&) = delete;
  HostedRendezvous& operator=(const HostedRendezvous&) = delete;

  // The owner has carried out a refresh: polling resumes.
  void refreshComplete();
  // After the machine resumed from sleep: starts over, polling in 10 s.
  void resume();

  // io::Listener
  void setAcceptor(io::IoAcceptor* acceptor) override;

  int state() const noexcept { return state_; }
  uint32_t pollTimeoutSecs() const noexcept { return pollTimeoutSecs_; }
  int keepaliveMaxSecs() const noexcept { return keepaliveMaxSecs_; }
  size_t pendingCount() const noexcept { return pending_.size(); }
  const Offers& peerToPeerOffers() const noexcept { return p2pOffers_; }
  const Offers& dataRelayOffers() const noexcept { return relayOffers_; }
  const plat::String& rendezvousUri() const noexcept { return rendezvousUri_; }
  // For the correlation-id wrap: the next connector takes this id.
  void setNextCorrelationId(uint64_t id) noexcept { nextCorrelationId_ = id & kCorrelationMask; }

  // For the connectors.
  uint64_t takeCorrelationId();
  void completePeerToPeerOffer(Connector* connector, const plat::SharedPtr<BedSeq>& addresses,
                               const plat::MBuf<unsigned char>& secret,
                               const plat::MBuf<unsigned char>* appData);
  void completeDataRelayOffer(Connector* connector, const plat::MBuf<unsigned char>* appData);
  // Drops the connector from every list; the error reaches only the log.
  void connectorFailed(Connector* connector);
  HostedRendezvousCallback* callback() const noexcept { return callback_; }
  // What the brokered connections share with the listener.
  const plat::SharedPtr<HostedContext>& context() const noexcept { return context_; }
  const plat::SharedPtr<HostedClient>& client() const noexcept { return client_; }
  const plat::SharedPtr<HostedDiscovery>& discovery() const noexcept { return discovery_; }
  const plat::SharedPtr<OfferManager>& offerManager() const noexcept { return offerManager_; }
  HostedOfferCallback* offerCallback() const noexcept { return offerCallback_; }

  // HostedDiscoveryCallback
  void discovered(const char* service, const char* uri, const BedMap& reply) override;
  void discoveryFailed(const char* service, const HostedException& error) override;
  // HostedRequestCallback
  void requestComplete(HostedRequest* request, const plat::MBuf<unsigned char>& body,
                       const char* contentType) override;
  void requestFailed(HostedRequest* request, const plat::Exception& error) override;
  // io::IoConnected, from the connectors
  void connected(io::IoConnector* connector, io::Io* io) override;
  void connectFailed(io::IoConnector* connector, const plat::Exception& e) override;
  // plat::Timer::Callback
  bool handleTimeout(plat::Timer* timer) override;

 private:
  friend class Connector;
  static constexpr uint64_t kCorrelationMask = (uint64_t(1) << 59) - 1;

  // The actions of one reply, sorted.
  struct Actions {
    std::vector<BedMap*> peerToPeer, dataRelay;
    BedMap* completeOffer = nullptr;
    BedMap* completeDataRelayOffer = nullptr;
    BedMap* refresh = nullptr;
  };

  void sendPoll();
  // The slot's completed offer, taken out so that it goes with one poll, or
  // its placeholder.
  BedPtr takeOffer(Offers& slot);
  void handleReply(const plat::MBuf<unsigned char>& body, const char* contentType, int elapsed);
  void handlePeerToPeerActions(const Actions& actions);
  // False when the owner destroyed this listener meanwhile.
  bool handleConnectActions(const std::vector<BedMap*>& list, Offers& slot, const char* kind);
  // Offers the new connector in its slot and starts its offer.
  void offerConnector(Offers& slot, const ConnectorPtr& connector, int64_t completeCorrelationId,
                      const char* regionName);
  void handleDataRelayActions(const Actions& actions);
  // Takes the connect action to its connector; a bad answer from this viewer
  // fails its connection alone.
  void acceptConnection(const ConnectorPtr& connector, BedMap& action, const char* from,
                        bool dataRelay);
  ConnectorPtr makeConnector(uint32_t types, uint32_t allowed, int64_t completeCorrelationId,
                             int64_t bandwidth);
  ConnectorPtr takeOfferedConnector(Offers& slot, BedMap& action, const char* kind);
  // A relay request after failed checks, which names its pending connection
  // by the secret's hash: handled (true), or not such a request.
  bool switchPendingToDataRelay(BedMap& action, const char* from);
  void expireOfferedConnectors(Offers& slot, const char* kind);
  Connector* findPendingBySecret(const char* principal, rdr::Bytes hash);
  bool offerInFlight() const;
  void removePending(Connector* connector);
  void shortenPoll();
  void switchServer(const HostedException& error);
  void restartDiscovery();
  void reportState(int state);
  void schedulePoll();
  void fail(const HostedException& error);
  void reset();
  void emptyOffers();
  // Since the poll in flight was sent, on the loop's clock.
  int elapsedMs() const;

  plat::SharedPtr<HostedContext> context_;
  plat::SharedPtr<HostedClient> client_;
  plat::SharedPtr<HostedDiscovery> discovery_;
  HostedOfferCallback* offerCallback_;
  HostedRendezvousCallback* callback_;
  uint32_t connTypes_;
  HostedRendezvousRefreshCallback* refreshCallback_;
  plat::SharedPtr<OfferManager> offerManager_;
  std::unique_ptr<HostedRendezvousLinkFactory> ownLinks_;
  HostedRendezvousLinkFactory* links_;
  io::IoAcceptor* acceptor_ = nullptr;
  plat::String expectedPrincipal_;
  int state_ = 0;
  uint64_t nextCorrelationId_ = 0;
  std::unique_ptr<HostedRegion> region_;
  plat::String rendezvousUri_;
  bool usePrimary_ = false;
  bool refreshPending_ = false;
  plat::MBuf<unsigned char> refreshData_;
  uint32_t pollTimeoutSecs_ = 30;
  int keepaliveMaxSecs_;
  int shortenedPollMs_ = -1;
  int lastShortenedPollMs_ = -1;
  Offers p2pOffers_, relayOffers_;
  std::unique_ptr<HostedRequest> pollRequest_;
  // When the poll in flight was sent, on the loop's clock.
  plat::Time pollStarted_ = 0;
  plat::Timer pollTimer_, primaryRetryTimer_, refreshTimer_;
  std::vector<ConnectorPtr> pending_;
  // Cleared by the destructor: the owner may destroy the listener from any
  // of its callbacks.
  std::shared_ptr<bool> alive_;
};

}  // namespace hosted
