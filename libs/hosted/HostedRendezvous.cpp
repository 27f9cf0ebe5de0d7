/*
 * Keeps a long poll open to the rendezvous service and turns its replies into incoming viewer
 * connections. Discovery supplies the address, a timer starts sendPoll(), and handleReply() sorts
 * the returned actions. A complete-offer action creates a connector whose finished offer travels
 * with the next poll; a connect action with the same correlation id then moves it from its offer
 * slot to pending_, where it stays until it connects or fails. Peer-to-peer and data-relay offers
 * have a slot each and share the poll. Owner callbacks may destroy the listener, so code that
 * carries on after one checks a copy of alive_.
 */
#include "libs/hosted/HostedRendezvous.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "kqcore/base/crypto/RandomStream.h"
#include "kqcore/base/http/HttpError.h"
#include "kqcore/base/io/Io.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TimerManager.h"
#include "libs/hosted/HostedClient.h"
#include "libs/hosted/HostedConnType.h"
#include "libs/hosted/HostedContext.h"
#include "libs/hosted/HostedDiscovery.h"
#include "libs/hosted/HostedMessages.h"
#include "libs/hosted/HostedRegion.h"
#include "libs/hosted/HostedRendezvousConnector.h"
#include "libs/hosted/HostedRendezvousException.h"
#include "libs/hosted/HostedRendezvousLink.h"
#include "libs/hosted/HostedUri.h"
#include "libs/hosted/OfferManager.h"

namespace hosted {

namespace {

plat::LogSrc vlog("HostedRendezvous");
// Performs the registration during static initialisation; the value itself is not used.
[[maybe_unused]] int messages = registerHostedMessages();

const char* const kService = "rendezvous";
const char* const kPeerToPeerConnect = "rendezvous/peer/peer-to-peer-connect-action";
const char* const kCompleteOffer = "rendezvous/peer/complete-offer-action";
const char* const kDataRelayConnect = "data-relay/channel/data-relay-connect-action";
const char* const kCompleteDataRelayOffer = "rendezvous/peer/complete-data-relay-offer-action";
const char* const kRefresh = "rendezvous/peer/refresh-rendezvous-action";

// Polls of 2147484 s or more are "forever" in milliseconds.
constexpr uint32_t kForeverSecs = 2147484;

// The largest value that is multiplied is 2147483, giving 2147483000, which still fits an int. One
// second more would overflow, so it becomes INT_MAX instead.
int pollMs(uint32_t secs) {
  return secs >= kForeverSecs ? INT_MAX : int(secs) * 1000;
}

bool isType(const char* type, const char* name) {
  return std::strcmp(type, name) == 0;
}

// The bytes of an optional opaque value, or null.
const plat::MBuf<unsigned char>* optionalOpaque(const BedMap& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || !it->value) return nullptr;
  return &it->value->asOpaque().value;
}

// Keeps the listener's liveness across calls to its owner, who may
// destroy it from inside any of them.
using Alive = std::shared_ptr<bool>;

}  // namespace

plat::IntParameter& hostedRendezvousKeepaliveMaxParam() {
  static plat::IntParameter param(
      "_HostedRendezvousKeepaliveMax",
      "Maximum interval between Rendezvous keepalive messages, ie. the maximum length of a "
      "polling request (in seconds)",
      240, false, nullptr, 30, 600);
  return param;
}

namespace {
// Calling the accessor here creates the parameter during static initialisation instead of when the
// first listener is built.
[[maybe_unused]] plat::IntParameter& keepaliveParam = hostedRendezvousKeepaliveMaxParam();
}

// Returns the slot to "nothing offered". The dropped connectors die at the closing brace, when the
// flag and the offer have been reset as well.
void HostedRendezvous::Offers::clear() {
  // Connectors whose last reference goes take their connections down; a
  // destructor must not see the list half-changed.
  std::vector<ConnectorPtr> dropped;
  dropped.swap(activeConnections);
  preparing = false;
  offer = plat::SharedPtr<BedMap>();
}

