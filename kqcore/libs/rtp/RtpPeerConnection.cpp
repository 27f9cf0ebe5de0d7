/*
 * Drives the SDP exchange as a state machine that throws when a step comes out of order, and keeps
 * the tracks and both SSRC maps in step with its outcome. A change to a track only marks an offer
 * as pending; the offer is built when the negotiation timer fires in STABLE, and leaves through
 * the callback's sendOffer. Local and remote answers both end in setTracks, which rebuilds the
 * maps and starts the queue timer so that held packets get another pass. A third timer watches
 * when the path last heard the peer and tells the tracks when it goes or returns.
 */
#include "kqcore/libs/rtp/RtpPeerConnection.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/PseudoRandomStream.h"

namespace rtp {

namespace {

const char* const kStateNames[] = {"STABLE", "REMOTE_OFFER", "LOCAL_PRANSWER", "LOCAL_OFFER",
                                   "REMOTE_PRANSWER"};
// One past the last entry of kStateNames, so state_ never equals it. It fills the second place in
// stateOk where a single state is allowed, and prints as "unknown".
constexpr uint32_t kNoState = 5;

const char kMidChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

}  // namespace

plat::LogSrc& RtpPeerConnection::logSrc() {
  static plat::LogSrc log("RtpPeerConnection");
  return log;
}

const char* RtpPeerConnection::stateName(uint32_t state) {
  return state < std::size(kStateNames) ? kStateNames[state] : "unknown";
}

RtpPeerConnection::RtpPeerConnection(RtpPeerConnectionCallback* callback,
                                     plat::SharedPtr<io::Dgram> dgram, const char* peerAddress)
    : callback_(callback), dgram_(std::move(dgram)), peerAddress_(peerAddress) {
  if (dgram_) dgram_->setHandler(this);
  peerTimer_.start(kPeerTimeoutMs);
}

RtpPeerConnection::~RtpPeerConnection() {
  // The transport is shared and may outlive this object, so it must stop pointing here before the
  // members go.
  if (dgram_) dgram_->setHandler(nullptr);
  negotiationTimer_.stop();
  queueTimer_.stop();
  peerTimer_.stop();
  heldPackets_.clear();
  // The maps share the tracks; the tracks go with the last share.
  remoteSsrcs_.clear();
  localSsrcs_.clear();
  tracks_.clear();
}

void RtpPeerConnection::setDgram(plat::SharedPtr<io::Dgram> dgram) {
  if (dgram == dgram_) return;
  if (dgram_) dgram_->setHandler(nullptr);
  dgram_ = std::move(dgram);
  // The cached size came from the old path's MTU; -1 makes maxPacketSize ask the new path.
  maxPacketCache_ = -1;
  if (dgram_) dgram_->setHandler(this);
}

void RtpPeerConnection::stateOk(const char* operation, uint32_t first, uint32_t second) const {
  if (state_ == first || state_ == second) return;
  throw plat::Exception(0, "%s state %s, expected %s/%s", operation, stateName(state_),
                        stateName(first), stateName(second));
}

// The zero delay puts the offer on a later pass of the event loop, outside the caller's own work,
// so several changes made in one go share one offer.
void RtpPeerConnection::armNegotiation() {
  negotiationTimer_.start(0);
}

void RtpPeerConnection::requestNegotiation(bool offerRequired) {
  // OFFER is never lowered here: a later request for ANY leaves it as it is. The difference counts
  // in takeLocalAnswer, where an answer settles ANY but not OFFER.
  if (sdpPending_ != SdpPending::OFFER)
    sdpPending_ = offerRequired ? SdpPending::OFFER : SdpPending::ANY;
  // In another state an exchange is still running. The mark stays, and the call that brings the
  // state back to STABLE arms the timer.
  if (state_ == STABLE) armNegotiation();
}

Track* RtpPeerConnection::addTrack(ReceiverFactory& factory) {
  plat::SharedPtr<Track> t(new Track(this, factory));
  tracks_.push_back(t);
  sdpPending_ = SdpPending::OFFER;
  if (state_ == STABLE) armNegotiation();
  return t.get();
}

void RtpPeerConnection::checkPeer() {
  // Zero means there is no path, or one that does not tell when it heard the peer; such a peer
  // never counts as away.
  plat::Time heard = dgram_ ? dgram_->lastReceived() : 0;
  plat::Time t = now();
  plat::Time limit = plat::Time(kPeerTimeoutMs) * plat::kTimeUnitsPerMs;
  bool away = heard != 0 && t - heard >= limit;
  if (away != peerAway_) {
    peerAway_ = away;
    if (away)
      logSrc().info("Nothing from the peer for %d s: media stopped", kPeerTimeoutMs / 1000);
    else
      logSrc().info("Peer heard again: media resumed");
    // A track may go while another is told.
    std::vector<plat::SharedPtr<Track>> tracks = tracks_;
    for (auto& track : tracks) track->peerAwayChanged();
  }
  // While the peer is there, the next look falls just past the moment its silence would reach the
  // limit. If it was heard 10 s ago, that is the limit less 10000 ms, plus 1 ms so that rounding
  // down cannot wake the timer too early.
  int next = kPeerTimeoutMs;
  if (away)
    next = kPeerReturnCheckMs;
  else if (heard != 0)
    next = int(
        std::clamp<plat::Time>((heard + limit - t) / plat::kTimeUnitsPerMs + 1, 1, kPeerTimeoutMs));
  peerTimer_.start(next);
}

bool RtpPeerConnection::handleTimeout(plat::Timer* timer) {
  if (timer == &peerTimer_) {
    checkPeer();
    return false;
  }
  if (timer == &queueTimer_) {
    // As on the read path: a bad held packet must not end the loop.
    try {
      processQueue();
    } catch (plat::Exception& e) {
      logPacketError(e);
    }
    return false;
  }
  // Only negotiationTimer_ is left. It runs only in STABLE, since both ways out of that state stop
  // it, so the state check in takeLocalOffer holds here.
  plat::String offer = takeLocalOffer();
  callback_->sendOffer(offer);
  return false;
}

plat::String RtpPeerConnection::takeLocalOffer() {
  stateOk("takeLocalOffer", STABLE, kNoState);
  pendingLocal_ = createOffer();
  sdpPending_ = SdpPending::NONE;
  negotiationTimer_.stop();
  state_ = LOCAL_OFFER;
  logSrc().info("Sending SDP media stream Offer");
  pendingLocal_->dump(logSrc());
  return pendingLocal_->toText();
}

std::unique_ptr<SdpSession> RtpPeerConnection::createOffer() {
  const SdpSession* previous = pendingLocal_ ? pendingLocal_.get() : currentLocal_.get();
  uint64_t id, version = 1;
  // The session id stays and the version counts on by one. An answer copies both from the viewer's
  // offer, so after answering version 9 the next local offer carries 10.
  if (previous) {
    id = previous->sessionId;
    version = previous->sessionVersion + 1;
  } else {
    rdr::PseudoRandomStream random(42, false);
    uint64_t high = random.readU32();
    id = (high << 32 | random.readU32()) & ~(uint64_t(1) << 63);
  }
  auto offer = std::make_unique<SdpSession>("-", id, version);
  for (const plat::SharedPtr<Track>& t : tracks_) t->addToOffer(*offer);
  SdpGroup& bundle = offer->bundleGroup();
  for (SdpMedia& m : offer->media) {
    // A track that has not been through an exchange has no mid yet. A new one is checked against
    // the mids already in the group and those of all tracks.
    if (m.mid.isNull()) m.mid = generateMid(bundle.mids);
    bundle.mids.push_back(m.mid);
  }
  return offer;
}

bool RtpPeerConnection::handleRemoteOffer(const char* text, bool cancelLocal) {
  logSrc().info("Received SDP media stream Offer");
  if (state_ == LOCAL_OFFER) {
    logSrc().info("Simultaneous Offers: %s", cancelLocal ? "cancelling local" : "ignoring remote");
    if (!cancelLocal) return false;
    // STABLE comes first so that the check below passes. If the remote text is then refused, the
    // session is left stable with its own offer due again.
    state_ = STABLE;
    pendingLocal_.reset();
    for (const plat::SharedPtr<Track>& t : tracks_) t->clearPendingSsrc();
    // What the cancelled offer carried must be offered again.
    sdpPending_ = SdpPending::OFFER;
    armNegotiation();
  }
  stateOk("handleRemoteOffer", STABLE, kNoState);
  auto offer = std::make_unique<SdpSession>();
  offer->parse(text);
  offer->dump(logSrc());
  offer->validate();
  offer->checkPorts();
  // Stored only once parsing and checks are through, so a refused offer changes neither
  // pendingRemote_ nor the state.
  pendingRemote_ = std::move(offer);
  state_ = REMOTE_OFFER;
  // sdpPending_ is kept: takeLocalAnswer reads it to decide whether an own offer must still
  // follow.
  negotiationTimer_.stop();
  return true;
}

plat::String RtpPeerConnection::takeLocalAnswer(bool provisional) {
  stateOk("takeLocalAnswer", REMOTE_OFFER, LOCAL_PRANSWER);
  // A provisional answer has already moved the offer to currentRemote_, so the answer after it is
  // built from there.
  const SdpSession& offer = state_ == REMOTE_OFFER ? *pendingRemote_ : *currentRemote_;
  currentLocal_ = createAnswer(offer);
  if (state_ == REMOTE_OFFER) currentRemote_ = std::move(pendingRemote_);
  if (provisional) {
    state_ = LOCAL_PRANSWER;
  } else {
    state_ = STABLE;
    if (sdpPending_ == SdpPending::ANY)
      sdpPending_ = SdpPending::NONE;
    else if (sdpPending_ == SdpPending::OFFER)
      armNegotiation();
  }
  logSrc().info("Sending SDP media stream %sAnswer", provisional ? "Pr" : "");
  currentLocal_->dump(logSrc());
  return currentLocal_->toText();
}

std::unique_ptr<SdpSession> RtpPeerConnection::createAnswer(const SdpSession& offer) {
  auto answer = std::make_unique<SdpSession>("-", offer.sessionId, offer.sessionVersion);
  SdpGroup& bundle = answer->bundleGroup();
  // Starts with every offered mid and drops those of rejected sections: of "v1 x2" with x2 not
  // RTP, v1 remains.
  bundle.mids = offer.bundleGroup().mids;
  std::vector<plat::SharedPtr<Track>> newTracks;
  for (const SdpMedia& m : offer.media) {
    if (!m.isRtp() || m.mid.isNull() || !bundle.contains(m.mid)) {
      // A refused section still gets its line, because sections of offer and answer are matched by
      // position.
      answer->media.push_back(m.makeRejected());
      if (!m.mid.isNull()) bundle.remove(m.mid);
      continue;
    }
    plat::SharedPtr<Track> track;
    for (const plat::SharedPtr<Track>& t : tracks_)
      if (t->mid() == m.mid) track = t;
    bool isNew = !track;
    if (isNew) {
      track.reset(new Track(this, uint32_t(mediaTypeFromName(m.media)), "RTP/AVPF"));
      // Listed before answerOffer runs, so that lookups by mid and the SSRC checks already see the
      // new track.
      tracks_.push_back(track);
    }
    track->answerOffer(offer, m, *answer, isNew);
    newTracks.push_back(track);
  }
  setTracks(std::move(newTracks));
  return answer;
}

void RtpPeerConnection::handleRemoteAnswer(const char* text, bool provisional) {
  stateOk("handleRemoteAnswer", LOCAL_OFFER, REMOTE_PRANSWER);
  auto answer = std::make_unique<SdpSession>();
  answer->parse(text);
  logSrc().info("Received SDP media stream %sAnswer", provisional ? "Pr" : "");
  answer->dump(logSrc());
  answer->validate();
  // These checks run before any track is touched: an answer refused here leaves the state and
  // pendingLocal_ alone, and another answer can still be taken.
  answer->checkAnswer(*pendingLocal_);
  applyRemoteAnswer(*answer, *pendingLocal_);
  if (provisional) {
    // pendingLocal_ stays, since the answer that follows is checked against the same offer.
    pendingRemote_ = std::move(answer);
    state_ = REMOTE_PRANSWER;
    return;
  }
  currentLocal_ = std::move(pendingLocal_);
  currentRemote_ = std::move(answer);
  pendingRemote_.reset();
  state_ = STABLE;
  if (sdpPending_ != SdpPending::NONE) armNegotiation();
}

void RtpPeerConnection::applyRemoteAnswer(const SdpSession& answer, const SdpSession& offer) {
  const SdpGroup& bundle = answer.bundleGroup();
  std::vector<plat::SharedPtr<Track>> newTracks;
  for (size_t i = 0; i < answer.media.size() && i < offer.media.size(); i++) {
    const SdpMedia& m = answer.media[i];
    if (!m.isRtp() || m.mid.isNull() || !bundle.contains(m.mid)) continue;
    // Port 0 means the section was refused, unless bundle-only says that it shares the group's
    // transport.
    if (m.port == 0 && !m.hasAttribute("bundle-only")) continue;
    plat::SharedPtr<Track> track = findTrackById(offer.media[i].trackIdentity.data());
    if (!track) continue;
    track->applyAnswer(m);
    newTracks.push_back(track);
  }
  setTracks(std::move(newTracks));
}

void RtpPeerConnection::setTracks(std::vector<plat::SharedPtr<Track>> newTracks) {
  // Holds the old tracks alive until the new list and both maps stand, so that none is destroyed
  // while they are being rebuilt.
  std::vector<plat::SharedPtr<Track>> old = std::move(tracks_);
  tracks_ = std::move(newTracks);
  for (const plat::SharedPtr<Track>& t : old) {
    bool kept = std::find(tracks_.begin(), tracks_.end(), t) != tracks_.end();
    // A track still waiting for its first exchange stays.
    if (!kept && t->mid().isNull() && !t->stopped()) tracks_.push_back(t);
  }
  remoteSsrcs_.clear();
  localSsrcs_.clear();
  for (const plat::SharedPtr<Track>& t : tracks_) {
    if (t->ssrc()) localSsrcs_[t->ssrc()] = t;
    for (const SdpSsrc& s : t->remoteDescription().ssrcs) remoteSsrcs_[s.ssrc] = t;
  }
  old.clear();
  mappingChanged_ = true;
  queueTimer_.start(0);
}

bool RtpPeerConnection::isSsrcInUse(uint32_t ssrc) const {
  // Goes through the tracks instead of localSsrcs_, because that map lacks pending SSRCs and
  // tracks added since the last setTracks.
  for (const plat::SharedPtr<Track>& t : tracks_)
    if (t->ssrc() == ssrc || (t->pendingSsrc() && t->pendingSsrc() == ssrc)) return true;
  return remoteSsrcs_.count(ssrc) != 0;
}

uint32_t RtpPeerConnection::newSsrc(int count, const uint32_t* exclusions) {
  rdr::PseudoRandomStream random(42, false);
  for (;;) {
    // The draw ends at 0xFFFFFFFD, so adding 1 gives 1 to 0xFFFFFFFE: never 0, which stands for no
    // SSRC, and never all ones.
    uint32_t candidate = random.readRandomBelow(0xFFFFFFFE) + 1;
    if (std::find(exclusions, exclusions + count, candidate) != exclusions + count) continue;
    if (!isSsrcInUse(candidate)) return candidate;
  }
}

bool RtpPeerConnection::hasTrackWithMid(const char* mid) const {
  return std::any_of(tracks_.begin(), tracks_.end(),
                     [&](const plat::SharedPtr<Track>& t) { return t->mid() == mid; });
}

plat::SharedPtr<Track> RtpPeerConnection::findTrackById(const unsigned char* id) const {
  for (const plat::SharedPtr<Track>& t : tracks_)
    if (std::memcmp(t->identity().data(), id, plat::Uuid::kSize) == 0) return t;
  return {};
}

plat::String RtpPeerConnection::generateMid(const std::vector<plat::String>& used) const {
  rdr::PseudoRandomStream random(42, false);
  // Each collision lengthens the next try, from 5 to 11 to 23 characters.
  for (int length = 5;; length = 2 * length + 1) {
    std::string mid;
    for (int i = 0; i < length; i++) mid += kMidChars[random.readRandomBelow(62)];
    bool taken = hasTrackWithMid(mid.c_str()) ||
                 std::any_of(used.begin(), used.end(),
                             [&](const plat::String& u) { return u == mid.c_str(); });
    if (!taken) return plat::String(mid.c_str());
  }
}

int RtpPeerConnection::maxPacketSize() {
  if (!dgram_) return 0;
  int recv = dgram_->maxRecvSize();
  if (recv > 0) return std::clamp(recv, 128, 1500);
  if (maxPacketCache_ >= 0) return maxPacketCache_;
  int mtu = dgram_->mtu();
  // A small path stays small: a larger packet would not get through.
  maxPacketCache_ = mtu > 0 ? std::min(mtu, 1200) : 512;
  return maxPacketCache_;
}

void RtpPeerConnection::sendRtcp(int length, const uint8_t* bytes, const char* label) {
  try {
    if (!dgram_) throw plat::Exception("No datagram path");
    dgram_->sendBytes(bytes, length);
  } catch (plat::Exception& e) {
    char text[plat::Exception::kDisplaySize];
    e.display(text, sizeof(text));
    // A failure that repeats with the same text is logged once. The label is not compared, so
    // another kind of packet failing the same way stays silent too.
    if (lastRtcpError_ == text) return;
    logSrc().info("Error sending RTCP %s packet: %s", label, text);
    lastRtcpError_ = plat::String(text);
  }
}

}  // namespace rtp
