/*
 * Gathers one connection's UDP candidates, reports them as address records and turns the viewer's
 * answer into remotes for the ICE checks. Constructing a NativeOffer starts a STUN or TURN request
 * with the offer itself as the callback, and the result comes back through stunComplete,
 * turnSucceeded or turnFailed. The last may start a STUN round in place of the failed allocation.
 * Until connectTo gives them away, the senders stay in the offer, while pending_ tells the
 * destructor whether a request must be withdrawn. The offers share the manager's STUN and TURN
 * clients.
 */
#include "libs/hosted/native/NativeOfferManager.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "kqcore/base/http/ProxyChoice.h"
#include "kqcore/base/http/ProxyConfig.h"
#include "kqcore/base/io/IpInfoMessages.h"
#include "kqcore/base/io/TcpConnector.h"
#include "kqcore/base/io/TcpIo.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Exception.h"
#include "libs/hosted/HostedClient.h"
#include "libs/hosted/HostedConnType.h"
#include "libs/hosted/HostedIo.h"
#include "libs/hosted/OfferAddress.h"
#include "libs/hosted/UdpIceSender.h"
#include "libs/hosted/native/TurnDgram.h"
#include "libs/hosted/native/TurnIceSender.h"
#include "libs/hosted/native/TurnMux.h"
#include "libs/hosted/native/TurnMuxIceSender.h"