// Without a link factory from the caller the listener makes and owns one. The lookup is started
// near the end, when the members its answer relies on are set up.
HostedRendezvous::HostedRendezvous(
    plat::SharedPtr<HostedContext> context, plat::SharedPtr<HostedClient> client,
    plat::SharedPtr<HostedDiscovery> discovery, plat::SharedPtr<OfferManager> offerManager,
    HostedOfferCallback* offerCallback, HostedRendezvousCallback* callback, uint32_t connTypes,
    HostedRendezvousRefreshCallback* refreshCallback, const char* expectedPrincipal,
    HostedRendezvousLinkFactory* links)
    : context_(std::move(context)),
      client_(std::move(client)),
      discovery_(std::move(discovery)),
      offerCallback_(offerCallback),
      callback_(callback),
      connTypes_(connTypes),
      refreshCallback_(refreshCallback),
      offerManager_(std::move(offerManager)),
      links_(links),
      expectedPrincipal_(expectedPrincipal),
      keepaliveMaxSecs_(hostedRendezvousKeepaliveMaxParam().getValue()),
      pollTimer_(this),
      primaryRetryTimer_(this),
      refreshTimer_(this),
      alive_(new bool(true)) {
  if (!links_) {
    ownLinks_.reset(makeHostedIoLinks(*this));
    links_ = ownLinks_.get();
  }
  uint8_t seed[8];
  crypto::RandomStream().readBytes(seed, sizeof seed);
  uint64_t id = 0;
  // Folds the eight random bytes into one number, first byte highest. Starting at a random id
  // rather than at zero makes ids of different listeners unlikely to meet.
  for (uint8_t b : seed) id = id << 8 | b;
  nextCorrelationId_ = id & kCorrelationMask;
  region_.reset(new HostedRegion(context_, client_));
  vlog.debug("Attempting Rendezvous as %s", context_->principalName().c_str());
  discovery_->find(kService, this);
  emptyOffers();
}

// The flag is cleared first: a method of this object that is still on the stack holds its own copy
// and learns from it that the members are gone.
HostedRendezvous::~HostedRendezvous() {
  *alive_ = false;
  discovery_->cancel(kService, this);
  // Nothing reset lets go of calls back here: a connector shuts its
  // connection down untold, and a dropped request is abandoned silently.
  reset();
}

// May be null; connected() then shuts down the finished connection instead of handing it over.
void HostedRendezvous::setAcceptor(io::IoAcceptor* acceptor) {
  acceptor_ = acceptor;
}

// The owner's answer to refreshRequested(). sendPoll() does nothing while a refresh is pending, so
// polling starts again from here. A call without a pending refresh has no effect.
void HostedRendezvous::refreshComplete() {
  if (!refreshPending_) return;
  refreshPending_ = false;
  schedulePoll();
}

// Starts afresh after a failure: old offers and pending connections are dropped, and the known
// address is polled again after ten seconds. Without an address the timer stays stopped.
void HostedRendezvous::resume() {
  reset();
  if (!rendezvousUri_.isNull()) pollTimer_.start(10000);
}

uint64_t HostedRendezvous::takeCorrelationId() {
  uint64_t id = nextCorrelationId_;
  // The mask keeps the ids in range, so the one after the highest is zero.
  nextCorrelationId_ = (id + 1) & kCorrelationMask;
  return id;
}

// ---- Discovery ----

void HostedRendezvous::discovered(const char*, const char* uri, const BedMap&) {
  vlog.info("Using Rendezvous service at %s", uri);
  if (!(rendezvousUri_ == uri)) rendezvousUri_ = plat::String(uri);
  // A new address also answers an outstanding wish to return to the primary server, and poll
  // lengths begin again at 30 seconds.
  usePrimary_ = false;
  pollTimeoutSecs_ = 30;
  // A poll still in flight went to the old address: the next one replaces it.
  schedulePoll();
}

// The kind of error decides between the two log levels; either way the listener stops through
// fail().
void HostedRendezvous::discoveryFailed(const char*, const HostedException& error) {
  if (error.kind() == HostedException::kDiscovery)
    vlog.debug("Rendezvous lookup failed: %s", error.text());
  else
    vlog.error("Rendezvous lookup failed: %s", error.text());
  fail(error);
}

// ---- Polling ----

bool HostedRendezvous::handleTimeout(plat::Timer* timer) {
  if (timer == &pollTimer_) {
    sendPoll();
  } else if (timer == &primaryRetryTimer_) {
    // Notes the wish and nothing more. sendPoll() acts on it once no offer is in flight, so a
    // viewer about to answer one is not cut off.
    usePrimary_ = true;
    vlog.info("Retrying Rendezvous with primary server");
    discovery_->rediscover(kService);
  } else if (timer == &refreshTimer_) {
    vlog.info("Refreshing Rendezvous state");
    // The data is moved to a local first, because the owner may destroy this object from inside
    // refreshRequested() while still reading it.
    plat::MBuf<unsigned char> data(std::move(refreshData_));
    refreshData_ = plat::MBuf<unsigned char>();
    if (refreshCallback_) refreshCallback_->refreshRequested(data);
  }
  return false;
}

// True from the moment an offer is prepared until its connector is claimed, expired or dropped;
// sending the offer does not end it.
bool HostedRendezvous::offerInFlight() const {
  return p2pOffers_.offer || !p2pOffers_.activeConnections.empty() || relayOffers_.offer ||
         !relayOffers_.activeConnections.empty();
}

