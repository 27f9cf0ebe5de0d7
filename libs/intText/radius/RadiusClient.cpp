/*
 * Sends an access request to RADIUS servers in turn until one returns an answer that passes the
 * checks, driven by timer, resolver and socket events. start() builds the request and arms the
 * timer; step() then resends, moves to the next address or has nextServer() resolve another
 * server, and reports a time-out when none is left. dgramReadable() hands a valid answer to
 * accepted(), which stops the search and calls back with a result or a challenge. After a
 * challenge start() may be called again, and that request goes only to the address that answered.
 */
#include "libs/intText/radius/RadiusClient.h"

#include <sys/socket.h>

#include <algorithm>
#include <climits>

#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/io/IpResolverMgr.h"
#include "kqcore/base/io/UdpDgram.h"
#include "kqcore/base/kqutil/TestFeatures.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/PseudoRandomStream.h"
#include "libs/intText/radius/RadiusPacket.h"

namespace intText {

namespace {

plat::LogSrc vlog("RadiusClient");

// Computed in long long so that large settings cannot overflow: 5 gives 5000, while 3000000 would
// give 3000000000 and is capped at INT_MAX. Negative values become 0.
int secondsToMs(long long secs) {
  long long ms = secs * 1000;
  if (ms < 0) ms = 0;
  return ms > INT_MAX ? INT_MAX : int(ms);
}

const char* protocolName(int protocol) {
  return protocol == radius::kProtocolPap ? "PAP" : "CHAP";
}

// Creates the function's static parameter at start-up, so that it exists before the first client
// uses it.
[[maybe_unused]] plat::IntParameter& testDelayAtStartUp = RadiusClient::testDelayParam();

}  // namespace

RadiusLastServer::RadiusLastServer(Clock clock) : clock_(clock ? clock : &plat::getMonoTime) {}

// Expiry is checked only when somebody asks; an entry that is too old is dropped at that moment.
const char* RadiusLastServer::get() {
  if (server_.isNull()) return nullptr;
  if (clock_() - time_ >= kValidity) server_.reset();
  return server_;
}

void RadiusLastServer::record(const char* server) {
  // A server that is still on record keeps its first time, so repeated answers do not extend the
  // validity.
  if (get() && server_ == server) return;
  server_ = plat::String(server);
  time_ = clock_();
}

plat::IntParameter& RadiusClient::testDelayParam() {
  static plat::IntParameter p("_RadiusTestDelay", "", 0, true, nullptr, 0, INT_MAX);
  return p;
}

// Servers are stored in reverse because they are taken from the back. The packets per server are
// limited to one for each second of the time-out, but never fewer than 1: a time-out of 5 with 10
// packets gives 5.
RadiusClient::RadiusClient(RadiusLastServer* lastServer, RadiusClientCallback* callback,
                           const std::vector<plat::String>& servers, int protocol,
                           const char* nasId, const plat::MBuf<unsigned char>& secret,
                           const io::IpInfo* bindAddress, int timeoutSecs, int requestPackets,
                           int intervalSecs)
    : lastServer_(lastServer),
      callback_(callback),
      protocol_(protocol),
      nasId_(nasId),
      servers_(servers.rbegin(), servers.rend()),
      timeoutSecs_(timeoutSecs),
      packetsPerServer_(std::max(1, std::min(timeoutSecs, requestPackets))),
      intervalSecs_(intervalSecs),
      timer_(this) {
  secret_.assign(secret);
  if (bindAddress) bindAddress_ = std::make_unique<io::IpInfo>(*bindAddress);
  const char* last = lastServer_ ? lastServer_->get() : nullptr;
  if (last) {
    // Moves the server that answered last to the back, where it is tried first: A, B, C are held
    // as C, B, A, and with B on record become C, A, B.
    auto it = std::find_if(servers_.begin(), servers_.end(),
                           [last](const plat::String& s) { return s == last; });
    if (it != servers_.end()) {
      plat::String entry = std::move(*it);
      servers_.erase(it);
      servers_.push_back(std::move(entry));
    }
  }
  rdr::PseudoRandomStream ids(42, false);
  // Only the first identifier is drawn here; buildRequest() counts on from it.
  nextId_ = ids.readU8();
}

RadiusClient::~RadiusClient() {
  // A lookup still under way would otherwise report to a destroyed object.
  if (resolver_) resolver_->cancel(this);
  deleteDelayTimers();
  endRefusedBurst();
}

void RadiusClient::endRefusedBurst() {
  uint64_t n = refused_.end();
  // A single refusal already has its own log line, so the total is worth a line only from two.
  if (n > 1)
    vlog.error("Refused %llu answers in all without a valid Message-Authenticator",
               static_cast<unsigned long long>(n));
}

void RadiusClient::start(const char* userName, const char* password) {
  // One request at a time; accepted() clears the flag before it reports a challenge, which is what
  // allows the next start.
  PLAT_ASSERT(!running_);
  userName_.assign(userName);
  password_.assign(password);
  buildRequest();
  timer_.start(0);
  running_ = true;
}

void RadiusClient::buildRequest() {
  RadiusRequestFields f;
  f.identifier = nextId_++;
  f.protocol = protocol_;
  f.nasId = nasId_;
  f.nasAddress = bindAddress_.get();
  f.state = &challengeState_;
  f.userName = userName_;
  f.password = password_;
  buildAccessRequest(f, secret_, request_);
  // Answers count only from addresses this request was sent to, so those of the previous request
  // are forgotten.
  requestPeers_.clear();
}

void RadiusClient::armAfterSend() {
  // With a time-out of 5, an interval of 1 and 3 packets per address, the first two packets are
  // each given 1 second and the last one max(1, 5 - 3) = 2.
  if (resendsLeft_ > 0)
    timer_.start(secondsToMs(intervalSecs_));
  else
    // At least one interval: with a time-out no longer than the packets the
    // last one would get no time at all to be answered.
    timer_.start(
        secondsToMs(std::max(intervalSecs_, std::max(0, timeoutSecs_ - packetsPerAddress_))));
}

bool RadiusClient::handleTimeout(plat::Timer* timer) {
  if (timer != &timer_) {
    auto it =
        std::find_if(delayTimers_.begin(), delayTimers_.end(),
                     [timer](const std::unique_ptr<Delayed>& d) { return &d->timer == timer; });
    if (it == delayTimers_.end()) return false;
    // Taken out of the list first, because sendFailed() clears that list and would destroy the
    // entry whose timer is being handled.
    std::unique_ptr<Delayed> d = std::move(*it);
    delayTimers_.erase(it);
    try {
      transmit(d->packet, d->dest);
    } catch (plat::Exception& e) {
      sendFailed(e);
    }
    return false;
  }
  try {
    step();
  } catch (plat::Exception& e) {
    sendFailed(e);
  }
  return false;
}

void RadiusClient::step() {
  if (resendsLeft_ > 0) {
    vlog.debug("Resending request to %s (%s)...", currentAddress_->endpointText(),
               currentServer_.c_str());
    resendsLeft_--;
    send();
    armAfterSend();
    return;
  }
  if (currentAddress_ && !currentServer_.isNull()) {
    vlog.debug("Timed out waiting for response from %s (%s)", currentAddress_->endpointText(),
               currentServer_.c_str());
    currentAddress_.reset();
  }
  if (!addresses_.empty()) {
    currentAddress_ = std::make_unique<io::IpInfo>(std::move(addresses_.back()));
    addresses_.pop_back();
    vlog.debug("Sending AccessRequest to %s (%s) using %s...", currentAddress_->endpointText(),
               currentServer_.c_str(), protocolName(protocol_));
    // The packet sent next is the first of the address's share, so a share of 3 leaves 2 resends.
    resendsLeft_ = packetsPerAddress_ - 1;
    send();
    armAfterSend();
    return;
  }
  if (servers_.empty()) {
    // The state is settled before the callback, which comes last.
    running_ = false;
    endRefusedBurst();
    callback_->radiusFailed(plat::TimedOut("RADIUS request(s) timed out"));
    return;
  }
  nextServer();
}

void RadiusClient::nextServer() {
  currentServer_ = std::move(servers_.back());
  servers_.pop_back();
  // Each server gets a request with a new identifier, and clearing the peers means that a late
  // answer from the server just given up is dropped.
  buildRequest();
  plat::String host;
  int port = kDefaultPort;
  io::parseEndpoint(currentServer_, host, &port, kDefaultPort, 0);
  plat::String bare = io::unbracketHost(host);
  io::IpResolver* resolver = io::IpResolverMgr::getResolver();
  // Set before resolve(), so that an answer given within that call can clear it again.
  resolver_ = resolver;
  resolver->resolve(this, bare, port, bindAddress_ ? bindAddress_->family() : 0);
}

void RadiusClient::resolved(io::IpResolver*, const std::vector<io::IpInfo>& addresses) {
  resolver_ = nullptr;
  addresses_ = addresses;
  // The server's packets are shared among its addresses, rounded up: 5 packets for 2 addresses
  // give 3 each. With no address at all the next step moves on to another server.
  if (!addresses_.empty())
    packetsPerAddress_ = (packetsPerServer_ + int(addresses_.size()) - 1) / int(addresses_.size());
  timer_.start(0);
}

void RadiusClient::resolveFailed(io::IpResolver*, const plat::Exception& e) {
  resolver_ = nullptr;
  sendFailed(e);
}

void RadiusClient::resolverDestroyed(io::IpResolver* resolver) {
  // Keeps the destructor from cancelling a lookup on a resolver that is gone.
  if (resolver_ == resolver) resolver_ = nullptr;
}

void RadiusClient::send() {
  const io::IpInfo& dest = *currentAddress_;
  if (kqutil::testFeaturesEnabled() && testDelayParam() > 0) {
    auto d = std::make_unique<Delayed>(this);
    // Packet and destination are copied, as request_ and currentAddress_ may have changed when the
    // delay ends.
    d->packet.assign(request_);
    d->dest = dest;
    d->timer.start(secondsToMs(testDelayParam()));
    delayTimers_.push_back(std::move(d));
    return;
  }
  transmit(request_, dest);
}

void RadiusClient::transmit(const plat::MBuf<unsigned char>& packet, const io::IpInfo& dest) {
  // A bound socket is kept for all destinations; an unbound one is replaced when the address
  // family changes.
  bool reuse = socket_ && (bindAddress_ || socket_->localAddress().family() == dest.family());
  if (!reuse) {
    socket_.reset();
    std::unique_ptr<io::UdpDgram> s;
    if (bindAddress_)
      s = std::make_unique<io::UdpDgram>(*bindAddress_);
    else
      s = std::make_unique<io::UdpDgram>(dest.family(), 0);
    s->raiseMaxRecvSize(radius::kMaxPacketSize);
    s->setHandler(this);
    // Stored only when fully set up, so an exception on the way leaves no half-prepared socket
    // behind.
    socket_ = std::move(s);
  }
  rdr::Bytes b{packet.length(), packet.data()};
  socket_->sendTo(1, &b, dest, nullptr);
  if (std::find(requestPeers_.begin(), requestPeers_.end(), dest) == requestPeers_.end())
    requestPeers_.push_back(dest);
}

void RadiusClient::sendFailed(const plat::Exception& e) {
  char text[plat::Exception::kDisplaySize];
  e.display(text, sizeof text);
  vlog.info("Failed to send to %s: %s", currentServer_.c_str(), text);
  currentAddress_.reset();
  currentServer_.reset();
  // A failure gives up the whole server, including addresses not yet tried.
  addresses_.clear();
  resendsLeft_ = 0;
  deleteDelayTimers();
  if (servers_.empty()) {
    running_ = false;
    timer_.stop();
    endRefusedBurst();
    // With no server left the last failure itself is reported, not a time-out.
    callback_->radiusFailed(e);
    return;
  }
  timer_.start(0);
}

void RadiusClient::deleteDelayTimers() {
  delayTimers_.clear();
}

bool RadiusClient::fromRequestPeer(const io::IpInfo& source) const {
  return std::find(requestPeers_.begin(), requestPeers_.end(), source) != requestPeers_.end();
}

void RadiusClient::dgramReadable(io::Dgram*) {
  while (socket_) {
    io::IpInfo source;
    std::optional<rdr::Bytes> got = socket_->recvFrom(&source, nullptr);
    if (!got) return;
    // Datagrams that arrive while no request is running, or from an address not asked, are read
    // and discarded so that they do not stay queued.
    if (!running_ || !fromRequestPeer(source)) continue;
    RadiusAnswer answer;
    const char* refusal = "";
    if (!checkRadiusAnswer(got->data, got->length, request_, secret_, &answer, &refusal)) {
      // Signed with the secret, yet open to forgery: the server needs
      // setting up to sign its answers.
      // A flood of forged ones must not bury the rest of the log: one line
      // a burst, the count when the exchange ends.
      if (refusal == radius::kNoMessageAuthenticator ||
          refusal == radius::kBadMessageAuthenticator) {
        if (refused_.add())
          vlog.error("Refused an answer from %s with %s", source.endpointText(), refusal);
      } else
        vlog.debug("Dropped an answer from %s: %s", source.endpointText(), refusal);
      continue;
    }
    accepted(answer, source);
    return;
  }
}

void RadiusClient::accepted(RadiusAnswer& answer, const io::IpInfo& source) {
  if (lastServer_) lastServer_->record(currentServer_);
  timer_.stop();
  running_ = false;
  endRefusedBurst();
  // What follows (the answer to a challenge) goes to the address that
  // answered alone.
  addresses_.clear();
  // With this one address and no servers left, a silent server leads straight to the time-out and
  // not to another server, which would not know the challenge.
  addresses_.push_back(source);
  currentAddress_.reset();
  resendsLeft_ = 0;
  deleteDelayTimers();
  servers_.clear();
  const char* message = answer.replyMessage;
  if (answer.code == radius::kAccessChallenge) {
    vlog.debug("Received AccessChallenge");
    // Sent back with the next request, which is how the server links the answer to its challenge.
    // The socket stays open for it.
    challengeState_.assign(answer.state);
    callback_->radiusChallenge(message);
    return;
  }
  socket_.reset();
  if (answer.code == radius::kAccessReject) {
    vlog.debug("Received AccessReject");
    callback_->radiusResult(false, message);
    return;
  }
  vlog.debug("Received AccessAccept");
  callback_->radiusResult(true, nullptr);
}

}  // namespace intText
