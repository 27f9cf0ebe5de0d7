// The system's maker of direct offers: each brokered connection's offer
// gathers the server's UDP candidates (host sockets and the STUN
// server-reflexive address, or a TURN allocation with its relayed and
// reflexive addresses), describes each as a "TRTC2-UDP" record for the
// viewer, and keeps one ICE sender per socket, mux or allocation. The
// viewer's answer becomes remote candidates for the connectivity checks.
// Connectors towards a Data-Relay server go through the proxy settings.
//
// One manager owns the process's STUN and TURN clients and is shared by the
// rendezvous listener and every brokered connection. Main thread only; no
// log source of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "kqcore/base/plat/SharedPtr.h"
#include "libs/hosted/OfferManager.h"
#include "libs/hosted/native/HostedStun.h"
#include "libs/hosted/native/HostedTurn.h"

namespace hosted {

class HostedClient;
class HostedRequestContext;
class HostedServiceFinder;

class NativeOfferManager : public OfferManager {
 public:
  // One connection's candidates.
  class NativeOffer : public OfferManager::DirectOffer,
                      public HostedStunCallback,
                      public HostedTurnCallback {
   public:
    // Receives each candidate report; each call replaces the previous list.
    using Report = std::function<void(const std::vector<PeerAddress>& records)>;

    // A peer-to-peer offer: asks `stun` for candidates at once.
    NativeOffer(Report report, uint32_t acceptTypes, plat::SharedPtr<HostedStun> stun);
    // An offer through a TURN allocation: asks `turn` at once with the
    // request's values. `request.owner` is not used here.
    NativeOffer(Report report, const TurnOfferRequest& request, plat::SharedPtr<HostedStun> stun,
                plat::SharedPtr<HostedTurn> turn);
    // Cancels a request still outstanding.
    ~NativeOffer() override;
    NativeOffer(const NativeOffer&) = delete;
    NativeOffer& operator=(const NativeOffer&) = delete;

    // The viewer's "TRTC2-UDP" records whose kind is accepted become
    // remotes; a record without a usable 4- or 16-byte address (a host name
    // only, or bytes of another length) is skipped. Hands over the senders
    // once: a second call gives none.
    void connectTo(const std::vector<PeerAddress>& viewerRecords,
                   std::vector<plat::SharedPtr<IceSender>>& senders,
                   std::vector<plat::SharedPtr<IceRemote>>& remotes) override;

    void stunComplete(HostSockets& hostSockets, ReflexiveSockets& reflexiveCandidates) override;
    void turnSucceeded(HostSockets& hostDgrams, std::vector<ReflexiveCandidate>& reflexive,
                       plat::SharedPtr<TurnDgram> turnDgram) override;
    // "TRNNoCompletionTask" reports no records; any other failure gathers
    // again through STUN.
    void turnFailed(const HostedTurnException& error) override;

    bool pending() const noexcept { return pending_; }
    const std::vector<plat::SharedPtr<IceSender>>& senders() const noexcept { return senders_; }

   private:
    template <typename Sender, typename Transport>
    void addSender(const plat::SharedPtr<Transport>& transport);
    void addHostRecords(HostSockets& sockets, std::vector<PeerAddress>& out);

    Report report_;
    uint32_t offerTypes_;
    uint32_t acceptTypes_;
    plat::SharedPtr<HostedStun> stun_;
    plat::SharedPtr<HostedTurn> turn_;
    bool pending_ = true;
    std::vector<plat::SharedPtr<IceSender>> senders_;
  };

  // The manager, for the caller to share.
  static plat::SharedPtr<OfferManager> create(plat::SharedPtr<HostedRequestContext> context,
                                              plat::SharedPtr<HostedClient> client,
                                              plat::SharedPtr<HostedServiceFinder> discovery);
  NativeOfferManager(plat::SharedPtr<HostedRequestContext> context,
                     plat::SharedPtr<HostedClient> client,
                     plat::SharedPtr<HostedServiceFinder> discovery);
  ~NativeOfferManager() override;

  bool isAvailable() override { return true; }
  // The offers report to the owner's localAddressesReady.
  DirectOffer* createOffer(HostedIo* owner, uint32_t acceptTypes) override;
  DirectOffer* createTurnOffer(const TurnOfferRequest& request) override;
  // Through the process's proxy settings; a direct TCP connector when they
  // cannot be applied.
  io::IoConnector* makeRelayConnector(const char* host, int port) override;
  // Null unless `e` is a plat::SystemException: for a peer-to-peer failure
  // the text of an unreachable host, a reset or refused connection, or a
  // time-out; otherwise the TCP transport's text for the error.
  plat::String errorText(bool peerToPeer, const plat::Exception& e) override;

  const plat::SharedPtr<HostedStun>& stun() const noexcept { return stun_; }
  const plat::SharedPtr<HostedTurn>& turn() const noexcept { return turn_; }

 private:
  plat::SharedPtr<HostedStun> stun_;
  plat::SharedPtr<HostedTurn> turn_;
};

}  // namespace hosted