// Builds the request from what is ready and starts it. It can be called at a bad moment: while an
// offer is being prepared or a refresh is pending it returns, and the end of that work schedules
// the poll again.
void HostedRendezvous::sendPoll() {
  if (p2pOffers_.preparing || relayOffers_.preparing || refreshPending_) return;
  if (usePrimary_ && !offerInFlight()) {
    // Asks discovery again instead of polling; discovered() schedules the next poll and clears
    // usePrimary_.
    discovery_->find(kService, this);
    emptyOffers();
    reportState(0);
    return;
  }
  if (rendezvousUri_.isNull()) return;
  BedMap body;
  if (offerManager_->isAvailable() && (connTypes_ & (kConnPeerToPeer | kConnUdpRelay)))
    body.set("rns/offer", takeOffer(p2pOffers_));
  if (connTypes_ & kConnTcpRelay) body.set("rns/data-relay-offer", takeOffer(relayOffers_));
  if (refreshCallback_) {
    plat::MBuf<unsigned char> data;
    refreshCallback_->getRefreshOfferData(data);
    plat::SharedPtr<BedMap> refresh(new BedMap);
    refresh->set("any/application-data", BedPtr(new BedOpaque(std::move(data))));
    body.set("rns/refresh-rendezvous-offer", refresh);
  }
  body.setInt("rns/poll-timeout-secs", pollTimeoutSecs_);

  HostedUri uri(rendezvousUri_, "peer");
  std::unique_ptr<HostedRequest> request;
  try {
    request.reset(new HostedRequest(*client_, uri.str(), this, *context_, true, "POST",
                                    encodeBed(body), bedContentType, HostedException::kRendezvous));
  } catch (const plat::Exception& e) {
    fail(HostedRendezvousException(e));
    return;
  }
  // The new request takes the place of one still running, which is destroyed here. That is safe
  // for the offers, as the new body already holds them.
  pollRequest_ = std::move(request);
  // The same length goes to the service in the body and to the local request, so both sides agree
  // on how long silence is normal.
  pollRequest_->setLongPollTimeout(pollMs(pollTimeoutSecs_));
  pollStarted_ = plat::TimerManager::monoNow();
  pollRequest_->start();
  // Set directly instead of through reportState(), so the owner hears of each started poll even
  // when the state was 1 before. The callback comes last because it may destroy the listener.
  state_ = 1;
  callback_->rendezvousStateChanged(this, 1);
}

// Moves a finished offer out of its slot so that it is sent once; its connector stays in
// activeConnections to wait for the viewer. With nothing ready the poll carries a partial offer,
// which for peer-to-peer includes an empty address list.
BedPtr HostedRendezvous::takeOffer(Offers& slot) {
  if (slot.offer) {
    BedPtr offer(slot.offer);
    slot.offer = plat::SharedPtr<BedMap>();
    return offer;
  }
  plat::SharedPtr<BedMap> placeholder(new BedMap);
  placeholder->setBool("rns/partial", true);
  if (&slot == &p2pOffers_) placeholder->set("rns/peer-addresses", BedPtr(new BedSeq));
  return placeholder;
}

int HostedRendezvous::elapsedMs() const {
  plat::Time elapsed = (plat::TimerManager::monoNow() - pollStarted_) / plat::kTimeUnitsPerMs;
  // Clamped because the difference in milliseconds can exceed an int after about 24.8 days.
  return elapsed > INT_MAX ? INT_MAX : int(elapsed);
}

void HostedRendezvous::requestComplete(HostedRequest*, const plat::MBuf<unsigned char>& body,
                                       const char* contentType) {
  int elapsed = elapsedMs();
  // A poll that lasted the shortened length shows that this length works. With the mark back at
  // -1, a later timeout may shorten the poll again.
  if (shortenedPollMs_ <= elapsed) shortenedPollMs_ = -1;
  // The body belongs to the request: keep it while the reply is read.
  std::unique_ptr<HostedRequest> done(std::move(pollRequest_));
  Alive alive = alive_;
  try {
    handleReply(body, contentType, elapsed);
  } catch (const BedException& e) {
    vlog.error("Illegal Rendezvous service data: %s", e.text());
    // After a throw the listener may already have been destroyed by a callback, and fail() would
    // then work on dead members.
    if (*alive) fail(HostedException(HostedException::kRendezvous, kCodeBed, e.text()));
  } catch (const HostedException& e) {
    if (*alive) fail(e);
  }
}

