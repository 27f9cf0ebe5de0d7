/*
 * Looks for a working path by sending keyed checks between pairs of local senders and peer
 * addresses, then carries datagrams over the pair the peer activates. start() builds the pairs and
 * checkTimer_ drives pace(), which sends one check per tick. received() takes the answers and
 * moves a pair from checking_ to exchanged_ when it is established, and to active_ when a request
 * carries the active flag; this end never picks a pair itself. Once a pair is active, incoming
 * packets go to the acceptors registered by port. The handler hears of the result through
 * iceSucceeded() or iceFailed().
 */
#include "libs/hosted/IceDgram.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kqcore/base/crypto/RandomStream.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/hosted/IceCheckLabel.h"

namespace hosted {

namespace {

plat::LogSrc vlog("IceDgram");

constexpr int kHeaderLength = 2;
constexpr int kPartLength = IceDgram::kIdLength + 1;
// The longest message is a request and reply in one, with two parts of id plus flag byte.
// sendCheck() sizes its buffer by this.
constexpr int kMaxCheckLength = kHeaderLength + 2 * kPartLength + IceDgram::kMacLength;
constexpr int kKeyLength = 64;

int bodyLength(uint8_t type) {
  return type == IceDgram::CHECK_REQUEST_REPLY ? 2 * kPartLength : kPartLength;
}

// The derivation depends on nothing but the secret and the shared salt, so both ends get the same
// 64 byte key without exchanging it.
plat::MBuf<unsigned char> macKey(const plat::MBuf<unsigned char>& secret) {
  return crypto::hkdf(256, kKeyLength, kIceCheckSaltLength, kIceCheckSalt, secret.length(),
                      secret.data(), 0, nullptr);
}

void checkMac(const plat::MBuf<unsigned char>& key, int length, const uint8_t* data,
              uint8_t out[IceDgram::kMacLength]) {
  crypto::HmacSha mac(256, key.length(), key.data());
  mac.update(length, data);
  // The full SHA-256 result is 32 bytes; the first kMacLength of them travel in the message and
  // the rest are wiped.
  uint8_t full[32];
  mac.final(full, sizeof full);
  memcpy(out, full, IceDgram::kMacLength);
  plat::secureZero(full, sizeof full);
}

int handshakes() {
  return iceHandshakesParam();
}
int interval() {
  return iceIntervalParam();
}
// How long to wait for the peer to activate an established pair: with 4 handshakes, 4 * 200 + 5000
// = 5800 ms.
int activationWaitMs() {
  return handshakes() * 200 + 5000;
}

}  // namespace

// A static inside the function is constructed on first use, so callers need not care about the
// order in which files are initialized.
plat::IntParameter& iceHandshakesParam() {
  static plat::IntParameter p("_HostedIceHandshakes",
                              "Number of ICE packets to send to each peer address before giving up",
                              4, false, nullptr, 1, 20);
  return p;
}

plat::IntParameter& iceIntervalParam() {
  static plat::IntParameter p("_HostedIceInterval",
                              "Delay between packets sent during ICE in milliseconds. This SHOULD "
                              "be at least 24ms to work around routers which throttle creation of "
                              "port mappings.",
                              24, false, nullptr, 5, 1000);
  return p;
}

namespace {
// Binding these references constructs both parameters at start-up instead of when the first check
// is paced.
[[maybe_unused]] const plat::IntParameter& registeredHandshakes = iceHandshakesParam();
[[maybe_unused]] const plat::IntParameter& registeredInterval = iceIntervalParam();
}  // namespace

// The datagram side as a separate handle, so that holders of dgram() do not
// keep the checks alive; once they have gone it refuses to send.
class IceDgram::View : public io::Dgram {
 public:
  explicit View(IceDgram* owner) : owner_(owner) {}
  // The owner's destructor calls this. Afterwards both send methods throw, while the queries
  // return empty text, 0, null or -1.
  void detach() { owner_ = nullptr; }

