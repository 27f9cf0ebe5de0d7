/*
 * Finds a socket and server address that reach each other by exchanging keyed check messages, then
 * carries other datagrams between them. The timer sends requests pair by pair, while incoming
 * datagrams go through handle, which answers checks and passes the rest of the active pair's
 * traffic to Path. Sockets, servers and pairs sit in vectors that only grow, so the indices that
 * link them stay valid. A pair moves from chosen_ to active_, and neither is ever reset. Sockets
 * must be added before start, which pairs only those it finds.
 */
#include "tools/refviewer/ViewerIce.h"

#include <cstring>

#include "kqcore/base/crypto/RandomStream.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/String.h"
#include "libs/hosted/IceCheckLabel.h"

namespace refviewer {

namespace {

constexpr int kIdLength = 16;
// An id and its active flag byte: 17 bytes for each request or reply part.
constexpr int kPart = kIdLength + 1;
// Datagrams taken from one socket per readiness.
constexpr int kReadBatch = 64;

// HMAC-SHA-256 cut to the first kMacLength of its 32 bytes; `out` needs room for that many.
void mac(const plat::MBuf<unsigned char>& key, int length, const uint8_t* data, uint8_t* out) {
  crypto::HmacSha h(256, key.length(), key.data());
  h.update(length, data);
  uint8_t full[32];
  h.final(full, sizeof full);
  memcpy(out, full, ViewerIce::kMacLength);
}

}  // namespace

// The active pair as a datagram transport: what the checks pass up is handed
// out by receive during the handler's call.
class ViewerIce::Path : public io::Dgram {
 public:
  explicit Path(ViewerIce* owner) : owner_(owner) {}
  void detach() { owner_ = nullptr; }

  // pending_ is set only while the handler runs, so a handler that does not call receive in that
  // time loses the datagram. With no handler set it is dropped.
  void deliver(int length, const uint8_t* data) {
    if (!handler_) return;
    pending_ = rdr::Bytes{length, data};
    handler_->dgramReadable(this);
    pending_ = {};
  }

  void send(int count, const rdr::Bytes* ranges) override {
    if (!owner_ || owner_->active_ < 0) throw plat::Exception("no active ICE pair");
    const Pair& p = owner_->pairs_[size_t(owner_->active_)];
    owner_->locals_[size_t(p.local)]->sendTo(count, ranges, p.server, nullptr);
  }
  // One system call for what the association sends in one pass.
  int sendBatch(int count, const io::DgramOut* dgrams) override {
    if (!owner_ || owner_->active_ < 0) throw plat::Exception("no active ICE pair");
    const Pair& p = owner_->pairs_[size_t(owner_->active_)];
    return owner_->locals_[size_t(p.local)]->sendBatchTo(count, dgrams, p.server, nullptr);
  }
  // Clears pending_ as it hands it out, so a handler that reads until nullopt gets the datagram
  // once.
  std::optional<rdr::Bytes> receive() override {
    rdr::Bytes b = pending_;
    pending_ = {};
    if (!b.data) return std::nullopt;
    return b;
  }
  void setHandler(io::DgramHandler* handler) override { handler_ = handler; }
  const char* displayName() override { return "ICE path"; }
  const char* myEndpoint() override { return "ICE path"; }
  int maxRecvSize() override { return maxRecv_; }
  // The limit only ever rises, and a rise is passed on to the sockets added so far.
  void raiseMaxRecvSize(int size) override {
    if (size <= maxRecv_) return;
    maxRecv_ = size;
    if (owner_)
      for (auto& s : owner_->locals_) s->raiseMaxRecvSize(size);
  }
  void* attachment() override { return attachment_; }
  void setAttachment(void* a) override { attachment_ = a; }
  int mtu() override {
    if (!owner_ || owner_->active_ < 0) return 0;
    const Pair& p = owner_->pairs_[size_t(owner_->active_)];
    return owner_->locals_[size_t(p.local)]->mtuTowards(&p.server);
  }