// Works in two passes: the loop checks and sorts the actions, and they are carried out after it.
// An unknown type at the end of the list therefore rejects the reply before an earlier action has
// had an effect.
void HostedRendezvous::handleReply(const plat::MBuf<unsigned char>& body, const char* contentType,
                                   int elapsed) {
  BedReader reader(body.length(), body.data());
  BedPtr top = decodeBed(reader, contentType, true);
  BedMap& reply = top->asMap();
  // Holds plain pointers into the decoded reply, so they are valid while "top" is alive, which is
  // until this method returns.
  Actions actions;
  plat::DString types;
  for (const BedPtr& element : reply.getSeqOrEmpty("rns/actions").value) {
    if (!element) throw BedBadType();
    BedMap& action = element->asMap();
    const char* type = action.get("/type").asString().value.c_str();
    if (!types.empty()) types.append(",");
    types.append(type);
    // Points at the place for a type that may come once. A second complete-offer action finds that
    // place taken and makes the reply invalid, while connect actions are collected in lists. A
    // refresh counts as unknown when no refresh callback was given.
    BedMap** single = nullptr;
    bool valid = true;
    if (isType(type, kPeerToPeerConnect)) {
      actions.peerToPeer.push_back(&action);
    } else if (isType(type, kDataRelayConnect)) {
      actions.dataRelay.push_back(&action);
    } else if (isType(type, kCompleteOffer)) {
      single = &actions.completeOffer;
    } else if (isType(type, kCompleteDataRelayOffer)) {
      single = &actions.completeDataRelayOffer;
    } else if (isType(type, kRefresh) && refreshCallback_) {
      single = &actions.refresh;
    } else {
      valid = false;
    }
    if (!valid || (single && *single)) {
      plat::String detail = plat::String::format("Invalid action '%s'", type);
      throw HostedException(HostedException::kRendezvous, kCodeGeneralError, detail);
    }
    if (single) *single = &action;
  }
  pollTimeoutSecs_ = uint32_t(reply.get("rns/poll-timeout-secs").asInt().value);
  vlog.debug("Rendezvous poll returned: %s=%d, %s=[%s]", "rns/poll-timeout-secs",
             int(pollTimeoutSecs_), "rns/actions", types.c_str());

  Alive alive = alive_;
  handlePeerToPeerActions(actions);
  if (!*alive) return;
  handleDataRelayActions(actions);
  if (!*alive) return;
  if (actions.refresh) {
    vlog.debug("Received RefreshRendezvousAction");
    if (const plat::MBuf<unsigned char>* data =
            optionalOpaque(*actions.refresh, "any/application-data"))
      refreshData_ = *data;
    refreshPending_ = true;
    // The owner is called from the timer, not from within this reply. Until it answers with
    // refreshComplete(), the poll scheduled at the end of this method does nothing.
    refreshTimer_.start(0);
  }
  callback_->rendezvousPolled();
  if (!*alive) return;
  // A poll that came within ten seconds of its limit, or passed it, lets the next one be longer.
  // With 30 seconds the limit is 20000 ms, so a poll of 25000 ms leads to 35 seconds. The sum is
  // capped at keepaliveMaxSecs_: 238 becomes 240, not 243, when that is the cap.
  int limit = pollTimeoutSecs_ >= kForeverSecs ? INT_MAX - 10000 : pollMs(pollTimeoutSecs_) - 10000;
  if (limit <= elapsed)
    pollTimeoutSecs_ = std::min(pollTimeoutSecs_ + 5, uint32_t(keepaliveMaxSecs_));
  schedulePoll();
}

// Chooses between four ways on: a shorter poll, another server, a new lookup, or giving up through
// fail(). An error without an HTTP status counts as -1.
void HostedRendezvous::requestFailed(HostedRequest*, const plat::Exception& exception) {
  int elapsed = elapsedMs();
  std::unique_ptr<HostedRequest> done(std::move(pollRequest_));
  // The connections offered so far are dropped in each of the four cases. Viewers already in
  // pending_ stay, unless the case ends in fail().
  emptyOffers();
  auto* httpError = dynamic_cast<const http::HttpError*>(&exception);
  int status = httpError ? httpError->status : -1;
  HostedRendezvousException error(exception);
  // A long poll that ran its full time without an HTTP answer suggests that the path does not hold
  // a connection that long, so the server is not blamed. The last condition prevents shortening
  // twice in a row: until a poll lasts the shortened length, a further timeout leads to another
  // server.
  if (status == -1 && pollTimeoutSecs_ >= 41 && elapsed >= pollMs(pollTimeoutSecs_) &&
      shortenedPollMs_ <= 0) {
    shortenPoll();
    vlog.info("Retrying with shorter poll; request timed out: %s", error.text());
    schedulePoll();
  } else if (status < 0 || status == 500 || status == 503) {
    switchServer(error);
  } else if (status == 410) {
    // HTTP 410 means the address is gone for good. With a null address sendPoll() returns without
    // sending until discovered() brings a new one.
    rendezvousUri_ = plat::String();
    vlog.info("Rendezvous service has moved, restarting Discovery");
    restartDiscovery();
  } else {
    fail(error);
  }
}

