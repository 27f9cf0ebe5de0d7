/*
 * Runs one Attempt per callback, all fed from one cached server address and set of credentials.
 * getCandidates starts the attempt, finishes it at once while the service is down, or leaves it
 * waiting for Discovery or a name look-up, whose answer starts the waiting ones. An attempt ends
 * through finish(), which only arms a timer; that timer calls report(), which removes the attempt,
 * binds the host sockets and calls the requester. Faulty details go through clearDetails() and
 * finishAll(), while a failed exchange calls markDown(). finish() and start() erase nothing, so
 * loops over attempts_ may call them.
 */
#include "libs/hosted/native/HostedStun.h"

#include <climits>
#include <cstring>

#include "kqcore/base/crypto/RandomStream.h"
#include "kqcore/base/http/UserAgent.h"
#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/io/HostAddresses.h"
#include "kqcore/base/io/IpResolverMgr.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/hosted/Bed.h"
#include "libs/hosted/HostedException.h"

namespace hosted {

namespace {

plat::LogSrc& stunLog() {
  static plat::LogSrc log("HostedStun");
  return log;
}

// Calling the accessors while this unit's statics are initialised constructs the parameters then,
// instead of at the first STUN request.
[[maybe_unused]] plat::IntParameter* const eagerRetransmit = &hostedStunRetransmitTimeParam();
[[maybe_unused]] plat::IntParameter* const eagerMaxTime = &hostedStunMaxTimeParam();
[[maybe_unused]] plat::IntParameter* const eagerMaxAddrs = &hostedStunMaxAddrsParam();

// The password's own text is the key for the message integrity check; nothing is hashed or derived
// first.
rdr::Bytes keyOf(const plat::String& s) {
  return rdr::Bytes{plat::strLen(s.c_str()), reinterpret_cast<const uint8_t*>(s.c_str())};
}

// A null string equals only another null one, and strcmp is reached only when both are non-null.
bool sameText(const plat::String& a, const plat::String& b) {
  return a.isNull() == b.isNull() && (a.isNull() || std::strcmp(a.c_str(), b.c_str()) == 0);
}

}  // namespace

plat::IntParameter& hostedStunRetransmitTimeParam() {
  static plat::IntParameter p("_HostedStunRetransmitTime", "Initial STUN retransmit time (s)", 500,
                              false, nullptr, 1, INT_MAX);
  return p;
}

plat::IntParameter& hostedStunMaxTimeParam() {
  static plat::IntParameter p("_HostedStunMaxTime", "Maximum time to try STUN for (ms)", 5000,
                              false, nullptr, 1, INT_MAX);
  return p;
}

plat::IntParameter& hostedStunMaxAddrsParam() {
  static plat::IntParameter p(
      "_HostedStunMaxAddrs",
      "Maximum number of addresses of each type to use for direct connections", 25, false, nullptr,
      1, INT_MAX);
  return p;
}

// One requester's exchange: waiting (no socket), exchanging, finished (the
// completion timer armed), then reported and gone.
class HostedStun::Attempt : public io::DgramHandler, public plat::Timer::Callback {
 public:
  // Takes the local addresses now, so the host candidates are known whatever becomes of the
  // exchange. If listing them fails, the list stays empty and the attempt goes on.
  Attempt(HostedStun* owner, HostedStunCallback* callback)
      : callback(callback),
        owner(owner),
        retransmitMs(hostedStunRetransmitTimeParam().getValue()),
        retransmitTimer(this),
        maxTimeTimer(this),
        completeTimer(this) {
    crypto::RandomStream random;
    random.readBytes(transactionId, sizeof transactionId);
    try {
      getLocalAddresses(localAddresses);
    } catch (const plat::Exception& e) {
      stunLog().info("Could not enumerate local addresses: %s", e.str());
    }
  }
  ~Attempt() override {
    // An attempt dropped by cancel() has not gone through finish(), so the socket could still
    // point at it as its handler.
    if (socket) socket->setHandler(nullptr);
  }
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  // Only such attempts may be started by startAll(); one finished before it got a socket must not
  // be.
  bool waiting() const { return !socket && !finished; }