namespace hosted {

namespace {

// Written into outgoing records and required of incoming ones by an exact, case-sensitive compare.
const char kUdpTransport[] = "TRTC2-UDP";

OfferAddress addressOf(const io::IpInfo& a) {
  int length = 0;
  const unsigned char* bytes = a.binaryAddress(&length);
  return OfferAddress(plat::MBuf<unsigned char>(bytes, length), a.port());
}

// Without a path the record's kind is direct; the path given for a TURN allocation makes it
// relayed.
PeerAddress udpRecord(const io::IpInfo& a, RelayedPath relayed = RelayedPath()) {
  OfferAddress address = addressOf(a);
  OfferTransport transport(address.ipAddress, address.port, kUdpTransport);
  return PeerAddress(std::move(transport), std::move(relayed));
}

}  // namespace

// turn_ stays null in this form, which is why the destructor tests it before cancelling.
NativeOfferManager::NativeOffer::NativeOffer(Report report, uint32_t acceptTypes,
                                             plat::SharedPtr<HostedStun> stun)
    : report_(std::move(report)),
      offerTypes_(kConnPeerToPeer),
      acceptTypes_(acceptTypes),
      stun_(std::move(stun)) {
  stun_->getCandidates(this);
}

// Keeps stun_ although only TURN is asked here, because turnFailed falls back to it.
NativeOfferManager::NativeOffer::NativeOffer(Report report, const TurnOfferRequest& request,
                                             plat::SharedPtr<HostedStun> stun,
                                             plat::SharedPtr<HostedTurn> turn)
    : report_(std::move(report)),
      offerTypes_(request.offerTypes),
      acceptTypes_(request.acceptTypes),
      stun_(std::move(stun)),
      turn_(std::move(turn)) {
  turn_->request(request.turnUri, request.correlationId, request.regionName, request.bandwidth,
                 this);
}

// The clients were given a raw `this`, so an outstanding request must be cancelled before the
// offer goes. Both are cancelled because pending_ does not tell whether TURN or the STUN fallback
// is being awaited.
NativeOfferManager::NativeOffer::~NativeOffer() {
  if (pending_) {
    stun_->cancel(this);
    if (turn_) turn_->cancel(this);
  }
}

// Builds the sender first because isSame compares two senders, then drops it if an equal one is
// held. A socket that is both a host and a reflexive candidate so gets one sender.
template <typename Sender, typename Transport>
void NativeOfferManager::NativeOffer::addSender(const plat::SharedPtr<Transport>& transport) {
  plat::SharedPtr<IceSender> sender(new Sender(transport));
  for (const plat::SharedPtr<IceSender>& s : senders_)
    if (s->isSame(sender.get())) return;
  senders_.push_back(std::move(sender));
}

void NativeOfferManager::NativeOffer::addHostRecords(HostSockets& sockets,
                                                     std::vector<PeerAddress>& out) {
  if (!(offerTypes_ & kConnPeerToPeer)) return;
  for (const plat::SharedPtr<io::UdpDgram>& socket : sockets) {
    addSender<UdpIceSender>(socket);
    out.push_back(udpRecord(socket->localAddress()));
  }
}

// Clears pending_ and stores the senders before calling report_, so the receiver finds a finished
// offer.
void NativeOfferManager::NativeOffer::stunComplete(HostSockets& hostSockets,
                                                   ReflexiveSockets& reflexiveCandidates) {
  pending_ = false;
  std::vector<PeerAddress> records;
  addHostRecords(hostSockets, records);
  if (offerTypes_ & kConnPeerToPeer) {
    for (auto& [socket, mapped] : reflexiveCandidates) {
      addSender<UdpIceSender>(socket);
      // The record carries the mapped address while the sender uses the local socket behind it.
      records.push_back(udpRecord(mapped));
    }
  }
  report_(records);
}

void NativeOfferManager::NativeOffer::turnSucceeded(HostSockets& hostDgrams,
                                                    std::vector<ReflexiveCandidate>& reflexive,
                                                    plat::SharedPtr<TurnDgram> turnDgram) {
  pending_ = false;
  std::vector<PeerAddress> records;
  addHostRecords(hostDgrams, records);
  if (offerTypes_ & kConnPeerToPeer) {
    for (ReflexiveCandidate& c : reflexive) {
      addSender<TurnMuxIceSender>(c.mux);
      records.push_back(udpRecord(c.mappedAddress));
    }
  }
  // A relayed record needs both an allocation and the relay bit in offerTypes_.
  if (turnDgram && (offerTypes_ & kConnUdpRelay)) {
    addSender<TurnIceSender>(turnDgram);
    const io::IpInfo& server = turnDgram->mux()->serverAddress();
    // Prefers the server's name, joined with the port of its address; a null or empty name gives
    // the numeric address instead.
    OfferAddress via = turnDgram->serverName() && *turnDgram->serverName()
                           ? OfferAddress(turnDgram->serverName(), server.port())
                           : addressOf(server);
    records.push_back(udpRecord(turnDgram->relayedAddress(),
                                RelayedPath(addressOf(turnDgram->localAddress()), std::move(via),
                                            "TURN/UDP", turnDgram->bandwidth())));
  }
  report_(records);
}

void NativeOfferManager::NativeOffer::turnFailed(const HostedTurnException& error) {
  // An empty report tells the owner at once that no candidates will come.
  if (strcmp(error.code(), kCodeTurnNoCompletionTask) == 0) {
    pending_ = false;
    report_({});
    return;
  }
  // pending_ stays true here, so destroying the offer still withdraws the STUN attempt.
  stun_->getCandidates(this);
}

void NativeOfferManager::NativeOffer::connectTo(const std::vector<PeerAddress>& viewerRecords,
                                                std::vector<plat::SharedPtr<IceSender>>& senders,
                                                std::vector<plat::SharedPtr<IceRemote>>& remotes) {
  for (const PeerAddress& record : viewerRecords) {
    if (strcmp(record.transport.transport.c_str(), kUdpTransport) != 0) continue;
    // The kind serves as a bit in the mask: 1 takes direct records, 2 relayed ones and 3 both.
    if (!(uint32_t(record.kind()) & acceptTypes_)) continue;
    plat::SharedPtr<IpIceRemote> remote = IpIceRemote::fromRecord(record);
    if (remote) remotes.push_back(remote);
  }
  // Remotes are appended to the caller's list, but senders replaces it. A moved-from vector has no
  // guaranteed content, so the clear is what makes a second call yield none.
  senders = std::move(senders_);
  senders_.clear();
}

plat::SharedPtr<OfferManager> NativeOfferManager::create(
    plat::SharedPtr<HostedRequestContext> context, plat::SharedPtr<HostedClient> client,
    plat::SharedPtr<HostedServiceFinder> discovery) {
  return plat::SharedPtr<OfferManager>(
      new NativeOfferManager(std::move(context), std::move(client), std::move(discovery)));
}

NativeOfferManager::NativeOfferManager(plat::SharedPtr<HostedRequestContext> context,
                                       plat::SharedPtr<HostedClient> client,
                                       plat::SharedPtr<HostedServiceFinder> discovery)
    : stun_(new HostedStun(std::move(discovery))),
      turn_(new HostedTurn(std::move(context), std::move(client))) {
  io::registerIoMessages();
}

NativeOfferManager::~NativeOfferManager() = default;

// The callback holds a raw owner pointer, so the owner must live for as long as the offer can
// report.
OfferManager::DirectOffer* NativeOfferManager::createOffer(HostedIo* owner, uint32_t acceptTypes) {
  return new NativeOffer(
      [owner](const std::vector<PeerAddress>& r) { owner->localAddressesReady(r); }, acceptTypes,
      stun_);
}

OfferManager::DirectOffer* NativeOfferManager::createTurnOffer(const TurnOfferRequest& request) {
  // Copied out so that the callback does not refer to the request after this call.
  HostedIo* owner = request.owner;
  return new NativeOffer(
      [owner](const std::vector<PeerAddress>& r) { owner->localAddressesReady(r); }, request, stun_,
      turn_);
}

io::IoConnector* NativeOfferManager::makeRelayConnector(const char* host, int port) {
  try {
    return http::makeProxyConnector(http::ProxyConfig::current(), host, port, nullptr);
  } catch (plat::Exception&) {
    return new io::TcpConnector(host, port);
  }
}

plat::String NativeOfferManager::errorText(bool peerToPeer, const plat::Exception& e) {
  // The pointer form of dynamic_cast gives null for another exception type instead of throwing.
  auto* se = dynamic_cast<const plat::SystemException*>(&e);
  if (!se) return {};
  if (!peerToPeer) return plat::String(io::tcpIoErrorText(*se));
  switch (se->getErrno()) {
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
      return plat::String(LOC_TRANSLATE("io_error_ip_nethostunreach"));
    case ECONNRESET:
    case ECONNREFUSED:
      return plat::String(LOC_TRANSLATE("io_error_tcp_connreset"));
    case ETIMEDOUT:
      return plat::String(LOC_TRANSLATE("io_error_tcp_timedout"));
    // Other codes, such as EPIPE, have no peer-to-peer text and give a null string.
    default:
      return {};
  }
}

}  // namespace hosted