// Takes a quarter off the poll: 240 seconds become 180. The product is formed in 64 bits so that a
// very large timeout does not wrap.
void HostedRendezvous::shortenPoll() {
  pollTimeoutSecs_ = uint32_t((uint64_t(pollTimeoutSecs_) * 3) / 4);
  shortenedPollMs_ = pollMs(pollTimeoutSecs_);
  if (lastShortenedPollMs_ > 0 &&
      std::abs(int64_t(shortenedPollMs_) - int64_t(lastShortenedPollMs_)) <= 10000)
    keepaliveMaxSecs_ = std::min(keepaliveMaxSecs_, shortenedPollMs_ / 1000);
  lastShortenedPollMs_ = shortenedPollMs_;
}

void HostedRendezvous::switchServer(const HostedException& error) {
  vlog.info("Retrying Rendezvous with secondary server; network error: %s", error.text());
  // The delay is in milliseconds and says when to try the primary server again; with no address
  // there is nothing to put on the list and the retry is immediate.
  int delay = rendezvousUri_.isNull() ? 0 : discovery_->blacklistUri(rendezvousUri_);
  rendezvousUri_ = plat::String();
  Alive alive = alive_;
  restartDiscovery();
  if (!*alive) return;
  plat::Time delayUnits = plat::Time(delay) * plat::kTimeUnitsPerMs;
  // The earlier retry wins: with 60 seconds left a delay of 30 restarts the timer, with 20 seconds
  // left it runs on.
  if (!primaryRetryTimer_.isArmed() || primaryRetryTimer_.getRemaining() > delayUnits)
    primaryRetryTimer_.start(delay);
}

// Reporting comes last because the owner may destroy the listener from it. A caller that carries
// on afterwards has to check alive_, as switchServer() does.
void HostedRendezvous::restartDiscovery() {
  discovery_->rediscover(kService);
  discovery_->find(kService, this);
  emptyOffers();
  reportState(0);
}

// Keeps repeats from the owner. The state is stored before the call, so a callback that leads back
// here sees the new one.
void HostedRendezvous::reportState(int state) {
  if (state_ == state) return;
  state_ = state;
  callback_->rendezvousStateChanged(this, state);
}

// Several requests for a poll merge into one, and a delay already running, such as the ten seconds
// of resume(), is kept. Going through the timer also means that sendPoll() does not run inside the
// caller.
void HostedRendezvous::schedulePoll() {
  if (!pollTimer_.isArmed()) pollTimer_.start(0);
}

// Ends polling until the owner calls resume(). The back-off limit is passed on so that the owner
// can choose when. The callback is the last step, as the owner may destroy the listener in it.
void HostedRendezvous::fail(const HostedException& error) {
  int maxBackoff = discovery_->maxBackoffSecs();
  discovery_->cancel(kService, this);
  reset();
  state_ = 3;
  callback_->rendezvousFailed(this, error, maxBackoff);
}

// Drops the poll, the offers, the pending connections and the timers, shared by fail(), resume()
// and the destructor. The address and the lookup are left alone: resume() needs the first, and the
// callers that want the second ended cancel it themselves.
void HostedRendezvous::reset() {
  refreshData_ = plat::MBuf<unsigned char>();
  pollRequest_.reset();
  emptyOffers();
  std::vector<ConnectorPtr> dropped;
  // Swapped out first, so that pending_ is already empty when the connectors are destroyed.
  dropped.swap(pending_);
  dropped.clear();
  pollTimer_.stop();
  primaryRetryTimer_.stop();
  refreshTimer_.stop();
  refreshPending_ = false;
  pollTimeoutSecs_ = 30;
}

void HostedRendezvous::emptyOffers() {
  p2pOffers_.clear();
  relayOffers_.clear();
}

// ---- Actions ----

HostedRendezvous::ConnectorPtr HostedRendezvous::makeConnector(uint32_t types, uint32_t allowed,
                                                               int64_t completeCorrelationId,
                                                               int64_t bandwidth) {
  return ConnectorPtr(new Connector(this, types, allowed, completeCorrelationId, bandwidth));
}

// Serves both kinds of connect action; the slot tells them apart. Returns false when the listener
// was destroyed on the way, and the caller must then return without touching a member.
bool HostedRendezvous::handleConnectActions(const std::vector<BedMap*>& list, Offers& slot,
                                            const char* kind) {
  Alive alive = alive_;
  for (BedMap* action : list) {
    plat::String from;
    ConnectorPtr connector;
    const bool dataRelay = &slot == &relayOffers_;
    // A viewer's action without a principal text or with a bad correlation
    // id fails that viewer alone; its offer expires.
    try {
      from = plat::String(action->get("rns/from-principal-name").asString().value);
      vlog.debug("Received %sConnectAction from %s", kind, from.c_str());
      // A relay request after failed checks needs no data-relay offer of its own.
      if (!(dataRelay && switchPendingToDataRelay(*action, from)))
        connector = takeOfferedConnector(slot, *action, kind);
    } catch (const plat::Exception& e) {
      char text[plat::Exception::kDisplaySize];
      e.display(text, sizeof text);
      vlog.error("Connection attempt from %s failed: %s",
                 from.isNull() ? "(unknown)" : from.c_str(), text);
      continue;
    }
    if (connector) acceptConnection(connector, *action, from, dataRelay);
    // The owner may have destroyed this listener from rendezvousConnecting
    // or from a failed connection's report.
    if (!*alive) return false;
  }
  // Connectors that found no action in this reply may still get one in a later reply, so they stay
  // until their time is up.
  expireOfferedConnectors(slot, kind);
  slot.offer = plat::SharedPtr<BedMap>();
  return true;
}