 private:
  ViewerIce* owner_;
  io::DgramHandler* handler_ = nullptr;
  rdr::Bytes pending_;
  int maxRecv_ = 0;
  void* attachment_ = nullptr;
};

ViewerIce::ViewerIce(Callback* callback, const Options& options)
    : callback_(callback), options_(options), paceTimer_(this), path_(new Path(this)) {}

// A holder of path() can keep the Path alive after this object. Detaching it makes its later sends
// throw and its mtu return 0 instead of reaching freed sockets.
ViewerIce::~ViewerIce() {
  paceTimer_.stop();
  path_->detach();
  for (auto& s : locals_) s->setHandler(nullptr);
}

io::IpInfo ViewerIce::addLocal(const io::IpInfo& bindAddress) {
  locals_.emplace_back(new io::UdpDgram(bindAddress));
  // An association's bursts want room.
  locals_.back()->setBufferSizes();
  locals_.back()->setHandler(this);
  return locals_.back()->localAddress();
}

// HKDF under a fixed salt: the same secret gives the same key on both ends, which is what lets one
// side check the other's MAC.
plat::MBuf<unsigned char> ViewerIce::keyOf(const plat::MBuf<unsigned char>& secret) {
  return crypto::hkdf(256, 64, hosted::kIceCheckSaltLength, hosted::kIceCheckSalt, secret.length(),
                      secret.data(), 0, nullptr);
}

// Writes marker, type, request part, reply part, then the MAC over all of these. The caller must
// keep type in step with hasRequest and hasReply, because decode works out the parts from the type
// alone.
std::vector<uint8_t> ViewerIce::encode(const Message& m, const plat::MBuf<unsigned char>& key) {
  std::vector<uint8_t> out{kMarker, m.type};
  if (m.hasRequest) {
    out.insert(out.end(), m.requestId, m.requestId + kIdLength);
    out.push_back(m.requestActive ? 1 : 0);
  }
  if (m.hasReply) {
    out.insert(out.end(), m.replyId, m.replyId + kIdLength);
    out.push_back(m.replyActive ? 1 : 0);
  }
  // The buffer grows before data() is taken, since resize may move it. `at` is both the length the
  // MAC covers and the place it goes.
  size_t at = out.size();
  out.resize(at + kMacLength);
  mac(key, int(at), out.data(), out.data() + at);
  return out;
}

// Fills `out` only once the length and the MAC have both matched; on false it is left as it was.
bool ViewerIce::decode(int length, const uint8_t* data, const plat::MBuf<unsigned char>& key,
                       Message* out) {
  if (length < 2 || data[0] != kMarker || data[1] > 2) return false;
  // Type 0 is a request, 1 a reply, 2 both. The length must fit exactly: 2 + 17 + 16 = 35 bytes
  // for types 0 and 1, and 2 + 34 + 16 = 52 for type 2.
  bool request = data[1] != 1, reply = data[1] != 0;
  int expected = 2 + (request ? kPart : 0) + (reply ? kPart : 0) + kMacLength;
  if (length != expected) return false;
  uint8_t m[kMacLength];
  mac(key, length - kMacLength, data, m);
  // Compared in constant time, so the time taken does not tell how many bytes matched.
  if (!plat::constantTimeEqual(m, data + length - kMacLength, kMacLength)) return false;
  out->type = data[1];
  out->hasRequest = request;
  out->hasReply = reply;
  const uint8_t* p = data + 2;
  if (request) {
    memcpy(out->requestId, p, kIdLength);
    out->requestActive = p[kIdLength] != 0;
    p += kPart;
  }
  if (reply) {
    memcpy(out->replyId, p, kIdLength);
    out->replyActive = p[kIdLength] != 0;
  }
  return true;
}

// Gives the pair a random id that all its requests carry, so a reply to any of them, even a late
// one, is recognised.
void ViewerIce::addPair(int local, const io::IpInfo& server) {
  Pair p{local, server, {}, 0, false};
  crypto::RandomStream random;
  const uint8_t* r = random.readBytes(p.id, kIdLength);
  // readBytes may return a pointer other than the buffer it was given; the bytes are then copied
  // in.
  if (r != p.id) memcpy(p.id, r, kIdLength);
  pairs_.push_back(p);
}

int ViewerIce::findPair(int local, const io::IpInfo& server) const {
  for (size_t i = 0; i < pairs_.size(); i++)
    if (pairs_[i].local == local && pairs_[i].server == server) return int(i);
  return -1;
}

void ViewerIce::start(const std::vector<io::IpInfo>& serverAddresses,
                      const plat::MBuf<unsigned char>& ownSecret,
                      const plat::MBuf<unsigned char>& serverSecret) {
  sendKey_ = keyOf(ownSecret);
  checkKey_ = keyOf(serverSecret);
  for (const io::IpInfo& s : serverAddresses) {
    // The cap counts addresses, not pairs, and includes those whose family no local socket has.
    if (int(servers_.size()) >= options_.maxServerAddresses) break;
    servers_.push_back(s);
    for (size_t l = 0; l < locals_.size(); l++)
      if (locals_[l]->localAddress().family() == s.family()) addPair(int(l), s);
  }
  running_ = true;
  // The first request goes out from the timer, not from within this call.
  paceTimer_.start(0);
}

void ViewerIce::stop() {
  running_ = false;
  paceTimer_.stop();
}

plat::SharedPtr<io::Dgram> ViewerIce::path() {
  return path_;
}

io::IpInfo ViewerIce::activeLocal() const {
  return active_ < 0 ? io::IpInfo()
                     : locals_[size_t(pairs_[size_t(active_)].local)]->localAddress();
}

io::IpInfo ViewerIce::activeServer() const {
  return active_ < 0 ? io::IpInfo() : pairs_[size_t(active_)].server;
}

std::vector<io::IpInfo> ViewerIce::serverAddresses() const {
  return servers_;
}

void ViewerIce::sendOn(int pair, const Message& m) {
  std::vector<uint8_t> bytes = encode(m, sendKey_);
  rdr::Bytes b{int(bytes.size()), bytes.data()};
  const Pair& p = pairs_[size_t(pair)];
  try {
    locals_[size_t(p.local)]->sendTo(1, &b, p.server, nullptr);
  } catch (plat::Exception&) {
    // A lost check is what the next round is for.
  }
}

// Sends the pair's own id and, if asked, the answer to a server request in the same message. The
// active flag is set only for the chosen or active pair, which is how the server learns of the
// choice.
void ViewerIce::sendRequest(int pair, bool withReply, const uint8_t* replyId, bool replyFlag) {
  Pair& p = pairs_[size_t(pair)];
  Message m;
  m.type = withReply ? 2 : 0;
  m.hasRequest = true;
  memcpy(m.requestId, p.id, kIdLength);
  m.requestActive = pair == chosen_ || pair == active_;
  if (withReply) {
    m.hasReply = true;
    memcpy(m.replyId, replyId, kIdLength);
    m.replyActive = replyFlag;
  }
  // Counted even if the send then fails, so a pair that cannot send still uses up its rounds.
  p.sent++;
  sendOn(pair, m);
}

void ViewerIce::sendReply(int pair, const uint8_t* replyId, bool replyFlag) {
  Message m;
  m.type = 1;
  m.hasReply = true;
  memcpy(m.replyId, replyId, kIdLength);
  m.replyActive = replyFlag;
  sendOn(pair, m);
}

// Sends one request per tick. Until a pair is chosen it goes round them all: with three pairs, 0,
// 1, 2, 0 and so on. After that only the chosen one is asked. Each tick restarts the timer itself,
// so a return before that ends the pacing.
bool ViewerIce::handleTimeout(plat::Timer*) {
  if (!running_ || active_ >= 0 || pairs_.empty()) return false;
  int pair;
  if (chosen_ >= 0) {
    pair = chosen_;
  } else {
    pair = int(next_ % pairs_.size());
    next_++;
  }
  // Rounds spent before the choice count too: with 100 allowed and 30 already sent, the chosen
  // pair has 70 left. With none chosen, a pair that is used up lets its tick pass unsent until all
  // the others are done.
  if (pairs_[size_t(pair)].sent >= options_.maxRounds) {
    bool allDone = true;
    for (const Pair& p : pairs_) allDone = allDone && p.sent >= options_.maxRounds;
    if (chosen_ >= 0 || allDone) {
      running_ = false;
      callback_->iceGaveUp(
          this, chosen_ >= 0 ? "the server did not take the chosen pair" : "no pair answered");
      return false;
    }
  } else {
    sendRequest(pair, false, nullptr, false);
  }
  paceTimer_.start(options_.intervalMs);
  return false;
}

void ViewerIce::dgramReadable(io::Dgram* dgram) {
  int local = -1;
  for (size_t i = 0; i < locals_.size(); i++)
    if (locals_[i].get() == dgram) local = int(i);
  if (local < 0) return;
  io::UdpDgram* s = locals_[size_t(local)].get();
  io::IpInfo from;
  // The limit keeps a busy socket from holding up the event loop. A receive error also uses up a
  // turn, so repeated errors cannot loop forever.
  for (int n = 0; n < kReadBatch; n++) {
    std::optional<rdr::Bytes> d;
    try {
      d = s->recvFrom(&from, nullptr);
    } catch (plat::Exception&) {
      // An ICMP error of an earlier send; the socket goes on.
      continue;
    }
    if (!d) return;
    handle(local, from, d->length, d->data);
  }
}

// Tries each datagram as a check first, even on the active pair, as checks and data share the
// socket. What fails to decode is data if it came over the active pair, and is dropped otherwise.
void ViewerIce::handle(int local, const io::IpInfo& from, int length, const uint8_t* data) {
  bool onPath = active_ >= 0 && pairs_[size_t(active_)].local == local &&
                pairs_[size_t(active_)].server == from;
  Message m;
  if (!decode(length, data, checkKey_, &m)) {
    if (onPath) path_->deliver(length, data);
    return;
  }
  int pair = findPair(local, from);
  if (pair < 0) {
    // A server address we were not told of (a mapping on the way).
    bool known = false;
    // An address learned through one socket has no pair with the others, so a known address can
    // get here too. It gains a pair without counting towards the cap again.
    for (const io::IpInfo& s : servers_) known = known || s == from;
    if (!known) {
      if (int(servers_.size()) >= options_.maxServerAddresses) return;
      servers_.push_back(from);
    }
    addPair(local, from);
    pair = int(pairs_.size()) - 1;
  }
  if (m.hasRequest) {
    answered_++;
    // The server's id and flag are echoed as they came. If nothing has been sent on this pair yet,
    // our own request rides along, which saves waiting for the pair's turn.
    if (pairs_[size_t(pair)].sent == 0 && active_ < 0)
      sendRequest(pair, true, m.requestId, m.requestActive);
    else
      sendReply(pair, m.requestId, m.requestActive);
  }
  // The id must be this pair's own: a reply that arrives on another pair does not show that this
  // one works.
  if (m.hasReply && memcmp(m.replyId, pairs_[size_t(pair)].id, kIdLength) == 0) {
    pairs_[size_t(pair)].gotReply = true;
    // A reply to a request sent before the choice echoes a clear flag, so it cannot activate the
    // pair.
    if (pair == chosen_ && m.replyActive && active_ < 0) {
      active_ = pair;
      paceTimer_.stop();

      callback_->iceActive(this);
      return;
    }
    // The first pair answered wins and is not replaced by a later one.
    if (chosen_ < 0 && options_.activate && active_ < 0) {
      chosen_ = pair;
      // Ask at once rather than at the next interval.
      sendRequest(pair, false, nullptr, false);
    }
  }
}

}  // namespace refviewer