  void send(int count, const rdr::Bytes* ranges) override {
    if (!owner_) throw plat::Exception("ICE transport closed");
    owner_->send(count, ranges);
  }
  int sendBatch(int count, const io::DgramOut* dgrams) override {
    if (!owner_) throw plat::Exception("ICE transport closed");
    return owner_->sendBatch(count, dgrams);
  }
  std::optional<rdr::Bytes> receive() override { throw plat::Exception("unsupported"); }
  void setHandler(io::DgramHandler*) override { throw plat::Exception("unsupported"); }
  const char* displayName() override { return owner_ ? owner_->displayName() : ""; }
  const char* peerEndpoint() override { return owner_ ? owner_->peerEndpoint() : ""; }
  const char* resolvedPeerEndpoint() override {
    return owner_ ? owner_->resolvedPeerEndpoint() : "";
  }
  const char* peerAddress() override { return owner_ ? owner_->peerAddress() : ""; }
  const char* myEndpoint() override { return owner_ ? owner_->myEndpoint() : ""; }
  int mtu() override { return owner_ ? owner_->mtu() : 0; }
  int maxRecvSize() override { return owner_ ? owner_->maxRecvSize() : 0; }
  void raiseMaxRecvSize(int size) override {
    if (owner_) owner_->raiseMaxRecvSize(size);
  }
  void* attachment() override { return owner_ ? owner_->attachment() : nullptr; }
  void setAttachment(void* a) override {
    if (owner_) owner_->setAttachment(a);
  }
  int64_t maxRate() override { return owner_ ? owner_->maxRate() : -1; }