void HostedRendezvous::offerConnector(Offers& slot, const ConnectorPtr& connector,
                                      int64_t completeCorrelationId, const char* regionName) {
  // The connector has to be last in the list and the offer stored before startOffer(), because the
  // completion methods assert both.
  slot.activeConnections.push_back(connector);
  plat::SharedPtr<BedMap> offer(new BedMap);
  offer->setBool("rns/partial", false);
  offer->setInt("rns/correlation-id", int64_t(connector->correlationId()));
  offer->setInt("rns/complete-correlation-id", completeCorrelationId);
  if (regionName) offer->setString("rns/region-name", regionName);
  slot.offer = offer;
  // Holds back sendPoll() until the connector completes its offer or fails.
  slot.preparing = true;
  Alive alive = alive_;
  reportState(2);
  if (*alive) connector->startOffer();
}

// Viewers answering earlier offers are served first, then a new offer is started if the service
// asked for one. A request that these connection types cannot meet is thrown to requestComplete(),
// which ends polling through fail().
void HostedRendezvous::handlePeerToPeerActions(const Actions& actions) {
  if (!handleConnectActions(actions.peerToPeer, p2pOffers_, "PeerToPeer")) return;
  if (!actions.completeOffer) return;
  vlog.debug("Received CompleteOfferAction");
  if (!offerManager_->isAvailable() || !(connTypes_ & (kConnPeerToPeer | kConnUdpRelay)))
    throw HostedException(HostedException::kRendezvous, kCodeGeneralError,
                          "Asked to complete unsupported offer");
  int64_t n = actions.completeOffer->get("rns/complete-correlation-id").asInt().value;
  auto turn = actions.completeOffer->find("rns/turn-offer");
  ConnectorPtr connector;
  // With a relay offer and UDP relay enabled the connector may use the relay; a missing bandwidth
  // is passed as -1. Otherwise it is limited to peer-to-peer. If UDP relay is the sole UDP type
  // and no relay was offered, no connection could result, so the action is logged and polling goes
  // on.
  if (turn != actions.completeOffer->end() && turn->value && (connTypes_ & kConnUdpRelay)) {
    BedMap& turnOffer = turn->value->asMap();
    auto bandwidth = turnOffer.find("stn/transfer-bandwidth");
    int64_t bw =
        bandwidth != turnOffer.end() && bandwidth->value ? bandwidth->value->asInt().value : -1;
    connector = makeConnector(connTypes_, connTypes_ | kConnPeerToPeer, n, bw);
  } else if (connTypes_ & kConnPeerToPeer) {
    connector = makeConnector(kConnPeerToPeer, connTypes_, n, -1);
  } else {
    vlog.error("Ignoring CompleteOfferAction, no mutual connection types");
    return;
  }
  offerConnector(p2pOffers_, connector, n, nullptr);
}

void HostedRendezvous::handleDataRelayActions(const Actions& actions) {
  if (!handleConnectActions(actions.dataRelay, relayOffers_, "DataRelay")) return;
  if (!actions.completeDataRelayOffer) return;
  vlog.debug("Received CompleteDataRelayOfferAction");
  int64_t n = actions.completeDataRelayOffer->get("rns/complete-correlation-id").asInt().value;
  // The region found by HostedRegion travels in the data-relay offer; peer-to-peer offers pass
  // null and leave the entry out.
  offerConnector(relayOffers_, makeConnector(kConnTcpRelay, kConnTcpRelay, n, -1), n,
                 region_->region());
}