  // Copies what it needs from the arguments, so the owner may clear its cached details while this
  // exchange runs. Any exception, from parsing the endpoint to the first send, marks the service
  // down and finishes the attempt.
  void start(const char* server, const char* username, const char* password) {
    try {
      plat::String host;
      int port = 0;
      io::parseEndpoint(server, host, &port, -1, 0);
      serverAddress = io::IpInfo(host.c_str(), port);
      socket = plat::SharedPtr<io::UdpDgram>(new io::UdpDgram(serverAddress.family(), 0));
      socket->setHandler(this);
      // Lets recvFrom() fill in arrival, which report() logs.
      socket->setPktInfoEnabled(true);
      // Kept for the whole exchange because handle() checks each answer with it.
      password_ = plat::SecureString(password);

      StunMessage m;
      m.method = kStunBinding;
      m.clazz = StunMessage::Request;
      std::memcpy(m.transactionId, transactionId, sizeof transactionId);
      m.addBytes(kStunAttrUsername, plat::strLen(username), username);
      plat::String software = http::userAgent();
      m.addBytes(kStunAttrSoftware, plat::strLen(software.c_str()), software.c_str());
      // Encoded once: retransmissions send the same bytes, so an answer to any of them matches
      // transactionId.
      request = encodeRequest(m, keyOf(password_), stunLog());

      send();
      retransmitTimer.start(retransmitMs);
      maxTimeTimer.start(hostedStunMaxTimeParam().getValue());
    } catch (const plat::Exception& e) {
      stunLog().error("Unable to send Binding request: %s", e.str());
      owner->markDown();
      finish();
    }
  }

  // Ends the exchange without reporting. The 0 ms timer leaves the report to the loop, so callers
  // iterating over attempts_ or still inside a method of this attempt are not left with a
  // destroyed object. The socket stays open, since report() may hand it on, and is null if start()
  // failed early or never ran.
  void finish() {
    finished = true;
    retransmitTimer.stop();
    maxTimeTimer.stop();
    completeTimer.start(0);
    if (socket) socket->setHandler(nullptr);
  }

  void dgramReadable(io::Dgram*) override {
    try {
      // Drains the socket until nothing is left; finished is tested again each time because
      // handle() may have ended the attempt.
      while (!finished) {
        std::optional<rdr::Bytes> d = socket->recvFrom(nullptr, &arrival);
        if (!d) return;
        handle(d->length, d->data);
      }
    } catch (const plat::Exception& e) {
      stunLog().error("STUN failed: %s", e.str());
      owner->markDown();
      finish();
    }
  }

  bool handleTimeout(plat::Timer* timer) override {
    if (timer == &retransmitTimer) {
      // Doubles the wait before the next send and stops at INT_MAX instead of overflowing.
      // Starting from 500, the waits are 500, 1000 and 2000 ms, giving sends at 0, 500, 1500 and
      // 3500 ms.
      retransmitMs = retransmitMs > INT_MAX / 2 ? INT_MAX : retransmitMs * 2;
      try {
        send();
      } catch (const plat::Exception& e) {
        stunLog().error("Unable to send Binding request: %s", e.str());
        owner->markDown();
        finish();
        return false;
      }
      retransmitTimer.start(retransmitMs);
    } else if (timer == &maxTimeTimer) {
      stunLog().debug("STUN timed out after %dms", maxTimeTimer.getInterval());
      // Only later requests are affected by the mark; other attempts already exchanging run on to
      // their own end.
      owner->markDown();
      finish();
    } else if (timer == &completeTimer) {
      // Destroys this attempt.
      owner->report(this);
    }
    return false;
  }