 private:
  IceDgram* owner_;
};

// The worse of the two list positions ranks the pair and the better one breaks ties. Sender 1 with
// remote 1 gets rank 1, so it is tried before sender 0 with remote 2, which gets rank 2.
IceDgram::Pair::Pair(IceDgram* o, const plat::SharedPtr<IceSender>& s,
                     const plat::SharedPtr<IceRemote>& r, int si, int ri)
    : sender(s),
      remote(r),
      rank(std::max(si, ri)),
      subRank(std::min(si, ri)),
      senderIndex(si),
      owner(o) {
  crypto::RandomStream random;
  const uint8_t* p = random.readBytes(id, kIdLength);
  // readBytes() may return a pointer to bytes held elsewhere instead of filling the buffer it was
  // given, so they are copied in that case.
  if (p != id) memcpy(id, p, kIdLength);
  sender->prepare(remote.get());
}

IceDgram::IceDgram(const char* myEndpoint, bool learnPeerAddresses, IceHandler* handler)
    : myEndpoint_(myEndpoint),
      learnPeerAddresses_(learnPeerAddresses),
      handler_(handler),
      checkTimer_(this),
      activationTimer_(this),
      settleTimer_(this),
      view_(new View(this)),
      viewHandle_(view_) {}

IceDgram::~IceDgram() {
  checkTimer_.stop();
  activationTimer_.stop();
  settleTimer_.stop();
  // Handles given out by dgram() can outlive this object, so they are cut off before anything they
  // forward to is torn down.
  view_->detach();
  // A sender someone else still holds must not call into a dead object.
  if (active_) active_->sender->setHandler(nullptr);
  checking_.clear();
  exchanged_.clear();
  active_.reset();
  remotes_.clear();
}

// Pairs every sender with every remote of the same address family; list order is the order of
// preference. A pair that cannot be made is logged and skipped. If none is left, the failure is
// reported later by pace() from the timer, not from inside this call.
void IceDgram::start(const std::vector<plat::SharedPtr<IceSender>>& senders,
                     const std::vector<plat::SharedPtr<IceRemote>>& remotes, rdr::Bytes localSecret,
                     rdr::Bytes peerSecret) {
  stopped_ = false;
  for (size_t i = 0; i < senders.size(); i++) {
    senders[i]->setHandler(this);
    for (size_t j = 0; j < remotes.size(); j++) {
      if (senders[i]->family() != remotes[j]->family()) continue;
      try {
        checking_.push_back(PairPtr(new Pair(this, senders[i], remotes[j], int(i), int(j))));
      } catch (plat::Exception& e) {
        vlog.debug("UDP error during ICE: %s", e.str());
      }
    }
  }
  remotes_ = remotes;
  localSecret_ = plat::MBuf<unsigned char>(localSecret.data, localSecret.length, true);
  peerSecret_ = plat::MBuf<unsigned char>(peerSecret.data, peerSecret.length, true);
  // Each direction has its own key: messages sent are signed under the local secret and messages
  // received are checked under the peer's. The peer must hold the same two secrets the other way
  // round.
  sendKey_ = macKey(localSecret_);
  checkKey_ = macKey(peerSecret_);
  sortChecking();
  for (const PairPtr& p : checking_)
    vlog.debug("Starting ICE with pair %s <--> %s", p->sender->name(), p->remote->name());
  checkTimer_.start(kStartDelayMs);
}

// The sort is stable, so pairs with equal ranks keep their order: sender 0 with remote 1 stays
// ahead of sender 1 with remote 0, both being rank 1 and subRank 0.
void IceDgram::sortChecking() {
  std::stable_sort(checking_.begin(), checking_.end(), [](const PairPtr& a, const PairPtr& b) {
    return a->rank < b->rank || (a->rank == b->rank && a->subRank < b->subRank);
  });
}

// A member is assigned only when its text changes. Null and empty text count as different.
void IceDgram::setNames(const char* peerEndpoint, const char* peerAddress) {
  auto replace = [](plat::String& member, const char* text) {
    bool same = member.isNull() ? !text : text && strcmp(member, text) == 0;
    if (!same) member = plat::String(text);
  };
  replace(peerEndpoint_, peerEndpoint);
  replace(peerAddress_, peerAddress);
}

// Ends the search but leaves active_ in place, so an active pair goes on carrying data. received()
// still serves the acceptors after this and ignores checks.
void IceDgram::shutdown() {
  if (stopped_) return;
  checkTimer_.stop();
  activationTimer_.stop();
  checking_.clear();
  exchanged_.clear();
  stopped_ = true;
}

// Over a relay the names shift by one place: the peer is the relay server, via is the relayed
// address, and to is the remote itself.
const char* IceDgram::activePeerName() {
  if (!active_) return nullptr;
  const char* relay = active_->sender->relayServer();
  return relay ? relay : active_->remote->name();
}

const char* IceDgram::activeVia() {
  if (!active_) return nullptr;
  const char* relayed = active_->sender->relayedAddress();
  return relayed ? relayed : active_->remote->via();
}

const char* IceDgram::activeTo() {
  if (!active_) return nullptr;
  return active_->sender->relayServer() ? active_->remote->name() : active_->remote->to();
}

rdr::Bytes IceDgram::activeRelayToken() {
  return active_ ? active_->sender->relayToken() : rdr::Bytes{};
}

bool IceDgram::activePmtuDiscovery() {
  return active_ && active_->sender->pmtuDiscovery();
}

void IceDgram::send(int count, const rdr::Bytes* ranges) {
  const PairPtr& active = active_;
  PLAT_ASSERT_THROW(active.get());
  try {
    active->sender->send(count, ranges, active->remote.get());
  } catch (plat::Exception&) {
    // For kSettleMs after activation a send error is swallowed and the datagram counts as lost;
    // after that it reaches the caller.
    if (!settleTimer_.isArmed()) throw;
  }
}

int IceDgram::sendBatch(int count, const io::DgramOut* dgrams) {
  const PairPtr& active = active_;
  PLAT_ASSERT_THROW(active.get());
  try {
    return active->sender->sendBatch(count, dgrams, active->remote.get());
  } catch (plat::Exception&) {
    if (!settleTimer_.isArmed()) throw;
    // Lost as a datagram may be.
    return count;
  }
}

std::optional<rdr::Bytes> IceDgram::receive() {
  throw plat::Exception("unsupported");
}

void IceDgram::setHandler(io::DgramHandler*) {
  throw plat::Exception("unsupported");
}

int IceDgram::mtu() {
  return active_ ? active_->sender->mtu() : 0;
}

void IceDgram::raiseMaxRecvSize(int size) {
  // The limit only grows. Testing the sign first keeps a negative size from turning into a huge
  // unsigned one.
  if (size > 0 && uint32_t(size) > maxRecvSize_) maxRecvSize_ = uint32_t(size);
}

int64_t IceDgram::maxRate() {
  return active_ ? active_->sender->maxRate(active_->remote.get()) : -1;
}

void IceDgram::registerAcceptor(io::PacketAcceptor* a, uint16_t localPort, uint16_t remotePort,
                                bool add) {
  // Laid out like the first four bytes of a received packet, remote port first: remote 5000 and
  // local 4000 give 0x13880FA0. Registering with remote port 0 leaves just the local port, which
  // received() tries as a fallback for any remote port.
  uint32_t key = uint32_t(remotePort) << 16 | localPort;
  std::map<uint32_t, io::PacketAcceptor*>& pas = pas_;
  PLAT_ASSERT(!pas.count(key) || pas[key] == a);
  if (add)
    pas[key] = a;
  else
    pas.erase(key);
}

plat::SharedPtr<io::Dgram> IceDgram::dgram() {
  return viewHandle_;
}

bool IceDgram::handleTimeout(plat::Timer* timer) {
  if (timer == &checkTimer_) {
    pace();
  } else if (timer == &activationTimer_) {
    fail("ICE timed out");
  }
  // The settle timer only marks its time.
  return false;
}

void IceDgram::fail(const char* text) {
  // Timers and pairs are gone before the handler hears of the failure, and stopped_ is already
  // set.
  shutdown();
  handler_->iceFailed(plat::Exception(text));
}

// One tick sends one request, to the first pair in rank order not yet served in this pass. When
// all have been served, a new pass starts or, once the passes are used up, exhausted() decides
// what follows.
void IceDgram::pace() {
  if (checking_.empty()) {
    fail("No candidate pairs available");
    return;
  }
  auto it = std::find_if(checking_.begin(), checking_.end(),
                         [](const PairPtr& p) { return !p->sentThisPass; });
  if (it == checking_.end()) {
    if (passes_ >= handshakes()) {
      exhausted();
      return;
    }
    for (const PairPtr& p : checking_) p->sentThisPass = false;
    passes_++;
    it = checking_.begin();
  }
  PairPtr pair = *it;
  int gap = interval();
  int n = int(checking_.size());
  // The last pair in the list is followed by a longer wait that fills up the pass: 3 pairs at 24
  // ms leave kPassMs - 72. With many pairs that drops below the gap, and the gap is used.
  int delay = it + 1 == checking_.end() ? std::max(gap, kPassMs - n * gap) : gap;
  // Started before the send, because an error there can end in fail(), which stops the timer;
  // starting it afterwards would arm it again on a stopped search.
  checkTimer_.start(delay);
  pair->sentThisPass = true;
  try {
    sendCheck(pair, CHECK_REQUEST, nullptr, false);
  } catch (plat::Exception& e) {
    clearAfterError(pair->sender.get(), pair->remote.get(), e);
  }
}

// The message is marker, type, then for a request the pair's own id and active flag, then for a
// reply the peer's id and the flag being echoed, and last the MAC. replyId may be null only for a
// plain request.
void IceDgram::sendCheck(const PairPtr& pair, uint8_t type, const uint8_t* replyId,
                         bool replyFlag) {
  bool isActive = active_.get() == pair.get();
  const char* s = pair->sender->name();
  const char* r = pair->remote->name();
  if (type == CHECK_REQUEST) {
    vlog.debug("Sending request for %s <--> %s, active=%d", s, r, isActive ? 1 : 0);
    // Only a new pair moves on, so a request repeated in a later pass does not set back a pair
    // that has already been answered.
    if (pair->state == PAIR_NEW) pair->state = PAIR_REQUESTED;
  } else if (type == CHECK_REPLY) {
    vlog.debug("Sending reply for %s <--> %s", s, r);
  } else {
    vlog.debug("Sending request and reply for %s <--> %s, active=%d", s, r, isActive ? 1 : 0);
  }
  uint8_t msg[kMaxCheckLength];
  int n = 0;
  msg[n++] = kMarker;
  msg[n++] = type;
  if (type != CHECK_REPLY) {
    memcpy(msg + n, pair->id, kIdLength);
    n += kIdLength;
    msg[n++] = isActive ? 1 : 0;
  }
  if (type != CHECK_REQUEST) {
    memcpy(msg + n, replyId, kIdLength);
    n += kIdLength;
    msg[n++] = replyFlag ? 1 : 0;
  }
  // The MAC covers everything before it, marker and type included, and is written directly behind
  // those bytes.
  checkMac(sendKey_, n, msg, msg + n);
  n += kMacLength;
  rdr::Bytes b{n, msg};
  pair->sender->send(1, &b, pair->remote.get());
}

// Needs at least two bytes, which received() has checked. On success the ids in check point into
// data, so they are good only as long as the datagram is.
bool IceDgram::parseCheck(int length, const uint8_t* data, Check* check) {
  // The type is read as a signed byte and compared unsigned.
  unsigned type = unsigned(int(int8_t(data[1])));
  // A byte of 0xFF becomes -1 and then the largest unsigned value, so it is refused here along
  // with 3 and above.
  if (type >= 3) return false;
  // The length must fit the type exactly, which keeps the reads of the MAC and of both parts
  // inside the datagram.
  if (length != kHeaderLength + bodyLength(uint8_t(type)) + kMacLength) return false;
  uint8_t mac[kMacLength];
  checkMac(checkKey_, length - kMacLength, data, mac);
  if (!plat::constantTimeEqual(mac, data + length - kMacLength, kMacLength)) return false;
  check->type = uint8_t(type);
  const uint8_t* p = data + kHeaderLength;
  if (type != CHECK_REPLY) {
    check->requestId = p;
    check->requestActive = p[kIdLength] != 0;
    p += kPartLength;
  }
  if (type != CHECK_REQUEST) {
    check->replyId = p;
    check->replyActivated = p[kIdLength] != 0;
  }
  return true;
}

void IceDgram::received(IceSender* sender, int length, const uint8_t* data,
                        const plat::SharedPtr<IceRemote>& source) {
  try {
    if (active_ && length >= 4) {
      uint32_t key = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 |
                     uint32_t(data[3]);
      auto it = pas_.find(key);
      // No acceptor for this exact port pair, so try one registered with remote port 0, whose key
      // is the local port alone.
      if (it == pas_.end()) it = pas_.find(key & 0xffff);
      // A port match is not enough: the packet must have come over the active sender from the
      // active remote. Otherwise it is still looked at as a check.
      if (it != pas_.end() && active_->sender->isSame(sender) &&
          active_->remote->equals(source.get())) {
        it->second->receivePacket(length, data);
        return;
      }
    }
    if (length < 2 || data[0] != kMarker || stopped_) return;
    Check check;
    if (!parseCheck(length, data, &check)) return;
    // Done only after the MAC has been verified, so a source address is not added on the strength
    // of an unsigned packet. Learning ends once a pair is active.
    if (learnPeerAddresses_ && !active_) learn(source);
    PairPtr pair = findPair(sender, source.get());
    if (!pair) return;
    try {
      if (check.requestId) handleRequest(pair, check.requestId, check.requestActive);
      if (check.replyId) handleReply(pair, check.replyId, check.replyActivated);
    } catch (plat::Exception& e) {
      clearAfterError(pair->sender.get(), nullptr, e);
    }
  } catch (plat::Exception& e) {
    vlog.error("dgramReadable error: %s", e.str());
  }
}

// Adds a remote that was not in the peer's list, with one new pair for each distinct sender still
// being checked in the same family. It takes the next free index, so after 3 known remotes it gets
// index 3 and ranks behind them. If no pair can be made, the address is not remembered.
void IceDgram::learn(const plat::SharedPtr<IceRemote>& source) {
  for (const auto& r : remotes_)
    if (r->equals(source.get())) return;
  if (remotes_.size() >= size_t(kMaxRemotes)) return;
  vlog.debug("Discovered new peer address %s", source->name());
  if (checking_.empty()) return;
  int n = int(remotes_.size());
  std::vector<PairPtr> made;
  for (const PairPtr& p : checking_) {
    bool done = std::any_of(made.begin(), made.end(),
                            [&](const PairPtr& m) { return m->sender->isSame(p->sender.get()); });
    if (done || source->family() != p->sender->family()) continue;
    try {
      made.push_back(PairPtr(new Pair(this, p->sender, source, p->senderIndex, n)));
    } catch (plat::Exception& e) {
      vlog.debug("UDP error during ICE: %s", e.str());
    }
  }
  if (made.empty()) return;
  remotes_.push_back(source);
  checking_.insert(checking_.end(), made.begin(), made.end());
  sortChecking();
}

// The active pair is searched too, so requests the peer repeats after activation still get their
// reply.
IceDgram::PairPtr IceDgram::findPair(IceSender* sender, IceRemote* source) {
  auto matches = [&](const PairPtr& p) {
    return p->sender->isSame(sender) && p->remote->equals(source);
  };
  for (const PairPtr& p : checking_)
    if (matches(p)) return p;
  for (const PairPtr& p : exchanged_)
    if (matches(p)) return p;
  if (active_ && matches(active_)) return active_;
  return PairPtr();
}

// A new pair answers and asks in one message, while one whose own request is already out only
// answers. In both cases the flag is just echoed; it takes a further request with the flag set to
// establish and activate the pair.
void IceDgram::handleRequest(const PairPtr& pair, const uint8_t* id, bool flag) {
  vlog.debug("Received request for %s <--> %s, activate=%d", pair->sender->name(),
             pair->remote->name(), flag ? 1 : 0);
  switch (pair->state) {
    case PAIR_NEW:
      pair->state = PAIR_ANSWERED;
      sendCheck(pair, CHECK_REQUEST_REPLY, id, flag);
      return;
    case PAIR_REQUESTED:
      pair->state = PAIR_ANSWERED;
      sendCheck(pair, CHECK_REPLY, id, flag);
      return;
    default:
      sendCheck(pair, CHECK_REPLY, id, flag);
      if (!flag) return;
      if (pair->state != PAIR_ESTABLISHED) established(pair);
      // The mark is set only if activate() succeeded, so later flagged requests on this pair are
      // answered and nothing more.
      if (!pair->activated && activate(pair)) pair->activated = true;
  }
}

void IceDgram::handleReply(const PairPtr& pair, const uint8_t* id, bool flag) {
  if (memcmp(id, pair->id, kIdLength) != 0) return;
  vlog.debug("Received reply for %s <--> %s, activated=%d", pair->sender->name(),
             pair->remote->name(), flag ? 1 : 0);
  // Establishing takes the peer's request as well as its reply. A reply that arrives while the
  // pair is merely requested is not remembered; the request sent in the next pass draws another.
  if (pair->state == PAIR_ANSWERED && !flag) established(pair);
}

void IceDgram::established(const PairPtr& pair) {
  vlog.debug("Established connection %s <--> %s", pair->sender->name(), pair->remote->name());
  pair->state = PAIR_ESTABLISHED;
  auto it = std::find(checking_.begin(), checking_.end(), pair);
  if (it == checking_.end()) return;
  // The caller's pair is its own copy, not a reference into checking_, so it survives the erase.
  checking_.erase(it);
  exchanged_.push_back(pair);
  // With nothing left to check, pacing stops and the wait for the peer's activating request
  // begins. Otherwise the remaining pairs go on being checked.
  if (checking_.empty()) {
    checkTimer_.stop();
    activationTimer_.start(activationWaitMs());
  }
}

bool IceDgram::activate(const PairPtr& pair) {
  vlog.debug("Activated connection %s <--> %s", pair->sender->name(), pair->remote->name());
  auto it = std::find(exchanged_.begin(), exchanged_.end(), pair);
  if (it == exchanged_.end()) return false;
  exchanged_.erase(it);
  // Set before select(), so the pair stays active even if that throws.
  active_ = pair;
  try {
    pair->sender->select(pair->remote.get());
  } catch (plat::Exception& e) {
    // The unbound sender still reaches the remote.
    vlog.debug("UDP error during ICE: %s", e.str());
  }
  exchanged_.clear();
  checking_.clear();
  checkTimer_.stop();
  activationTimer_.stop();
  // Armed before the handler is told, so that datagrams it sends from inside iceSucceeded()
  // already fall under the settling period.
  settleTimer_.start(kSettleMs);
  handler_->iceSucceeded();
  return true;
}

// A null remote clears every pair of the sender; otherwise just the pair with that remote goes.
// Pairs in exchanged_ are left alone.
void IceDgram::clearAfterError(IceSender* sender, IceRemote* remote, const plat::Exception& e) {
  vlog.debug("UDP error during ICE: %s", e.str());
  // After success there is nothing left to clear, and no failure to report.
  if (stopped_ || active_) return;
  auto* sys = dynamic_cast<const plat::SystemException*>(&e);
  // A refused port may only mean that the peer is not listening yet, so the pair is kept for the
  // next pass.
  if (sys && sys->getErrno() == ECONNREFUSED) return;
  std::vector<PairPtr> kept;
  std::vector<PairPtr> cleared;
  for (const PairPtr& p : checking_) {
    if (p->sender->isSame(sender) && (!remote || p->remote->equals(remote))) {
      vlog.debug("Clearing %s <--> %s due to error", p->sender->name(), p->remote->name());
      cleared.push_back(p);
    } else {
      kept.push_back(p);
    }
  }
  // The cleared pairs (and maybe the failing sender) go when this returns.
  checking_.swap(kept);
  if (checking_.empty()) exhausted();
}

// Without an established pair the search fails at once. With one, the peer's activating request
// may still come, so the activation timer is started instead.
void IceDgram::exhausted() {
  if (active_) return;
  if (exchanged_.empty())
    fail("ICE timed out");
  else
    activationTimer_.start(activationWaitMs());
}

void IceDgram::toAcceptors(const plat::Exception& e) {
  for (auto& entry : pas_) entry.second->receiveError(e);
}

// Once a pair is active the error goes to every registered acceptor, whichever sender it came
// from. Before that it costs the sender all its pairs still being checked.
void IceDgram::mtuExceeded(IceSender* sender, const plat::Exception& e) {
  if (active_)
    toAcceptors(e);
  else
    clearAfterError(sender, nullptr, e);
}

void IceDgram::senderError(IceSender* sender, const plat::Exception& e) {
  // Errors during the settling period are dropped here just as send() swallows them; later ones
  // take the same route as an exceeded MTU.
  if (settleTimer_.isArmed()) return;
  mtuExceeded(sender, e);
}

}  // namespace hosted
