/*
 * Runs one media line of a peer connection: its part in offers and answers, its SSRC, its RTCP
 * reports and its pause state. An exchange goes through answerOffer or applyAnswer, then
 * usePendingSsrc and completeExchange, which informs the sender or receiver. Arriving packets and
 * reports fill stats_, from which sendReports builds what goes back. Pausing uses two separate
 * IDs: pauseId_ for requests the peer makes of our sender, and requestPauseId_ for the media the
 * peer sends.
 */
#include "kqcore/libs/rtp/Track.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Base64.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/PseudoRandomStream.h"
#include "kqcore/libs/rtp/RtcpWriter.h"
#include "kqcore/libs/rtp/RtpPacket.h"
#include "kqcore/libs/rtp/RtpPeerConnection.h"
#include "kqcore/libs/rtp/SdpSession.h"

namespace rtp {

namespace {

plat::LogSrc trackLog("Track");

// The position in this table is the media type number, which both lookups below rely on.
const char* const kMediaNames[] = {"audio", "video"};

// Loss beyond this is no plausible count: the source is taken for a new one.
constexpr int32_t kMaxPlausibleLost = 4194303;
// Round trips are limited to 60 s (in 1/65536 s).
constexpr int32_t kMaxRoundTrip = 3932160;

struct OfferedFb {
  const char* type;
  const char* subtype;
  const char* parameters;
};
// What a track offers and accepts, for every payload type.
const OfferedFb kVideoFb[] = {
    {"nack", nullptr, nullptr}, {"ccm", "fir", nullptr}, {"ccm", "pause", "nowait"}};

std::vector<SdpRtcpFb> offeredFeedback(uint32_t mediaType) {
  std::vector<SdpRtcpFb> fb;
  // Types other than video start at entry 2 and so offer only the pause feedback; an entry
  // inserted before it would shift that.
  for (size_t i = mediaType == kVideo ? 0 : 2; i < std::size(kVideoFb); i++)
    fb.emplace_back(-1, kVideoFb[i].type, kVideoFb[i].subtype, kVideoFb[i].parameters);
  return fb;
}

// Same encoding, whatever the payload type number.
bool sameEncoding(const MediaFormat& a, const MediaFormat& b) {
  return a.encodingName == b.encodingName && a.clockRate == b.clockRate &&
         a.encodingParams == b.encodingParams;
}

int swapDirection(int d) {
  // Exchanges the two lowest bits, so 1 becomes 2, 2 becomes 1, and 0 and 3 stay as they are.
  return ((d & 1) << 1) | ((d >> 1) & 1);
}

// `t` in units of `clockRate`, cut to 32 bits: only differences of these
// values matter, so they wrap rather than saturate.
uint32_t rtpUnits(plat::Time t, int clockRate) {
  if (t <= 0 || clockRate <= 0) return 0;
  // The product needs 128 bits: with 100-ns units and a 90000 Hz clock, 64 bits would overflow
  // once t passes about 237 days.
  return uint32_t(static_cast<unsigned __int128>(t) * unsigned(clockRate) / plat::kTimeUnitsPerSec);
}

uint32_t ntpMiddle(uint64_t ntp) {
  // Keeps the low 16 bits of the seconds and the high 16 bits of the fraction, which gives a
  // wrapping clock in units of 1/65536 s.
  return uint32_t(ntp >> 16);
}

// A duration as 1/65536 s.
uint32_t delayUnits(plat::Time d) {
  if (d <= 0) return 0;
  // Half a second, 5000000 units of 100 ns, becomes 32768.
  int64_t v = d * 65536 / plat::kTimeUnitsPerSec;
  return v > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(v);
}

int32_t addSaturated(int32_t a, int32_t b) {
  int64_t v = int64_t(a) + b;
  return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

const char* mediaTypeName(uint32_t type) {
  return type < std::size(kMediaNames) ? kMediaNames[type] : nullptr;
}

// Ignores letter case and gives -1 for null or an unknown name. The receiver constructor casts
// that to unsigned, which lies beyond the table, so mediaTypeName returns null for it.
int mediaTypeFromName(const char* name) {
  if (!name) return -1;
  for (size_t i = 0; i < std::size(kMediaNames); i++)
    if (strcasecmp(name, kMediaNames[i]) == 0) return int(i);
  return -1;
}

Track::Track(RtpPeerConnection* peer, uint32_t mediaType, const char* profile)
    : peer_(peer), mediaType_(mediaType), profile_(profile) {
  init();
}

// The factory is called last, so the receiver is handed a track that already has its identity,
// CNAME and pending SSRC.
Track::Track(RtpPeerConnection* peer, ReceiverFactory& factory)
    : peer_(peer),
      mediaType_(uint32_t(mediaTypeFromName(factory.mediaName()))),
      profile_("RTP/AVPF") {
  init();
  pendingSsrc_ = peer_->newSsrc(0, nullptr);
  receiver_.reset(factory.makeReceiver(this));
}

void Track::init() {
  plat::Uuid::generate(identity_);
  plat::Uuid second;
  plat::Uuid::generate(second);
  cname_ = plat::base64Encode(12, second.data());
  rdr::PseudoRandomStream random(42, false);
  pauseId_ = random.readRandomBelow(65536);
}

Track::~Track() {
  receiver_.reset();
  sender_.reset();
  peer_->callback()->trackDestroyed(this);
}

SenderOrReceiver* Track::side() const {
  // Both set at once breaks the track's basic rule. Neither set is normal, as after stop, so
  // callers must test for null.
  PLAT_ASSERT(!sender_ || !receiver_);
  if (sender_) return sender_.get();
  return receiver_.get();
}

void Track::setSender(Sender* sender) {
  srTimer_.stop();
  sender_.reset(sender);
  // Called only for its assertion that the track does not hold a receiver as well.
  side();
  peer_->requestNegotiation(false);
  if (!sender) return;
  pendingSsrc_ = peer_->newSsrc(0, nullptr);
  // Leaving the paused state uses up the ID, just as an accepted RESUME does, so a late PAUSE for
  // the previous sender no longer matches.
  if (pauseState_ == kPaused) pauseId_++;
  pauseState_ = kPlaying;
}

void Track::stop() {
  stopped_ = 1;
  srTimer_.stop();
  rrTimer_.stop();
  requestTimer_.stop();
  sender_.reset();
  receiver_.reset();
  peer_->requestNegotiation(true);
}

void Track::takeNewPendingSsrc(const std::vector<uint32_t>& exclusions) {
  pendingSsrc_ = peer_->newSsrc(int(exclusions.size()), exclusions.data());
}

void Track::checkPayloadTypes(const std::vector<MediaFormat>& formats) {
  // An SSRC already pending is kept, since it will replace the current one anyway.
  if (remote_.formatsConflict(formats) && !pendingSsrc_) takeNewPendingSsrc({});
}

void Track::addLineTail(SdpMedia& m) const {
  if (!mid_.isNull()) m.mid = mid_;
  // The pending SSRC takes precedence, so the peer hears of it in an offer before usePendingSsrc
  // makes it the current one.
  uint32_t announced = pendingSsrc_ ? pendingSsrc_ : ssrc_;
  if (announced) {
    SdpSsrc& s = m.ssrcs.emplace_back();
    s.ssrc = announced;
    s.cname = cname_;
  }
  m.attributes.emplace_back("rtcp-mux");
  m.attributes.emplace_back("rtcp-rsize");
}

void Track::addToOffer(SdpSession& session) {
  if (stopped_) return;
  SdpMedia& m = session.media.emplace_back();
  m.media = plat::String(mediaTypeName(mediaType_));
  m.protocol = profile_;
  m.port = 9;
  m.trackIdentity = identity_;
  int next = 96;
  // A receiving side names what it can take in the same way.
  if (SenderOrReceiver* s = side()) s->addFormats(m, next);
  if (mediaType_ == kAudio) {
    // Formats once agreed stay on offer, so the peer may keep using them.
    for (const MediaFormat& f : acceptedFormats_) {
      bool present = std::any_of(m.formats.begin(), m.formats.end(),
                                 [&](const MediaFormat& g) { return sameEncoding(f, g); });
      if (present) continue;
      // A sender numbers the format itself through next. Otherwise the number is one above the
      // highest on the line: with 96 and 111 present it is 112.
      if (sender_) {
        sender_->addFormat(f, m, next);
        continue;
      }
      int pt = 96;
      for (const MediaFormat& g : m.formats) pt = std::max(pt, g.payloadType + 1);
      MediaFormat copy = f;
      copy.payloadType = pt;
      m.formats.push_back(std::move(copy));
    }
  }
  // Has to come before addLineTail, which announces the SSRC that this call may replace.
  checkPayloadTypes(m.formats);
  m.feedback = offeredFeedback(mediaType_);
  // A sender without any format of its own does not count as sending, even though the line is
  // filled from the last exchange below.
  m.direction = (sender_ && !m.formats.empty() ? SdpMedia::kSendOnly : 0) |
                (receiver_ ? SdpMedia::kRecvOnly : 0);
  // A media line needs a format to be read at all: with nothing of our own
  // the formats of the last exchange keep the line valid.
  if (m.formats.empty()) m.formats = remote_.formats;
  addLineTail(m);
}

void Track::answerOffer(const SdpSession& remoteSession, const SdpMedia& remoteMedia,
                        SdpSession& answerSession, bool isNew) {
  if (stopped_) {
    answerSession.media.push_back(remoteMedia.makeRejected());
    return;
  }
  // The owner is told before side() is read, so a sender attached during this callback already
  // takes part in selecting the formats.
  peer_->callback()->trackOffered(this, remoteMedia, answerSession, isNew);
  std::vector<MediaFormat> answerFormats, accepted;
  if (SenderOrReceiver* s = side()) s->selectFormats(remoteMedia.formats, answerFormats, accepted);
  bool inactive = answerFormats.empty();
  // With nothing acceptable, or no sender or receiver at all, the offered formats are echoed and
  // the line becomes inactive instead of being rejected.
  if (inactive) {
    answerFormats = remoteMedia.formats;
    accepted = remoteMedia.formats;
  }
  if (mid_.isNull()) mid_ = remoteMedia.mid;
  SdpMedia a;
  a.media = plat::String(mediaTypeName(mediaType_));
  a.protocol = profile_;
  a.port = 9;
  a.trackIdentity = identity_;
  a.formats = std::move(answerFormats);
  for (SdpRtcpFb& ours : offeredFeedback(mediaType_)) {
    // Only feedback offered for all payload types (-1) is matched; an entry tied to a single
    // payload type brings nothing into the answer.
    bool offered = std::any_of(
        remoteMedia.feedback.begin(), remoteMedia.feedback.end(),
        [&](const SdpRtcpFb& f) { return f.payloadType == -1 && rtcpFbMatch(f, ours, false); });
    if (offered) a.feedback.push_back(std::move(ours));
  }
  checkPayloadTypes(a.formats);
  // Each of our directions needs the opposite one from the peer: a sender facing a send-only offer
  // gets no direction at all.
  if (inactive)
    a.direction = SdpMedia::kInactive;
  else
    a.direction =
        (sender_ && (remoteMedia.direction & SdpMedia::kRecvOnly) ? SdpMedia::kSendOnly : 0) |
        (receiver_ && (remoteMedia.direction & SdpMedia::kSendOnly) ? SdpMedia::kRecvOnly : 0);
  uint32_t announced = pendingSsrc_ ? pendingSsrc_ : ssrc_;
  // Both ends would use the same SSRC, so another is drawn that avoids all those in the offer.
  // This must precede usePendingSsrc, which puts it into use, and addLineTail, which announces it.
  if (announced && remoteSession.hasSsrc(announced)) takeNewPendingSsrc(remoteSession.allSsrcs());
  usePendingSsrc();
  addLineTail(a);
  // The peer's description is derived from our answer: same line, but with the formats as the peer
  // wrote them, its own SSRCs and the direction seen from its end. The copies are made before a
  // and accepted are moved away.
  remote_ = a;
  remote_.formats = accepted;
  remote_.direction = swapDirection(a.direction);
  remote_.ssrcs = remoteMedia.ssrcs;
  acceptedFormats_ = std::move(accepted);
  answerSession.media.push_back(std::move(a));
  completeExchange();
}

void Track::applyAnswer(const SdpMedia& remoteMedia) {
  if (mid_.isNull()) mid_ = remoteMedia.mid;
  if (stopped_) return;
  // Compares with the formats of the previous exchange, so it must run before remote_ is
  // overwritten.
  checkPayloadTypes(remoteMedia.formats);
  usePendingSsrc();
  remote_ = remoteMedia;
  acceptedFormats_ = remoteMedia.formats;
  completeExchange();
}

// Puts a pending SSRC into use. The old one is ended with a BYE while ssrc_ still holds it, and
// the reception statistics start afresh.
void Track::usePendingSsrc() {
  if (pendingSsrc_) {
    if (ssrc_) sendBye(ssrc_, "Changed SSRC");
    ssrc_ = pendingSsrc_;
    pendingSsrc_ = 0;
    stats_ = Stats();
  }
  if (receiver_ && !receiver_->wantMedia()) sendReports(now(), false, true);
}

void Track::completeExchange() {
  // Statistics survive a renegotiation as long as the peer still lists their SSRC; otherwise they
  // restart on the first one listed. An SSRC of 0 means the source is unknown, and receiver
  // reports wait until a packet or report names it.
  if (remote_.ssrcs.empty())
    stats_.reset(0);
  else if (!stats_.ssrc || !remote_.hasSsrc(stats_.ssrc))
    stats_.reset(remote_.ssrcs.front().ssrc);
  if (sender_ && maxPayload() < kMinPayload) {
    // Nothing could be sent: better no media than packets the path drops.
    trackLog.info(
        "Media not started: packets of %d bytes leave no room for a payload after the "
        "%d-byte RTP header",
        peer_->maxPacketSize(), RtpPacket::kHeaderSize);
  } else {
    // A timer already running is left alone, so that a renegotiation does not restart the doubling
    // schedule of the sender reports.
    if (sender_ && peerReceives() && !srTimer_.isArmed()) srTimer_.start(0);
    if (SenderOrReceiver* s = side()) s->negotiated();
  }
  peer_->callback()->trackNegotiated(this);
}

// Somebody else uses our SSRC. The change cannot wait for an exchange, so the new one takes effect
// at once, completeExchange informs the sender or receiver, and an offer follows to announce it.
void Track::ownSsrcReceived() {
  if (!ssrc_) return;
  sendBye(ssrc_, "Collision detected");
  ssrc_ = peer_->newSsrc(0, nullptr);
  pendingSsrc_ = 0;
  stats_.reset(0);
  completeExchange();
  peer_->requestNegotiation(true);
}

plat::Time Track::now() const {
  return peer_->now();
}

bool Track::handleTimeout(plat::Timer* timer) {
  if (timer == &srTimer_)
    sendReports(now(), true, false);
  else if (timer == &rrTimer_)
    sendReports(now(), false, true);
  return false;
}

void Track::sendReports(plat::Time now, bool srDue, bool rrForced) {
  // A receiver report is due at the third video packet or the tenth audio packet. If fewer arrive,
  // rrTimer_ forces one 8 ms (video) or 100 ms (audio) after it was armed.
  uint32_t rrPackets = mediaType_ == kVideo ? 3 : 10;
  bool rrDue =
      receiver_ && peerSends() && stats_.ssrc && (rrForced || packetsSinceRr_ >= rrPackets);
  // True when more than a second has passed since the timer was set: an interval of 4000 ms with
  // 2500 ms left has run for 1500 ms. A due receiver report then takes the sender report along.
  bool earlySr = srTimer_.isArmed() && plat::Time(srTimer_.getInterval()) * plat::kTimeUnitsPerMs -
                                               srTimer_.getRemaining() >
                                           1000 * plat::kTimeUnitsPerMs;
  bool sr = sender_ && peerReceives() && (srDue || (earlySr && rrDue));
  // The interval doubles from 0 to 1, 2, 4 ms and so on up to the maximum. It is restarted even if
  // writeSr then finds nothing to report, so the sender is asked again later.
  if (sr) srTimer_.start(std::clamp(srTimer_.getInterval() * 2, 1, kMaxSrIntervalMs));
  if (rrDue) {
    packetsSinceRr_ = 0;
    rrTimer_.stop();
  } else if (receiver_ && stats_.ssrc && packetsSinceRr_ > 0 && !rrTimer_.isArmed()) {
    rrTimer_.start(mediaType_ == kVideo ? 8 : 100);
  }
  if (!sr && !rrDue) return;

  uint8_t buf[RtpPacket::kMaxSize];
  RtcpWriter w(buf, std::min(peer_->maxPacketSize(), RtpPacket::kMaxSize));
  const char* label;
  if (sr && writeSr(w, now, rrDue)) {
    label = rrDue ? "SR/RR" : "SR";
    w.writeSdesCname(ssrc_, cname_);
    // Repeated with the sender reports for as long as the pause lasts, which makes up for a lost
    // PAUSED packet.
    if (pauseState_ == kPaused)
      w.writePauseResume(ssrc_, ssrc_, RtcpReader::PAUSED, uint16_t(pauseId_), pausedParam_);
    if (!rrDue && stats_.rrtrReceived)
      w.writeXrDlrr(ssrc_, stats_.ssrc, ntpMiddle(stats_.lastRrtrNtp),
                    delayUnits(now - stats_.lastRrtrArrival));
  } else if (rrDue) {
    label = "RR";
    RtcpReportBlock block = makeReportBlock(now);
    w.writeRr(ssrc_, 1, &block);
    // Carries our clock, so that the peer can answer with a DLRR block, from which reportReceived
    // works out the round trip.
    w.writeXrRrtr(ssrc_, ntpFromTime(now));
    debugLog_.log(2, "Sent ack %u seq, %d total packets lost", block.extHighestSeq,
                  block.cumulativeLost);
  } else {
    return;
  }
  bool nacksDone = !receiver_ || receiver_->writeNacks(w);
  peer_->sendRtcp(w.length(), buf, label);
  while (!nacksDone) {
    RtcpWriter more(buf, std::min(peer_->maxPacketSize(), RtpPacket::kMaxSize));
    nacksDone = receiver_->writeNacks(more);
    // Ends the loop if the receiver claims to have more but wrote nothing, which would otherwise
    // repeat for ever.
    if (more.length() == 0) break;
    peer_->sendRtcp(more.length(), buf, "NACKS");
  }
}

bool Track::writeSr(RtcpWriter& w, plat::Time now, bool withBlock) {
  int clockRate = 0;
  uint32_t packetCount = 0, octetCount = 0;
  // Must be settled before makeReportBlock, which clears the interval counts: on false,
  // sendReports falls back to a plain receiver report that still needs them.
  if (!sender_->senderInfo(clockRate, packetCount, octetCount, w)) return false;
  RtcpReportBlock block;
  if (withBlock) block = makeReportBlock(now);
  w.writeSr(ssrc_, ntpFromTime(now), rtpUnits(now, clockRate), packetCount, octetCount,
            withBlock ? 1 : 0, &block);
  return true;
}

RtcpReportBlock Track::makeReportBlock(plat::Time now) {
  RtcpReportBlock b;
  b.ssrc = stats_.ssrc;
  b.extHighestSeq = stats_.extHighestSeq;
  b.jitter = stats_.jitter;
  if (stats_.srReceived) {
    b.lsr = ntpMiddle(stats_.lastSrNtp);
    b.dlsr = delayUnits(now - stats_.lastSrArrival);
  }
  // Fraction in 1/256: 5 lost of 100 gives 12. A negative count, caused by duplicates, gives 0,
  // and a total loss is held at 255 to fit the byte.
  if (stats_.intervalExpected > 0)
    b.fractionLost = uint8_t(
        std::clamp<int64_t>(int64_t(stats_.intervalLost) * 256 / stats_.intervalExpected, 0, 255));
  b.cumulativeLost =
      std::clamp(stats_.cumulativeLost, RtcpReportBlock::kMinLost, RtcpReportBlock::kMaxLost);
  // The fraction covers only the time since the last block, so building a block has this side
  // effect and should happen once per report sent.
  stats_.intervalLost = stats_.intervalExpected = 0;
  return b;
}

void Track::sendBye(uint32_t ssrc, const char* reason) {
  uint8_t buf[RtpPacket::kMaxSize];
  RtcpWriter w(buf, sizeof(buf));
  w.writeBye(ssrc, reason);
  peer_->sendRtcp(w.length(), buf, "BYE");
}

void Track::sendPauseResume(uint32_t sender, uint32_t target, uint8_t type, uint16_t id,
                            uint32_t parameter, const char* label) {
  uint8_t buf[64];
  RtcpWriter w(buf, sizeof(buf));
  w.writePauseResume(sender, target, type, id, parameter);
  peer_->sendRtcp(w.length(), buf, label);
}

// Time since our report was sent, less the time the peer held it. With the clock at 200000, lsr
// 190000 and a delay of 6723, the remaining 3277 units are about 50 ms.
plat::Time Track::roundTrip(plat::Time now, uint32_t lsr, uint32_t delay) {
  // Signed, so that a peer clock slightly ahead gives 0 rather than 60 s.
  int32_t units = int32_t(ntpMiddle(ntpFromTime(now)) - lsr - delay);
  return plat::Time(std::clamp(units, 0, kMaxRoundTrip)) * plat::kTimeUnitsPerSec / 65536;
}

void Track::reportReceived(const RtcpReader::Record& r, plat::Time now) {
  if (r.senderSsrc != stats_.ssrc) stats_.reset(r.senderSsrc);
  if (r.packetType == kRtcpSr) {
    stats_.lastSrNtp = r.ntp;
    stats_.lastSrArrival = now;
    stats_.srReceived = 1;
  }
  for (const RtcpReportBlock& b : r.reportBlocks) {
    if (!ssrc_ || b.ssrc != ssrc_) continue;
    if (b.lsr == 0) {
      // The peer has no SR of ours yet: start the schedule again.
      if (sender_ && peerReceives()) srTimer_.start(0);
      continue;
    }
    // The test for a pending SSRC keeps further reports with the same count from drawing a new one
    // and asking for negotiation again.
    if ((b.cumulativeLost < -kMaxPlausibleLost || b.cumulativeLost > kMaxPlausibleLost) &&
        !pendingSsrc_) {
      takeNewPendingSsrc({});
      peer_->requestNegotiation(true);
    }
    plat::Time rtt = roundTrip(now, b.lsr, b.dlsr);
    if (sender_) sender_->receiverReport(now, rtt, b.extHighestSeq, b.cumulativeLost);
  }
  for (const RtcpReader::XrBlock& x : r.xrBlocks) {
    if (x.blockType == kRtcpXrRrtr) {
      stats_.lastRrtrNtp = x.ntp;
      stats_.lastRrtrArrival = now;
      stats_.rrtrReceived = 1;
    } else if (x.blockType == kRtcpXrDlrr && ssrc_ && x.ssrc == ssrc_ && receiver_) {
      receiver_->dlrrRtt(roundTrip(now, x.lrr, x.dlrr));
    }
  }
}

void Track::rtpReceived(const RtpPacket& p, plat::Time now) {
  debugLog_.log(2, "Received pkt %hu (%dB, %u ts)", p.seq, p.payloadLength, p.timestamp);
  if (p.ssrc != stats_.ssrc) {
    debugLog_.log(1, "SSRC changed (%u -> %u)", stats_.ssrc, p.ssrc);
    stats_.reset(p.ssrc);
  }
  if (!stats_.seqPrimed) {
    stats_.extHighestSeq = stats_.expectedSeq = p.seq;
    stats_.seqPrimed = 1;
  }
  // The signed 16-bit difference carries the count across a wrap: from 65535 to sequence number 2
  // is 3 ahead, giving 65538. Late packets come out negative and leave the highest number alone.
  int16_t ahead = int16_t(uint16_t(p.seq - uint16_t(stats_.extHighestSeq)));
  if (ahead > 0) stats_.extHighestSeq += uint32_t(ahead);

  const MediaFormat* format = remote_.findFormat(p.payloadType);
  if (format && format->clockRate > 0) {
    uint32_t transit = rtpUnits(now, format->clockRate) - p.timestamp;
    // Transit times are comparable only within one payload type, since another may run on a
    // different clock rate.
    if (stats_.jitterPrimed && stats_.lastPayloadType == p.payloadType) {
      // The difference is taken modulo 2^32, so a timestamp wrap is no jump.
      int64_t d = std::llabs(int64_t(int32_t(transit - stats_.lastTransit)));
      // Jumps of 300 seconds or more are left out of the jitter. Otherwise it moves by a sixteenth
      // of the difference: from 160 with a new difference of 320 it becomes 170. The first
      // difference is taken whole.
      if (d < 300 * int64_t(format->clockRate)) {
        int64_t j = stats_.jitter;
        stats_.jitter = uint32_t(j == 0 ? d : j + (d - j) / 16);
      }
    }
    stats_.lastTransit = transit;
    stats_.lastPayloadType = p.payloadType;
    stats_.jitterPrimed = 1;
  }

  int16_t delta = int16_t(uint16_t(p.seq - uint16_t(stats_.expectedSeq)));
  // Expecting 100 and receiving 103 counts 3 lost of 4 expected, and 104 comes next. If 101 then
  // arrives late, one loss is taken back and the expected number stays. Duplicates also subtract
  // one, so the total can go negative. A jump of 1000 or more restarts the sequence without
  // counting any loss.
  if (std::abs(delta) <= 999) {
    int32_t lost = std::max<int32_t>(delta, -1);
    if (delta) debugLog_.log(2, "Lost packets: %d", lost);
    stats_.cumulativeLost = addSaturated(stats_.cumulativeLost, lost);
    stats_.intervalLost = addSaturated(stats_.intervalLost, lost);
    if (delta >= 0) {
      stats_.intervalExpected = addSaturated(stats_.intervalExpected, delta + 1);
      stats_.expectedSeq = uint32_t(p.seq) + 1;
    }
  } else {
    stats_.expectedSeq = uint32_t(p.seq) + 1;
  }
  packetsSinceRr_++;
  if (!receiver_) return;
  receiver_->rtpReceived(p);
  // Only a packet newer than the last one before the pause shows that the peer plays again; one
  // sent earlier and delivered late does not. The ID then moves on as after a RESUME
  // acknowledgement.
  if (remotePaused_ && int16_t(uint16_t(p.seq - uint16_t(stats_.lastSeqBeforePause))) > 0) {
    remotePaused_ = 0;
    requestPauseId_++;
  }
  sendReports(now, false, false);
}

void Track::handleNack(int count, const uint16_t* seqs) {
  if (sender_) sender_->nack(count, seqs);
}

void Track::handleFir(int count, const uint32_t* ssrcs) {
  if (sender_) sender_->fir(count, ssrcs);
}

void Track::pauseResumeRequest(const RtcpReader::Record& r) {
  PLAT_ASSERT_THROW(r.pauseResume == RtcpReader::PAUSE || r.pauseResume == RtcpReader::RESUME);
  const char* name = RtcpReader::pauseResumeName(r.pauseResume);
  debugLog_.log(1, "%s peerSsrc=%u mySsrc=%u id=%u seq=%u myId=%u", name, r.senderSsrc,
                r.targetSsrc, unsigned(r.pauseId), r.pausedParam, unsigned(pauseId()));
  if (!sender_ || !peerReceives()) {
    trackLog.debug("ignoring %s request on inactive track %u", name, ssrc_);
    return;
  }
  bool resume = r.pauseResume == RtcpReader::RESUME;
  // Acknowledged before the ID is checked and with the peer's own ID, so a repeated RESUME still
  // gets its answer when the first acknowledgement was lost.
  if (resume) {
    uint8_t buf[64];
    RtcpWriter w(buf, sizeof(buf));
    w.writeResumeAck(ssrc_, r.pauseId);
    peer_->sendRtcp(w.length(), buf, "RESUME-ACK");
  }
  // The refusal carries our current ID, which the peer can use for its next request. A RESUME with
  // another ID needs no refusal unless we are paused, because the media is already flowing.
  if (r.pauseId != pauseId()) {
    trackLog.debug("%s request by %u id %u != %u", name, r.senderSsrc, unsigned(r.pauseId),
                   unsigned(pauseId()));
    if (resume && pauseState_ != kPaused) return;
    sendPauseResume(ssrc_, ssrc_, RtcpReader::REFUSED, pauseId(), 0, "PAUSE_REFUSED");
    return;
  }
  if (!resume) {
    if (pauseState_ == kPlaying) {
      trackLog.debug("PAUSE request by %u accepted, entered pausing state, ID %u", r.senderSsrc,
                     unsigned(pauseId()));
      // Only the start of the pause: PAUSED is not sent until the sender has drained and calls
      // pauseCompleted with its last sequence number.
      pauseState_ = kPausing;
      sender_->pauseStateChanged();
    } else if (pauseState_ == kPausing) {
      trackLog.debug("PAUSE request by %u duplicate during pausing state", r.senderSsrc);
    } else {
      trackLog.debug("PAUSE request by %u duplicate", r.senderSsrc);
      sendPauseResume(ssrc_, ssrc_, RtcpReader::PAUSED, pauseId(), pausedParam_, "PAUSED");
    }
    return;
  }
  if (pauseState_ == kPlaying) {
    trackLog.debug("RESUME request by %u duplicate", r.senderSsrc);
  } else if (pauseState_ == kPausing) {
    trackLog.debug("RESUME request by %u accepted, canceling pausing state", r.senderSsrc);
    pauseState_ = kPlaying;
    // The sender is still draining towards the pause: it must hear that it
    // goes on playing, or it would stop anyway.
    sender_->pauseStateChanged();
  } else {
    trackLog.debug("RESUME request by %u accepted, entering playing state", r.senderSsrc);
    pauseState_ = kPlaying;
    // The ID changes only when a completed pause ends; cancelling one that was still draining
    // keeps it.
    pauseId_++;
    sender_->pauseStateChanged();
  }
}

void Track::pauseCompleted(uint32_t lastSeq) {
  if (pauseState_ == kPlaying) {
    // A RESUME cancelled the pause while the sender drained.
    trackLog.debug("SSRC %u: PAUSE completion after a RESUME ignored", ssrc_);
    return;
  }
  if (pauseState_ != kPaused) {
    trackLog.debug("SSRC %u: PAUSE request completed, entered paused state", ssrc_);
    pauseState_ = kPaused;
  }
  // Kept for later repeats, which go out with sender reports and in answer to duplicate PAUSE
  // requests.
  pausedParam_ = lastSeq;
  sendPauseResume(ssrc_, ssrc_, RtcpReader::PAUSED, pauseId(), pausedParam_, "PAUSED");
}

void Track::pauseResumeNotification(const RtcpReader::Record& r) {
  PLAT_ASSERT_THROW(r.pauseResume == RtcpReader::PAUSED || r.pauseResume == RtcpReader::REFUSED);
  const char* name = RtcpReader::pauseResumeName(r.pauseResume);
  debugLog_.log(1, "%s notification peerSsrc=%u mySsrc=%u id=%u seq=%u peerId=%u", name,
                r.senderSsrc, ssrc_, unsigned(requestPauseId_), r.pausedParam, unsigned(r.pauseId));
  // Signed 16-bit distance, so IDs compare correctly across a wrap: ours 65535 and the peer's 1
  // give 2, meaning newer.
  int16_t age = int16_t(uint16_t(r.pauseId - requestPauseId_));
  if (r.pauseResume == RtcpReader::PAUSED) {
    // Skips notifications with an older ID and repeats of a pause already recorded, which senders
    // send regularly.
    if (age < 0 || (age == 0 && remotePaused_)) return;
    trackLog.debug("Paused notification received from %u", r.senderSsrc);
    remotePaused_ = 1;
    requestPauseId_ = r.pauseId;
    if (r.senderSsrc != stats_.ssrc) stats_.reset(r.senderSsrc);
    stats_.lastSeqBeforePause = r.pausedParam;
    if (receiver_) receiver_->peerPaused(r.pausedParam);
  } else if (age == 0) {
    trackLog.debug("PAUSE/RESUME request refused by %u, backing off", r.senderSsrc);
    requestTimer_.start(kMaxSrIntervalMs);
  } else {
    trackLog.debug("PAUSE/RESUME request refused by %u, retrying with fresh pause ID",
                   r.senderSsrc);
    // The refusal shows which ID the peer expects, so it is adopted whether it is ahead of ours or
    // behind.
    requestPauseId_ = r.pauseId;
  }
}

void Track::resumeAckReceived(uint16_t pauseId) {
  debugLog_.log(1, "Resume ack ID %u", unsigned(pauseId));
  // A repeated acknowledgement has no effect, since the first one clears the flag and moves the ID
  // on.
  if (pauseId == requestPauseId_ && remotePaused_) {
    remotePaused_ = 0;
    requestPauseId_++;
  }
}

int Track::maxPayload() const {
  return std::max(0, peer_->maxPacketSize() - RtpPacket::kHeaderSize);
}

void Track::peerAwayChanged() {
  // Shares the hook for pause changes; the sender can tell the two apart through peerAway.
  if (sender_) sender_->pauseStateChanged();
}

bool Track::peerAway() const {
  return peer_->peerAway();
}

io::Dgram* Track::dgram() const {
  return peer_->dgram();
}

const char* Track::peerAddress() const {
  return peer_->peerAddress();
}

void Track::requestNegotiation(bool offerRequired) {
  peer_->requestNegotiation(offerRequired);
}

}  // namespace rtp