void HostedRendezvous::acceptConnection(const ConnectorPtr& connector, BedMap& action,
                                        const char* from, bool dataRelay) {
  std::unique_ptr<PeerUserData> user = PeerUserData::fromAction(action);
  // Everything below concerns this viewer alone: what goes wrong fails its
  // connection and the listener polls on.
  Connector* failing = connector.get();
  try {
    // A viewer under another name than the expected one is refused through the catch below, as a
    // failure of this connection alone.
    if (!expectedPrincipal_.isNull() && !(expectedPrincipal_ == from))
      throw HostedRendezvousException(kCodeRdvInvalidPrincipal);
    const plat::MBuf<unsigned char>* appData = nullptr;
    if (dataRelay) {
      appData = optionalOpaque(action, "any/application-data");
      auto channel = action.find("rly/channel-end-address");
      if (channel == action.end() || !channel->value)
        throw BedException("BED key '%s' not found", "rly/channel-end-address");
      // Called for its type check; the result is not needed. It comes before the connector takes a
      // place in pending_.
      channel->value->asMap();
      // At the limit the viewer is dropped without a callback: the connector goes when
      // handleConnectActions() lets go of its reference.
      if (int(pending_.size()) >= kMaxPending) {
        vlog.info("Dropping incoming connection (%u already pending)", unsigned(kMaxPending));
        return;
      }
      pending_.push_back(connector);
      connector->acceptDataRelay(from, std::move(user), appData, channel->value);
    } else {
      if (int(pending_.size()) >= kMaxPending) {
        vlog.info("Dropping incoming connection (%u already pending)", unsigned(kMaxPending));
        return;
      }
      auto offer = action.find("rns/offer");
      if (offer == action.end() || !offer->value)
        throw BedException("BED key '%s' not found", "rns/offer");
      offer->value->asMap();
      // Listed before it starts, so that a failure reported during the call finds it in pending_.
      pending_.push_back(connector);
      connector->acceptPeerToPeer(from, std::move(user), offer->value);
    }
  } catch (const plat::Exception& e) {
    char text[plat::Exception::kDisplaySize];
    e.display(text, sizeof text);
    vlog.error("Connection attempt from %s failed: %s", from, text);
    // Has no effect when the error came before the connector was listed.
    removePending(failing);
    return;
  }
  callback_->rendezvousConnecting(this);
}

// Handles a viewer that falls back to the relay after its direct connection did not work. The
// secret hash in its application data leads to the connection already pending. True means the
// action is dealt with, also when it failed or matched nothing; false passes it on as an ordinary
// relay request.
bool HostedRendezvous::switchPendingToDataRelay(BedMap& action, const char* from) {
  Connector* existing = nullptr;
  try {
    // Not refused here: the action takes the ordinary way, where acceptConnection() reports the
    // wrong principal.
    if (!expectedPrincipal_.isNull() && !(expectedPrincipal_ == from)) return false;
    const plat::MBuf<unsigned char>* appData = optionalOpaque(action, "any/application-data");
    if (!appData) return false;
    BedReader reader(appData->length(), appData->data());
    BedPtr decoded = decodeBed(reader, nullptr, true);
    const plat::MBuf<unsigned char>* hash =
        optionalOpaque(decoded->asMap(), "any/peer-to-peer-secret-hash");
    if (!hash) return false;
    auto channel = action.find("rly/channel-end-address");
    if (channel == action.end() || !channel->value)
      throw BedException("BED key '%s' not found", "rly/channel-end-address");
    channel->value->asMap();
    existing = findPendingBySecret(from, rdr::Bytes{hash->length(), hash->data()});
    if (!existing) {
      vlog.debug("Discarding DataRelayConnectAction (no matching connection)");
      return true;
    }
    existing->switchToDataRelay(channel->value);
  } catch (const plat::Exception& e) {
    char text[plat::Exception::kDisplaySize];
    e.display(text, sizeof text);
    vlog.error("Connection attempt from %s failed: %s", from, text);
    // Set once a match was found, so an error while switching removes that connection, and an
    // error in the data before it leaves pending_ as it was.
    if (existing) removePending(existing);
  }
  return true;
}

// Claims the connector whose id the viewer sent back. It leaves the list, so a second action with
// the same id finds nothing. An empty result means the action is ignored, which is logged but is
// no error.
HostedRendezvous::ConnectorPtr HostedRendezvous::takeOfferedConnector(Offers& slot, BedMap& action,
                                                                      const char* kind) {
  if (slot.activeConnections.empty()) {
    vlog.info("Ignoring %sConnectAction with no pending offer", kind);
    return ConnectorPtr();
  }
  auto id = action.find("rns/correlation-id");
  if (id == action.end() || !id->value) {
    vlog.info("Ignoring %sConnectAction with no correlation-id", kind);
    return ConnectorPtr();
  }
  uint64_t wanted = uint64_t(id->value->asInt().value);
  for (auto it = slot.activeConnections.begin(); it != slot.activeConnections.end(); ++it) {
    if ((*it)->correlationId() != wanted) continue;
    ConnectorPtr found = *it;
    slot.activeConnections.erase(it);
    return found;
  }
  vlog.info("Ignoring %sConnectAction with no matching correlation-id", kind);
  return ConnectorPtr();
}

void HostedRendezvous::expireOfferedConnectors(Offers& slot, const char* kind) {
  plat::Time now = plat::TimerManager::monoNow();
  // New connectors are added at the back, so the oldest stands in front and the loop can stop at
  // the first one whose time is not up.
  while (!slot.activeConnections.empty() && slot.activeConnections.front()->expiry() < now) {
    vlog.info("Dropping pending connection (%sConnectAction did not arrive)", kind);
    // The extra reference delays the destructor until the list has been changed.
    ConnectorPtr dropped = slot.activeConnections.front();
    slot.activeConnections.erase(slot.activeConnections.begin());
  }
}

