/*
 * Drives each TURN attempt through a small state machine: a POST to the reservation service brings
 * credentials and a server address, a name look-up fills in the address where only a name will do,
 * and one Allocate request is repeated over UDP until an answer, an error or the time limit ends
 * it. HostedTurn owns the attempts and shares one back-off timer among them; while that is armed,
 * new requests fail without network traffic. An attempt that ends only records its result and
 * starts a zero timer. The timer's handler then unlists and destroys the attempt before it calls
 * the callback.
 */
#include "libs/hosted/native/HostedTurn.h"

#include <climits>
#include <cstring>

#include "kqcore/base/crypto/RandomStream.h"
#include "kqcore/base/http/HttpError.h"
#include "kqcore/base/http/UserAgent.h"
#include "kqcore/base/io/IpResolverMgr.h"
#include "kqcore/base/io/UdpDgram.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/hosted/Bed.h"
#include "libs/hosted/HostedClient.h"
#include "libs/hosted/HostedRequest.h"
#include "libs/hosted/HostedUri.h"
#include "libs/hosted/native/TurnDgram.h"
#include "libs/hosted/native/TurnMux.h"

namespace hosted {

const char* const kCodeTurnReservationFailed = "TRNReservationFailed";
const char* const kCodeTurnAllocationFailed = "TRNAllocationFailed";
const char* const kCodeTurnNoCompletionTask = "TRNNoCompletionTask";

namespace {

plat::LogSrc& turnLog() {
  static plat::LogSrc log("HostedTurn");
  return log;
}

// Calling the accessor during static initialisation creates the parameter at start-up; otherwise
// it would not exist until the first Allocate.
[[maybe_unused]] plat::IntParameter* const eagerMaxTime = &hostedTurnMaxTimeParam();

// Compares the text, so a code need not be the constant's own pointer. A code outside the three
// gives null.
const char* turnCodeText(const char* code) {
  if (std::strcmp(code, kCodeTurnReservationFailed) == 0)
    return "Failed to reserve a TURN allocation";
  if (std::strcmp(code, kCodeTurnAllocationFailed) == 0) return "Failed to perform TURN allocation";
  if (std::strcmp(code, kCodeTurnNoCompletionTask) == 0)
    return "No completion task for this correlation id";
  return nullptr;
}

// Hands over the buffer's own pointer, so the buffer must stay in place for as long as the result
// is used.
rdr::Bytes bytesOf(const plat::MBuf<unsigned char>& b) {
  return rdr::Bytes{b.length(), b.data()};
}

}  // namespace

plat::IntParameter& hostedTurnMaxTimeParam() {
  static plat::IntParameter p("_HostedTurnMaxTime", "Maximum time to try TURN for (ms)", 5000,
                              false, nullptr, 1, INT_MAX);
  return p;
}

HostedTurnException::HostedTurnException(const char* code)
    : HostedException(kRendezvous, code, turnCodeText(code)) {}

// One callback's attempt, from reservation to report. The resolver, the timers and the socket call
// it through raw pointers, and it reaches its HostedTurn the same way, which works because that
// object owns it.
class HostedTurn::Attempt : public HostedRequestCallback,
                            public io::IpResolver::Callback,
                            public plat::Timer::Callback,
                            public io::DgramHandler {
 public:
  // The path is Reserving, ResolvingIp if the reply names a host, Allocating, then Succeeded or
  // Failed. fail() can cut in from any earlier state, even NotReserved when the service is down.
  enum State { NotReserved, Reserving, ResolvingIp, Allocating, Succeeded, Failed };

  Attempt(HostedTurn* owner, HostedTurnCallback* callback, const char* uri, int64_t correlationId,
          const char* regionName, int64_t bandwidth)
      : callback(callback),
        uri_(uri),
        correlationId_(correlationId),
        regionName_(regionName),
        bandwidth_(bandwidth),
        owner_(owner),
        retransmitTimer_(this),
        limitTimer_(this),
        completionTimer_(this) {
    crypto::RandomStream random;
    random.readBytes(transactionId_, sizeof transactionId_);
    // Not fatal: with an empty list the attempt goes on, offers no host sockets and takes the
    // mapped address for a NAT's.
    try {
      HostedStun::getLocalAddresses(localAddresses_);
    } catch (const plat::Exception& e) {
      turnLog().info("Could not enumerate local addresses: %s", e.str());
    }
  }
  // Resolver and socket may outlive the attempt, so both must forget it here. After a success
  // socket_ is already empty, and the socket that the mux now holds is left alone.
  ~Attempt() override {
    if (resolver_) resolver_->cancel(this);
    if (socket_) socket_->setHandler(nullptr);
  }
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  void reserve() {
    PLAT_ASSERT(state_ == NotReserved);
    state_ = Reserving;
    BedMap body;
    body.setInt("rns/complete-correlation-id", correlationId_);
    if (!regionName_.isNull()) body.setString("rns/region-name", regionName_.c_str());
    // A negative figure leaves the key out, while 0 is sent as a real request.
    if (bandwidth_ >= 0) body.setInt("stn/transfer-bandwidth", bandwidth_);
    HostedUri url(uri_.c_str(), "turn");
    try {
      request_ = std::make_unique<HostedRequest>(*owner_->client_, url.str(), this,
                                                 *owner_->context_, true, "POST", encodeBed(body),
                                                 bedContentType, HostedException::kRendezvous);
      request_->start();
    } catch (const plat::Exception& e) {
      // A URI the HTTP client cannot serve fails like the request would.
      requestFailed(nullptr, e);
    }
  }

  // Nearly everything is read inside one try, so a missing key or a bad port ends as a failed
  // reservation. Nothing is sent to the TURN server until the whole reply has been accepted.
  void requestComplete(HostedRequest*, const plat::MBuf<unsigned char>& body,
                       const char* contentType) override {
    PLAT_ASSERT(state_ == Reserving);
    try {
      BedReader reader(body.length(), body.data());
      BedPtr top = decodeBed(reader, contentType, true);
      BedMap& reply = top->asMap();
      BedMap& params = reply.get("rns/turn-params").asMap();
      const plat::MBuf<unsigned char>& token = params.get("stn/att-access-token").asOpaque().value;
      accessToken_ = plat::MBuf<unsigned char>(token.data(), token.length(), true);
      username_ = plat::SecureString(params.get("stn/att-username").asString().value.c_str());
      const plat::MBuf<unsigned char>& key = params.get("stn/mac-key").asOpaque().value;
      macKey_ = plat::MBuf<unsigned char>(key.data(), key.length(), true);
      // Checked as 64 bits before it is narrowed to int: 0 and 65535 pass, -1 and 65536 throw into
      // the catch below.
      int64_t port = params.get("any/port").asInt().value;
      if (port < 0 || port > 65535) throw plat::Exception(0, "Invalid any/port");
      // The granted figure stands beside the TURN parameters, not among them. Without it
      // grantedBandwidth_ stays -1.
      auto granted = reply.find("stn/transfer-bandwidth");
      bool hasBandwidth = granted != reply.end() && granted->value;
      if (hasBandwidth) grantedBandwidth_ = granted->value->asInt().value;
      // A name takes precedence: when there is one, any/ip-address is not even read, and the port
      // travels with the look-up.
      auto name = params.find("any/dns-name");
      if (name != params.end() && name->value) {
        serverName_ = plat::String(name->value->asString().value.c_str());
        logReserved(hasBandwidth);
        bool turnServerResolver = resolver_ != nullptr;
        PLAT_ASSERT(!turnServerResolver);
        resolver_ = io::IpResolverMgr::getResolver();
        turnLog().debug("Looking up TURN server at %s", serverName_.c_str());
        // Set before resolve(), because resolved() and resolveFailed() assert this state.
        state_ = ResolvingIp;
        resolver_->resolve(this, serverName_.c_str(), int(port), 2);
        return;
      }
      const plat::MBuf<unsigned char>& address = params.get("any/ip-address").asOpaque().value;
      // 4 bytes make an IPv4 address and 16 an IPv6 one; a 5-byte value fails here before an
      // IpInfo is built from it.
      if (address.length() != 4 && address.length() != 16) {
        turnLog().error("Invalid %s", "any/ip-address");
        fail(kCodeTurnReservationFailed);
        return;
      }
      serverAddress_ = io::IpInfo(address, int(port));
      logReserved(hasBandwidth);
    } catch (const plat::Exception& e) {
      turnLog().error("TURN reservation failed: %s", e.str());
      fail(kCodeTurnReservationFailed);
      return;
    }
    turnLog().debug("Using TURN server at %s", serverAddress_.endpointText());
    // Outside the try, since a failure from here on counts against the allocation and
    // sendAllocate() reports its own.
    sendAllocate();
  }

  // The request argument is null when reserve() could not start one, so it must not be used.
  // Status 409 alone maps to the missing completion task. The back-off timer is left alone, so the
  // next request asks the cloud again.
  void requestFailed(HostedRequest*, const plat::Exception& error) override {
    PLAT_ASSERT(state_ == Reserving);
    turnLog().error("Reservation failed: %s", error.str());
    const auto* status = dynamic_cast<const http::HttpError*>(&error);
    fail(status && status->status == 409 ? kCodeTurnNoCompletionTask : kCodeTurnReservationFailed);
  }

  void resolved(io::IpResolver*, const std::vector<io::IpInfo>& addresses) override {
    PLAT_ASSERT(state_ == ResolvingIp);
    // The look-up is over, and the destructor must not cancel it. Only the first address is used,
    // so the list has to hold at least one.
    resolver_ = nullptr;
    serverAddress_ = addresses.front();
    turnLog().debug("Using TURN server at %s", serverAddress_.endpointText());
    sendAllocate();
  }
  // Counts as a failed allocation although no packet was sent, but does not start the back-off.
  void resolveFailed(io::IpResolver*, const plat::Exception& e) override {
    PLAT_ASSERT(state_ == ResolvingIp);
    resolver_ = nullptr;
    turnLog().info("Could not resolve TURN server name: %s", e.str());
    fail(kCodeTurnAllocationFailed);
  }
  // The resolver is not owned; dropping the pointer keeps the destructor from calling into one
  // that is gone.
  void resolverDestroyed(io::IpResolver*) override { resolver_ = nullptr; }

  void dgramReadable(io::Dgram*) override {
    PLAT_ASSERT(state_ == Allocating);
    try {
      // handle() may end the attempt, so the state is tested before each read. With two answers
      // queued and the first accepted, the second stays in the socket. arrival_ then still
      // describes the packet that was accepted.
      while (state_ == Allocating) {
        std::optional<rdr::Bytes> d = socket_->recvFrom(nullptr, &arrival_);
        if (!d) return;
        handle(d->length, d->data);
      }
    } catch (const plat::Exception& e) {
      turnLog().error("TURN allocation failed: %s", e.str());
      owner_->backoffTimer_.start(kServiceDownMs);
      fail(kCodeTurnAllocationFailed);
    }
  }

  bool handleTimeout(plat::Timer* timer) override {
    if (timer == &retransmitTimer_) {
      // When send() returns false the attempt has already failed, and restarting the timer would
      // keep a failed attempt sending.
      if (send()) retransmitTimer_.start(int(retransmit_.next()));
    } else if (timer == &limitTimer_) {
      turnLog().debug("TURN timed out after %dms", limitTimer_.getInterval());
      owner_->backoffTimer_.start(kServiceDownMs);
      fail(kCodeTurnAllocationFailed);
    } else if (timer == &completionTimer_) {
      PLAT_ASSERT(state_ == Succeeded || state_ == Failed);
      // Both destroy this attempt.
      if (state_ == Failed)
        reportFailure();
      else
        reportSuccess();
    }
    // After the completion branch this object no longer exists, so nothing from here on may touch
    // a member.
    return false;
  }

  // Ends the attempt without calling out, so callers can finish their own work and the report
  // comes from the event loop. Whether the service counts as down is the caller's decision: those
  // that want the back-off start it themselves.
  void fail(const char* code) {
    state_ = Failed;
    errorCode_ = code;
    HostedTurnException error(code);
    turnLog().debug("TURN failed (%s%s%s%s)", *error.type() ? "[" : "", error.type(),
                    *error.type() ? "] " : "", error.str());
    retransmitTimer_.stop();
    limitTimer_.stop();
    completionTimer_.start(0);
    // A late packet would otherwise reach dgramReadable(), which asserts that the state is
    // Allocating.
    if (socket_) socket_->setHandler(nullptr);
  }

  // Also the attempt's key: request() and cancel() find it by comparing this pointer.
  HostedTurnCallback* callback;

 private:
  void logReserved(bool hasBandwidth) {
    turnLog().debug("TURN reservation succeeded");
    if (hasBandwidth) turnLog().debug("TURN bandwidth: %lldB/s", (long long)grantedBandwidth_);
  }

  void sendAllocate() {
    PLAT_ASSERT(state_ == Reserving || state_ == ResolvingIp);
    state_ = Allocating;
    try {
      // Port 0 lets the system pick a port, which reportSuccess() reads back from the socket.
      socket_ = plat::SharedPtr<io::UdpDgram>(new io::UdpDgram(serverAddress_.family(), 0));
      socket_->setHandler(this);
      socket_->setPktInfoEnabled(true);
      StunMessage m;
      m.method = kStunAllocate;
      m.clazz = StunMessage::Request;
      std::memcpy(m.transactionId, transactionId_, sizeof transactionId_);
      m.addNumber(kStunAttrRequestedTransport, 17);
      plat::String software = http::userAgent();
      m.addBytes(kStunAttrSoftware, plat::strLen(software.c_str()), software.c_str());
      m.addBytes(kStunAttrAccessToken, accessToken_.length(), accessToken_.data());
      m.addBytes(kStunAttrUsername, plat::strLen(username_.c_str()), username_.c_str());
      // Encoded once, so every retransmission carries the same bytes and the same transaction id.
      allocateRequest_ = encodeRequest(m, bytesOf(macKey_), turnLog());
      sendOrThrow();
    } catch (const plat::Exception& e) {
      sendFailed(e);
      // The timers must not start here, as fail() has just stopped them.
      return;
    }
    retransmitTimer_.start(int(retransmit_.start()));
    // The limit runs from the first Allocate, so time spent on the reservation and the look-up
    // does not count.
    limitTimer_.start(hostedTurnMaxTimeParam().getValue());
  }

  void sendOrThrow() {
    turnLog().debug("Sending TURN packet %s --> %s", socket_->localAddress().endpointText(),
                    serverAddress_.endpointText());
    rdr::Bytes b = bytesOf(allocateRequest_);
    socket_->sendTo(1, &b, serverAddress_, nullptr);
  }
  bool send() {
    try {
      sendOrThrow();
      return true;
    } catch (const plat::Exception& e) {
      sendFailed(e);
      return false;
    }
  }
  // The back-off affects later calls of request() only; other attempts already under way carry on.
  void sendFailed(const plat::Exception& e) {
    turnLog().error("Unable to send Allocate request: %s", e.str());
    owner_->backoffTimer_.start(kServiceDownMs);
    fail(kCodeTurnAllocationFailed);
  }

  void handle(int length, const uint8_t* data) {
    StunMessage m;
    int clazz = readAnswer(m, length, data, bytesOf(macKey_), kStunAllocate, transactionId_,
                           turnLog(), "TURN");
    // The server did answer, so no back-off follows. The next line then returns for this and any
    // other class that is not a success.
    if (clazz == StunMessage::ErrorResponse) fail(kCodeTurnAllocationFailed);
    if (clazz != StunMessage::SuccessResponse) return;
    StunAttrSlot lifetime{kStunAttrLifetime, nullptr, true};
    StunAttrSlot relayed{kStunAttrXorRelayedAddress};
    StunAttrSlot mapped{kStunAttrXorMappedAddress};
    StunAttrSlot mac{kStunAttrMessageIntegrity};
    if (!m.matchAttributes({&lifetime, &relayed, &mapped, &mac})) {
      // Ignored rather than failed: retransmission goes on, and a complete answer can still arrive
      // before the limit.
      turnLog().debug("Invalid Allocate success response");
      return;
    }
    if (lifetime.attribute) lifetime_ = lifetime.attribute->number;
    ipInfoFromStunAddress(relayedAddress_, *relayed.attribute);
    ipInfoFromStunAddress(mappedAddress_, *mapped.attribute);
    turnLog().debug("TURN succeeded");
    state_ = Succeeded;
    retransmitTimer_.stop();
    limitTimer_.stop();
    completionTimer_.start(0);
    socket_->setHandler(nullptr);
  }

  // Callback and error are copied to locals first, because remove() followed by reset() destroys
  // this object.
  void reportFailure() {
    HostedTurnException error(errorCode_);
    HostedTurnCallback* cb = callback;
    owner_->remove(this).reset();
    cb->turnFailed(error);
  }

  // Builds all that is handed over while the members still exist, then destroys the attempt and
  // reports from locals alone. An address that cannot be bound costs its own host socket and
  // nothing else.
  void reportSuccess() {
    HostSockets hosts;
    for (const io::IpInfo& local : localAddresses_) {
      try {
        hosts.emplace_back(new io::UdpDgram(local));
      } catch (const plat::Exception& e) {
        turnLog().info("Could not bind for host candidate: %s", e.str());
      }
    }
    socket_->setHandler(nullptr);
    int localPort = socket_->localAddress().port();
    plat::SharedPtr<TurnMux> mux(new TurnMux(socket_, serverAddress_));
    socket_.reset();
    // Packet information gives an address without a port, so the socket's port is added. Family 0
    // means none was delivered, and the address stays empty.
    io::IpInfo localAddress =
        arrival_.family() != 0 ? io::IpInfo(arrival_, localPort) : io::IpInfo();
    std::vector<ReflexiveCandidate> reflexive;
    bool local = false;
    // Ports are ignored: a mapped address equal to a local one on another port still means no NAT.
    for (const io::IpInfo& a : localAddresses_) local = local || a.sameAddress(mappedAddress_);
    if (local) {
      turnLog().debug("Detected no NAT");
    } else {
      // Shares the mux with the TurnDgram below, so both use the socket that made the allocation.
      reflexive.push_back({mux, mappedAddress_});
      turnLog().debug("Detected NAT. Local address %s, external address %s",
                      localAddress.endpointText(), mappedAddress_.endpointText());
    }
    plat::SharedPtr<TurnDgram> turn(
        new TurnDgram(mux, bytesOf(accessToken_), username_.c_str(), lifetime_, bytesOf(macKey_),
                      localAddress, relayedAddress_, serverName_.c_str(), grantedBandwidth_));
    HostedTurnCallback* cb = callback;
    owner_->remove(this).reset();
    cb->turnSucceeded(hosts, reflexive, turn);
  }

  plat::String uri_;
  int64_t correlationId_;
  plat::String regionName_;
  int64_t bandwidth_;
  int64_t grantedBandwidth_ = -1;
  HostedTurn* owner_;
  State state_ = NotReserved;
  // A placeholder: fail() sets the real code before reportFailure() can read it.
  const char* errorCode_ = kCodeGeneralError;
  std::unique_ptr<HostedRequest> request_;
  plat::String serverName_;
  io::IpResolver* resolver_ = nullptr;
  plat::SharedPtr<io::UdpDgram> socket_;
  // Seconds, used when the answer carries no lifetime.
  uint32_t lifetime_ = 300;
  StunRetransmit retransmit_;
  plat::Timer retransmitTimer_, limitTimer_, completionTimer_;
  io::IpInfo serverAddress_, relayedAddress_, mappedAddress_;
  plat::SecureString username_;
  plat::MBuf<unsigned char> accessToken_, macKey_;
  uint8_t transactionId_[kStunTransactionIdSize];
  plat::MBuf<unsigned char> allocateRequest_;
  std::vector<io::IpInfo> localAddresses_;
  io::PktInfo arrival_;
};

HostedTurn::HostedTurn(plat::SharedPtr<HostedRequestContext> context,
                       plat::SharedPtr<HostedClient> client)
    : context_(std::move(context)), client_(std::move(client)), backoffTimer_(this) {}

HostedTurn::~HostedTurn() {
  // Attempts point back to this object and use its timer, so they go while it is still whole.
  attempts_.clear();
}

void HostedTurn::request(const char* uri, int64_t correlationId, const char* regionName,
                         int64_t bandwidth, HostedTurnCallback* callback) {
  for (const auto& a : attempts_)
    if (a->callback == callback) return;
  attempts_.push_back(
      std::make_unique<Attempt>(this, callback, uri, correlationId, regionName, bandwidth));
  Attempt* attempt = attempts_.back().get();
  if (serviceDown()) {
    turnLog().debug("Skipping TURN while service down");
    // Even a refusal goes through the completion timer, so the callback is not called from within
    // request().
    attempt->fail(kCodeTurnReservationFailed);
  } else {
    attempt->reserve();
  }
}

// Does nothing for an unknown callback. At most one attempt can match, since request() refuses a
// second.
void HostedTurn::cancel(HostedTurnCallback* callback) {
  for (auto it = attempts_.begin(); it != attempts_.end(); ++it)
    if ((*it)->callback == callback) {
      attempts_.erase(it);
      return;
    }
}

std::unique_ptr<HostedTurn::Attempt> HostedTurn::remove(Attempt* attempt) {
  for (auto it = attempts_.begin(); it != attempts_.end(); ++it)
    if (it->get() == attempt) {
      // Moved out before the erase, which then removes an empty slot and leaves the attempt alive
      // for the caller.
      std::unique_ptr<Attempt> taken = std::move(*it);
      attempts_.erase(it);
      return taken;
    }
  PLAT_ASSERT(!"attempt listed");
  return nullptr;
}

}  // namespace hosted