  // Not owned. It also identifies the attempt: getCandidates() and cancel() search by this
  // pointer.
  HostedStunCallback* callback;
  HostedStun* owner;
  // Null until start() creates it; shared so that it can outlive the attempt as a reflexive
  // candidate.
  plat::SharedPtr<io::UdpDgram> socket;
  io::PktInfo arrival;
  int retransmitMs;
  plat::Timer retransmitTimer, maxTimeTimer, completeTimer;
  io::IpInfo serverAddress;
  uint8_t transactionId[kStunTransactionIdSize];
  plat::MBuf<unsigned char> request;
  std::vector<io::IpInfo> localAddresses;
  // Set only when the server saw an address that is not one of localAddresses; null means no NAT
  // or no usable answer.
  std::unique_ptr<io::IpInfo> externalAddress;
  bool finished = false;

 private:
  void send() {
    stunLog().debug("Sending STUN packet --> %s", serverAddress.endpointText());
    rdr::Bytes b{request.length(), request.data()};
    socket->sendTo(1, &b, serverAddress, nullptr);
  }

  // Judges one datagram. Only a success answer with both attributes or an error answer ends the
  // attempt; after anything else the timers keep running.
  void handle(int length, const uint8_t* data) {
    StunMessage m;
    int clazz = readAnswer(m, length, data, keyOf(password_), kStunBinding, transactionId,
                           stunLog(), "STUN");
    if (clazz == StunMessage::ErrorResponse) {
      // Finishes this attempt too.
      owner->clearDetails();
      owner->finishAll();
    }
    if (clazz != StunMessage::SuccessResponse) return;
    StunAttrSlot mapped{kStunAttrXorMappedAddress};
    StunAttrSlot mac{kStunAttrMessageIntegrity};
    if (!m.matchAttributes({&mapped, &mac})) {
      stunLog().debug("Invalid Binding success response");
      return;
    }
    io::IpInfo address;
    ipInfoFromStunAddress(address, *mapped.attribute);
    externalAddress.reset();
    bool local = false;
    // Only the address is compared, not the port: a local address seen on another port still
    // counts as no NAT.
    for (const io::IpInfo& a : localAddresses) local = local || a.sameAddress(address);
    if (!local) externalAddress = std::make_unique<io::IpInfo>(address);
    finish();
  }