HostedRendezvous::Connector* HostedRendezvous::findPendingBySecret(const char* principal,
                                                                   rdr::Bytes hash) {
  for (const ConnectorPtr& c : pending_) {
    HostedRendezvousLink* link = c->link();
    if (!link || plat::strCompare(link->peerPrincipal(), principal) != 0) continue;
    plat::MBuf<unsigned char> own = link->peerSecretHash();
    // An empty hash matches nothing, so a link without a secret cannot be found by sending none.
    // The comparison takes the same time wherever the bytes differ, which keeps its duration from
    // telling how much of a guess was right.
    if (own.length() == hash.length && own.length() > 0 &&
        plat::constantTimeEqual(own.data(), hash.data, size_t(hash.length)))
      return c.get();
  }
  return nullptr;
}

// ---- Offer completion and pending connections ----

void HostedRendezvous::completePeerToPeerOffer(Connector* c,
                                               const plat::SharedPtr<BedSeq>& addresses,
                                               const plat::MBuf<unsigned char>& secret,
                                               const plat::MBuf<unsigned char>* appData) {
  std::vector<ConnectorPtr>& active = p2pOffers_.activeConnections;
  // The slot holds one offer, and it belongs to the connector added last; another one completing
  // would write its addresses into the wrong offer.
  PLAT_ASSERT(!active.empty() && c == active.back().get() && p2pOffers_.offer);
  p2pOffers_.offer->set("rns/peer-addresses", addresses);
  p2pOffers_.offer->set("rns/shared-secret",
                        BedPtr(new BedOpaque(secret.data(), secret.length(), true)));
  if (appData)
    p2pOffers_.offer->set("any/application-data",
                          BedPtr(new BedOpaque(appData->data(), appData->length(), true)));
  // Cleared before the poll is scheduled, since sendPoll() refuses to run while it is set.
  p2pOffers_.preparing = false;
  schedulePoll();
}

// The relay counterpart of completePeerToPeerOffer(): there are no addresses or secret to add, and
// application data, when present, also marks the offer as transient.
void HostedRendezvous::completeDataRelayOffer(Connector* c,
                                              const plat::MBuf<unsigned char>* appData) {
  std::vector<ConnectorPtr>& active = relayOffers_.activeConnections;
  PLAT_ASSERT(!active.empty() && c == active.back().get() && relayOffers_.offer);
  if (appData) {
    relayOffers_.offer->set("any/application-data",
                            BedPtr(new BedOpaque(appData->data(), appData->length(), true)));
    relayOffers_.offer->setBool("rns/transient", true);
  }
  relayOffers_.preparing = false;
  schedulePoll();
}

void HostedRendezvous::removePending(Connector* connector) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->get() != connector) continue;
    // Keeps the connector alive until it is off the list; its destructor may run at the return. A
    // connector that is not listed is passed over.
    ConnectorPtr dropped = *it;
    pending_.erase(it);
    return;
  }
}

void HostedRendezvous::connected(io::IoConnector* ioConnector, io::Io* io) {
  auto* connector = static_cast<Connector*>(ioConnector);
  // This may release the last reference, so the connector is not used below this line.
  removePending(connector);
  if (!acceptor_) {
    io->shutdown(false, true);
    return;
  }
  try {
    // An acceptor that throws costs this one connection; the listener keeps polling.
    acceptor_->ioAccept(io);
  } catch (const plat::Exception& e) {
    vlog.error("Brokered connection refused: %s", e.text());
    io->shutdown(false, false);
  }
}

void HostedRendezvous::connectFailed(io::IoConnector* ioConnector, const plat::Exception&) {
  connectorFailed(static_cast<Connector*>(ioConnector));
}

// Finds the connector wherever it is: waiting in an offer slot or already in pending_.
void HostedRendezvous::connectorFailed(Connector* connector) {
  // Held until the lists are consistent again.
  ConnectorPtr keep;
  for (Offers* slot : {&p2pOffers_, &relayOffers_}) {
    std::vector<ConnectorPtr>& active = slot->activeConnections;
    // The newest connector owns the slot's offer, so both go together. Clearing the flag matters:
    // sendPoll() would otherwise wait for a completion that no longer comes.
    if (!active.empty() && active.back().get() == connector) {
      slot->preparing = false;
      slot->offer = plat::SharedPtr<BedMap>();
    }
    for (auto it = active.begin(); it != active.end(); ++it) {
      if (it->get() != connector) continue;
      keep = *it;
      active.erase(it);
      break;
    }
  }
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->get() != connector) continue;
    keep = *it;
    pending_.erase(it);
    break;
  }
  // Polling may have been held back for this connector's offer, so it is set going again.
  schedulePoll();
}

}  // namespace hosted