  plat::SecureString password_;
};

HostedStun::HostedStun(plat::SharedPtr<HostedServiceFinder> discovery)
    : discovery_(std::move(discovery)), serviceDownTimer_(this), expiryTimer_(this) {}

// Withdraws the outstanding look-ups, which hold a pointer to this object as their callback.
HostedStun::~HostedStun() {
  if (waitingForDiscovery_) discovery_->cancel(kService, this);
  if (resolver_) resolver_->cancel(this);
  attempts_.clear();
}

// Each family has its own count, so one cannot crowd out the other: with a limit of 25, 30 IPv4
// and 3 IPv6 addresses give 25 + 3 = 28. The first ones listed are kept.
void HostedStun::getLocalAddresses(std::vector<io::IpInfo>& out) {
  int max = hostedStunMaxAddrsParam().getValue();
  int v4 = 0, v6 = 0;
  for (io::IpInfo& a : io::getLocalAddresses(0)) {
    int& count = a.family() == 10 ? v6 : v4;
    if (count < max) {
      count++;
      out.push_back(std::move(a));
    } else {
      stunLog().debug("Skipping address %s", a.addressText());
    }
  }
}

// The attempt joins the list before any look-up starts, so the answer finds it there. With a
// look-up already running it simply waits, which is how requesters share one.
void HostedStun::getCandidates(HostedStunCallback* callback) {
  for (const auto& a : attempts_)
    if (a->callback == callback) return;
  attempts_.push_back(std::make_unique<Attempt>(this, callback));
  Attempt* attempt = attempts_.back().get();
  if (waitingForDiscovery_) return;
  if (serviceDown()) {
    stunLog().debug("Skipping STUN while service down");
    attempt->finish();
  } else if (!stunServer_.isNull()) {
    attempt->start(stunServer_.c_str(), stunUsername_.c_str(), stunPassword_.c_str());
  } else if (!resolver_) {
    findService();
  }
}

void HostedStun::cancel(HostedStunCallback* callback) {
  for (auto it = attempts_.begin(); it != attempts_.end(); ++it)
    if ((*it)->callback == callback) {
      attempts_.erase(it);
      break;
    }
  // The look-ups serve all requesters, so they are withdrawn only when the last attempt has gone.
  // Cached details stay for the next request.
  if (!attempts_.empty()) return;
  if (resolver_) {
    resolver_->cancel(this);
    resolver_ = nullptr;
  }
  if (waitingForDiscovery_) {
    discovery_->cancel(kService, this);
    waitingForDiscovery_ = false;
  }
}

void HostedStun::findService() {
  // Set before the call, so that an answer given from inside find() would be the one to clear it.
  waitingForDiscovery_ = true;
  discovery_->find(kService, this);
}

// Reads everything inside one try block: a missing key, a wrong type or a bad value blacklists the
// URI, drops whatever was already stored and finishes the attempts with host candidates only.
void HostedStun::discovered(const char*, const char* uri, const BedMap& reply) {
  waitingForDiscovery_ = false;
  try {
    BedMap& params = reply.get("dsy/status").asMap().get("stn/stun-params").asMap();
    int64_t validFor = params.get("any/valid-for-secs").asInt().value;
    const plat::String& username = params.get("stn/att-username").asString().value;
    const plat::String& password = params.get("stn/password").asString().value;
    int64_t port = params.get("any/port").asInt().value;
    if (port < 0 || port > 65535) throw plat::Exception(0, "Invalid any/port");
    if (!sameText(username, stunUsername_)) stunUsername_ = plat::SecureString(username.c_str());
    if (!sameText(password, stunPassword_)) stunPassword_ = plat::SecureString(password.c_str());
    auto name = params.find("any/dns-name");
    // A name takes precedence over an address. The attempts then go on waiting until resolved()
    // starts them.
    if (name != params.end() && name->value) {
      bool stunServerResolver = resolver_ != nullptr;
      PLAT_ASSERT(!stunServerResolver);
      const char* host = name->value->asString().value.c_str();
      stunLog().debug("Looking up STUN server at %s", host);
      resolver_ = io::IpResolverMgr::getResolver();
      resolver_->resolve(this, host, int(port), 2);
    } else {
      const plat::MBuf<unsigned char>& bytes = params.get("any/ip-address").asOpaque().value;
      if (bytes.length() != 4 && bytes.length() != 16)
        throw plat::Exception(0, "Invalid any/ip-address");
      io::IpInfo server(bytes, int(port));
      stunServer_ = plat::String(server.endpointText());
      stunLog().debug("Using STUN server at %s", stunServer_.c_str());
    }
    uint64_t secs = uint64_t(validFor);
    // Seconds become milliseconds without overflowing int: 2147483 s gives 2147483000 ms, which
    // still fits, and anything longer is cut to INT_MAX.
    expiryTimer_.start(secs <= 2147483 ? int(secs * 1000) : INT_MAX);
    // Still null when a name is being resolved.
    if (!stunServer_.isNull()) startAll();
  } catch (const plat::Exception& e) {
    stunLog().error("Invalid STUN service data: %s", e.str());
    discovery_->blacklistUri(uri);
    clearDetails();
    finishAll();
  }
}

void HostedStun::discoveryFailed(const char*, const HostedException& error) {
  waitingForDiscovery_ = false;
  stunLog().error("Could not find STUN service: %s", error.str());
  finishAll();
}

void HostedStun::resolved(io::IpResolver*, const std::vector<io::IpInfo>& addresses) {
  // Forgotten first, since this look-up is over and must not be cancelled later.
  resolver_ = nullptr;
  stunServer_ = plat::String(addresses.front().endpointText());
  stunLog().debug("Using STUN server at %s", stunServer_.c_str());
  startAll();
}

void HostedStun::resolveFailed(io::IpResolver*, const plat::Exception& e) {
  resolver_ = nullptr;
  stunLog().info("Could not resolve STUN server name: %s", e.str());
  clearDetails();
  finishAll();
}

void HostedStun::resolverDestroyed(io::IpResolver*) {
  resolver_ = nullptr;
}

// The down timer needs no action here, because serviceDown() just asks whether it is armed.
bool HostedStun::handleTimeout(plat::Timer* timer) {
  if (timer == &expiryTimer_ && !waitingForDiscovery_) {
    stunLog().debug("Cached STUN details have expired");
    clearDetails();
    bool pending = false;
    // Running exchanges hold their own copies and are left alone. Waiting attempts lost their name
    // look-up in clearDetails(), so without a new search nothing would start them.
    for (const auto& a : attempts_) pending = pending || a->waiting();
    if (pending) findService();
  }
  return false;
}

void HostedStun::startAll() {
  for (const auto& a : attempts_)
    if (a->waiting()) a->start(stunServer_.c_str(), stunUsername_.c_str(), stunPassword_.c_str());
}

void HostedStun::finishAll() {
  for (const auto& a : attempts_)
    if (!a->finished) a->finish();
}

// Forgets everything learned from Discovery, including a name look-up in progress, and asks for a
// rediscovery. Callers must then finish the waiting attempts or search again.
void HostedStun::clearDetails() {
  expiryTimer_.stop();
  stunServer_ = plat::String();
  stunPassword_ = plat::SecureString();
  stunUsername_ = plat::SecureString();
  if (resolver_) {
    resolver_->cancel(this);
    resolver_ = nullptr;
  }
  discovery_->rediscover(kService);
}

// Starts the down period from now. The cached details are kept and serve again afterwards if they
// have not expired.
void HostedStun::markDown() {
  serviceDownTimer_.start(kServiceDownMs);
}

void HostedStun::report(Attempt* attempt) {
  // Out of the list before the call, so that the callback may cancel, ask
  // again or destroy this object; the attempt goes when this returns.
  std::unique_ptr<Attempt> keep;
  for (auto it = attempts_.begin(); it != attempts_.end(); ++it)
    if (it->get() == attempt) {
      keep = std::move(*it);
      attempts_.erase(it);
      break;
    }
  PLAT_ASSERT(keep);
  ReflexiveSockets reflexive;
  // The exchange's own socket is handed over, because the external address belongs to that
  // socket's port.
  if (attempt->socket && attempt->externalAddress) {
    reflexive.emplace_back(attempt->socket, *attempt->externalAddress);
    if (attempt->arrival.family() != 0)
      stunLog().debug(
          "STUN packet was sent on address: %s",
          io::IpInfo(attempt->arrival, attempt->socket->localAddress().port()).endpointText());
    stunLog().debug("Detected NAT. External address is %s",
                    attempt->externalAddress->addressText());
  } else {
    stunLog().debug("Detected no NAT");
  }
  // Without a NAT this gives up the attempt's hold on the socket; with one, the reflexive list
  // still holds it.
  attempt->socket.reset();
  HostSockets hosts;
  for (const io::IpInfo& local : attempt->localAddresses) {
    // Each address is tried by itself, so one that cannot be bound costs only its own candidate.
    try {
      hosts.emplace_back(new io::UdpDgram(local));
    } catch (const plat::Exception& e) {
      stunLog().info("Could not bind for host candidate: %s", e.str());
    }
  }
  // Must stay last: the callback may have destroyed this object, so no member is used after it.
  attempt->callback->stunComplete(hosts, reflexive);
}

}  // namespace hosted
