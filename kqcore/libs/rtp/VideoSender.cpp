/*
 * Sends a track's video one frame at a time: a frame is requested from the source, handed to the
 * packetiser, and its packets are queued and sent as the bandwidth model allows. state_ moves from
 * waiting to grabbing to encoding and back, so a second frame is not started while one is under
 * way. Sent packets become records that wait for receiver reports, or move to a separate list once
 * they time out. Lost data is not sent again as it was: its screen area goes back to the source as
 * lost, and a later frame encodes it anew. Key frames, spread over several frames as slices,
 * repair what this may miss. Negotiation has to set up an encoder before the cycle can start.
 */
#include "kqcore/libs/rtp/VideoSender.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kqcore/base/io/Dgram.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rfb/ColourMap.h"
#include "kqcore/base/rfb/PixelBuffer.h"
#include "kqcore/libs/rtp/SdpMedia.h"
#include "kqcore/libs/rtp/ThreadedVideoPacketiser.h"
#include "kqcore/libs/rtp/Track.h"
#include "kqcore/libs/rtp/VideoEncoder.h"

namespace rtp {

namespace {

// A static inside the function is built on first use, so the log exists whichever caller comes
// first.
plat::LogSrc& senderLog() {
  static plat::LogSrc log("RtpVideoSender");
  return log;
}

constexpr int64_t kUnitsPerMs = plat::kTimeUnitsPerMs;

double toMs(plat::Time t) {
  return double(t) / double(kUnitsPerMs);
}

// How far the frame number at the last key frame's start may lag behind.
constexpr uint16_t kMaxKeyStartAge = 0x4000;

// Losses counted from a report weigh this many packets at most.
constexpr int64_t kMaxReportedLoss = 1000;

// The index of `seq` in `list`, else list.size(). The list is in send
// order, so the numbers grow (modulo 16 bits) from its front; a gap in them,
// even one back to older numbers, does not disturb the search.
template <typename List>
size_t findSeq(const List& list, uint16_t seq) {
  if (list.empty()) return list.size();
  uint16_t base = list[0].seq;
  // Distances from the front number keep the order across the 16-bit wrap: with 65534 at the
  // front, number 1 lies at distance 3 and sorts after 65535 at distance 1.
  uint16_t want = uint16_t(seq - base);
  size_t lo = 0, hi = list.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (uint16_t(list[mid].seq - base) < want)
      lo = mid + 1;
    else
      hi = mid;
  }
  // The loop ends at the first record that is not before the wanted one, which may be a different
  // number or the end of the list, so the match is checked here.
  if (lo < list.size() && list[lo].seq == seq) return lo;
  return list.size();
}

// The parameters are statics inside their accessors; calling these during static initialisation
// creates them before the first sender is built.
[[maybe_unused]] const bool senderParamsDeclared = [] {
  VideoSender::keyIntervalFramesParam();
  VideoSender::keyIntervalMsParam();
  VideoSender::keyRefreshPeriodParam();
  VideoSender::rtoRttVarMultiplierParam();
  VideoSender::captureDelayParam();
  VideoSender::maxPacketizeDelayParam();
  VideoSender::keyFramesEnabledParam();
  VideoSender::shortKeyIntervalMsParam();
  VideoSender::maxSendRateParam();
  return true;
}();

}  // namespace

plat::IntParameter& VideoSender::keyIntervalFramesParam() {
  static plat::IntParameter p("RtpKeyIntervalFrames", "Interval (in frames) between RTP keyframes",
                              50, true, nullptr, 1, 10000);
  return p;
}
plat::IntParameter& VideoSender::keyIntervalMsParam() {
  static plat::IntParameter p("RtpKeyIntervalMs", "Interval (in ms) between RTP keyframes", 5000,
                              true, nullptr, 1, 1000000);
  return p;
}
// The minimum of 1 matters, because addKeySlice divides by this value.
plat::IntParameter& VideoSender::keyRefreshPeriodParam() {
  static plat::IntParameter p("RtpKeyRefreshPeriod",
                              "Number of frames over which a keyframe is spread", 15, true, nullptr,
                              1, 100);
  return p;
}
// This is read when a sender's queue is constructed, so a change affects senders built later, not
// running ones.
plat::IntParameter& VideoSender::rtoRttVarMultiplierParam() {
  static plat::IntParameter p("RtpRtoRttVarMultiplier",
                              "Multiplier applied to RTT variation when calculating the RTO "
                              "interval for RTP packets",
                              4, true, nullptr, 1, 100);
  return p;
}
// In milliseconds, and read again at every maybeGrab, so a change takes effect on running senders.
plat::IntParameter& VideoSender::captureDelayParam() {
  static plat::IntParameter p("_RtpCaptureDelay", "", 10, true, nullptr, 0, 2147483647);
  return p;
}
plat::IntParameter& VideoSender::maxPacketizeDelayParam() {
  static plat::IntParameter p("_RtpMaxPacketizeDelay", "", 50, true, nullptr, 0, 2147483647);
  return p;
}
plat::BoolParameter& VideoSender::keyFramesEnabledParam() {
  static plat::BoolParameter p("_RtpKeyFramesEnabled", "", true);
  return p;
}
plat::IntParameter& VideoSender::shortKeyIntervalMsParam() {
  static plat::IntParameter p("_RtpShortKeyIntervalMs", "", 2000, true, nullptr, 0, 2147483647);
  return p;
}
// With -1 the constructor takes the limit from the datagram connection instead.
plat::IntParameter& VideoSender::maxSendRateParam() {
  static plat::IntParameter p("_RtpVideoMaxSendRate", "", -1, true, nullptr, -1, 2147483647);
  return p;
}

// ---- Construction ----

VideoSender::Queue::Queue(VideoSender* o, Clock clock) : owner(o), bbr(this, clock) {
  rto.init(1000, 150, 60000, rtoRttVarMultiplierParam());
}

// The codec info falls back to the factory's, and may end up null; addFormats then offers nothing
// and acceptFormat refuses.
VideoSender::VideoSender(Track* track, VideoSource* source, VideoEncoderFactory* factory,
                         VideoCodecInfo* codecInfo, Clock clock)
    : track_(track),
      source_(source),
      factory_(factory),
      codecInfo_(codecInfo ? codecInfo
                 : factory ? factory->codecInfo()
                           : nullptr),
      clock_(clock),
      keyIntervalFrames_(uint32_t(int(keyIntervalFramesParam()))),
      keyRefreshPeriod_(uint32_t(int(keyRefreshPeriodParam()))),
      keyIntervalTime_(plat::Time(int(keyIntervalMsParam())) * kUnitsPerMs),
      queue_(this, clock) {
  io::Dgram* dgram = track_->dgram();
  // The connection's attachment holds a round trip time stored as an integer in the pointer, put
  // there by receiverReport. A new sender on the same connection thus starts from a measured
  // value, or from 0 if there is none.
  int64_t rtt = dgram ? int64_t(reinterpret_cast<intptr_t>(dgram->attachment())) : 0;
  int64_t maxRate = maxSendRateParam();
  if (maxRate == -1) maxRate = dgram ? dgram->maxRate() : -1;
  queue_.bbr.init(rtt, maxRate);
  packetiser_ = VideoPacketiser::create(this);
  threaded_ = dynamic_cast<ThreadedVideoPacketiser*>(packetiser_.get()) != nullptr;
  sessionStart_ = lastStateChange_ = lastKeyTime_ = now();
  queue_.discard();
  rtoTimer_.stop();
  keyTimer_.stop();
}

// The statistics are logged while the members still exist. The packetiser was created with a
// pointer to this sender, so it is released here, before the other members are destroyed.
VideoSender::~VideoSender() {
  logSessionStats();
  if (!track_->stopped() && source_) source_->stopVideo();
  rtoTimer_.stop();
  keyTimer_.stop();
  packetiser_.reset();
}

void VideoSender::logSessionStats() {
  // At least one time unit, so that the percentages do not divide by zero.
  plat::Time session = std::max<plat::Time>(now() - sessionStart_, 1);
  // The three shares may add up to less than 100, because addFrameTime books a period when it ends
  // and the one still running is not counted.
  auto pct = [session](plat::Time t) { return double(t) / double(session) * 100.0; };
  debugLog_.log(0, "Session time: %llds", static_cast<long long>(session / plat::kTimeUnitsPerSec));
  debugLog_.log(0, "    %4.1f%% waiting for changes", pct(waitingForChanges_));
  debugLog_.log(0, "    %4.1f%% encoding (and sending)", pct(encoding_));
  debugLog_.log(0, "    %4.1f%% waiting for frames to be sent", pct(waitingForSend_));
  if (encoding_ != 0 && statRawBytes_ != 0) {
    double pxPerSec = double(statPixels_) / (double(encoding_) / double(plat::kTimeUnitsPerSec));
    // 480000 is the pixel count of an 800x600 frame, so 4800000 px/s is shown as 10 f/s.
    debugLog_.log(0, "Encoding performance: %.0f px/s (%.1f f/s @ 800x600)", pxPerSec,
                  pxPerSec / 480000.0);
    debugLog_.log(0, "             encoded: %llu pixels",
                  static_cast<unsigned long long>(statPixels_));
    debugLog_.log(0, "         compression: %.1f%% of raw",
                  double(statEncodedBytes_) / double(statRawBytes_) * 100.0);
  }
}

// ---- Negotiation and activity ----

void VideoSender::addFormats(SdpMedia& media, int& nextPayloadType) {
  // The payload type number is used up only if there is a codec to offer.
  if (codecInfo_) codecInfo_->addFormats(media.formats, nextPayloadType++);
}

bool VideoSender::acceptFormat(const MediaFormat& offered, MediaFormat& answer) {
  return codecInfo_ && codecInfo_->matchFormat(offered, &answer);
}

void VideoSender::negotiated() {
  // A new SSRC starts a new stream: counters and loss figures begin again, and packets queued
  // under the old one are discarded with their areas reported lost.
  if (track_->ssrc() != ssrc_) {
    ssrc_ = track_->ssrc();
    packetsSent_ = octetsSent_ = 0;
    // One below zero modulo 32 bits, so that a first report of sequence number 4 counts five
    // packets, 0 to 4.
    lastAckedSeq_ = 0xFFFFFFFF;
    lastCumulativeLost_ = 0;
    nackedLosses_ = 0;
    discardQueues();
    rtoTimer_.stop();
  }
  // While a frame is being encoded the encoder must not be changed; frameFinished makes this call
  // later.
  if (state_ != ST_ENCODING) setUpEncoder();
  checkActivity();
}

void VideoSender::pauseStateChanged() {
  checkActivity();
}

// Picks the encoder for the first negotiated format and brings the source's pixel format in line
// with it. On an exception before the encoder is obtained, encoderReady_ stays false and maybeGrab
// requests nothing until a later call succeeds.
void VideoSender::setUpEncoder() {
  PLAT_ASSERT(state_ != ST_ENCODING);
  encoderReady_ = false;
  try {
    const std::vector<MediaFormat>& formats = track_->remoteDescription().formats;
    if (formats.empty()) throw plat::Exception("No codec negotiated");
    VideoEncoder* encoder = packetiser_->getEncoder(formats[0], factory_);
    encoderReady_ = true;
    rfb::Region screen(source_->getFramebufferRect());
    // From lossy to lossless: the whole screen again, this time exact.
    bool lossy = encoder->isLossy();
    if (lastLossy_ && !lossy) source_->regionLost(screen, false, true);
    lastLossy_ = lossy;
    const rfb::PixelFormat* pf = encoder->getClientPixelFormat();
    // The source is given the format the first time and whenever it differs; the whole screen then
    // goes again in the new format.
    if (pf && (!pixelFormatSet_ || !(*pf == source_->getPixelFormat()))) {
      source_->setPixelFormat(*pf);
      pixelFormatSet_ = true;
      source_->regionLost(screen, false, true);
    }
  } catch (plat::Exception& e) {
    senderLog().debug("Error setting up encoder RTP video: %s", e.str());
  }
}

// Recomputes whether frames may flow and acts on changes. It is called after whatever can alter
// the answer: negotiation, pausing, a finished frame or packets sent.
void VideoSender::checkActivity() {
  bool pausing = track_->pauseState() == Track::kPausing;
  // A pause is complete once no frame is being encoded and the send queue has drained; the track
  // is told the last number actually sent. This comes before active_ is updated, as it depends on
  // the old value.
  if (active_ && pausing && state_ != ST_ENCODING && queue_.sendQueue.empty())
    track_->pauseCompleted(lastSentExtSeq_);
  bool peerReceives = (track_->remoteDescription().direction & SdpMedia::kRecvOnly) != 0;
  // A peer gone silent is treated as paused: nothing is grabbed for it.
  bool active = peerReceives && track_->pauseState() != Track::kPaused && !track_->peerAway();
  if (active == active_) return;
  // Stored before the calls below, because maybeGrab returns at once while active_ is false.
  active_ = active;
  if (active_) {
    maybeGrab();
    if (!queue_.sendQueue.empty()) queue_.bbr.onDataReady(now());
  } else if (!peerReceives) {
    // Only a peer that no longer receives loses its queues. On a mere pause they stay, so later
    // reports can still be matched to the packets sent.
    discardQueues();
    rtoTimer_.stop();
  }
}

// ---- The frame cycle ----

void VideoSender::maybeGrab() {
  // Requests the next frame when the queue is about to run dry, so that the new packets arrive
  // roughly as the last old ones leave. Too early would add delay, too late would leave the line
  // idle.
  if (!active_ || track_->pauseState() != Track::kPlaying || state_ != ST_WAITING || !encoderReady_)
    return;
  double drainMs = 0;
  if (queue_.bytesQueued != 0) {
    double rate = queue_.bbr.pacingRate();
    // Nothing drains without a rate: wait for the sending to say so.
    if (rate <= 0) return;
    // The pacing rate is in bytes per time unit, so the quotient is in time units and is converted
    // to milliseconds.
    drainMs = double(queue_.bytesQueued) / rate / double(kUnitsPerMs);
  }
  std::optional<plat::Time> worst = delayFilter_.lookup(frameCounter_);
  // With the default delays and no measurement yet this gives 10 + 5 = 15 ms: a queue needing 20
  // ms is left to drain, one needing 12 ms leads to a request. A measured 80 ms counts as 50,
  // giving 60 ms.
  double expectedMs = double(int(captureDelayParam())) +
                      (worst ? std::min(double(int(maxPacketizeDelayParam())), toMs(*worst)) : 5.0);
  if (drainMs >= expectedMs) return;
  debugLog_.log(2, "Grabbing frame %.2f ms in advance (estimated delay: %.2f ms)",
                expectedMs - drainMs, expectedMs);
  requestFrame();
}

void VideoSender::requestFrame() {
  PLAT_ASSERT(state_ == ST_WAITING);
  // Both limits must be reached: with the defaults, 50 frames within two seconds do not start a
  // key frame, nor do ten frames over a minute. The key timer covers the second case.
  if (keyRegion_.isEmpty() && framesSinceKey_ >= keyIntervalFrames_ &&
      now() - lastKeyTime_ >= keyIntervalTime_)
    startKeyFrame();
  // startKeyFrame may have left the region empty, when key frames are disabled or the screen is
  // empty, so it is tested again.
  if (!keyRegion_.isEmpty()) addKeySlice();
  debugLog_.log(2, "Requesting frame%s", keyRegion_.isEmpty() ? "" : " (key frame slice)");
  // frameReady asserts this state, so it is set before startVideo in case the source answers from
  // within that call.
  state_ = ST_GRABBING;
  addFrameTime(waitingForSend_, now());
  if (debugLog_.level() == 1) {
    debugLog_.log(1, "Last ack seq: %u", lastAckedSeq_);
    debugLog_.log(1, "Last ack loss: %d", lastCumulativeLost_);
    debugLog_.log(1, "RTO interval: %dms", int(queue_.rto.rto));
    queue_.bbr.logState();
  }
  source_->startVideo(this);
}

// Receives the grabbed frame, settles which areas are encoded and which copied, and passes them to
// the packetiser.
void VideoSender::frameReady(rfb::PixelBuffer* target, rfb::PixelBuffer* source,
                             const VideoChanges& changes) {
  PLAT_ASSERT(state_ == ST_GRABBING);
  plat::Time t = now();
  debugLog_.log(2, "Frame grabbed");
  addFrameTime(waitingForChanges_, t);
  if (!active_ || track_->pauseState() != Track::kPlaying || !encoderReady_) {
    // The source has already handed these changes over; reporting them as lost brings them into a
    // later frame.
    source_->regionLost(changes.changed.united(changes.copied), false, true);
    state_ = ST_WAITING;
    return;
  }
  state_ = ST_ENCODING;
  VideoChanges c = changes;
  rfb::Rect frameRect = target->getRect();
  // Alignment comes before clipping, so the region stays inside the frame, and both come before
  // the key frame bookkeeping, which must subtract what is really sent.
  packetiser_->alignRegion(c.changed, frameRect.tl);
  c.changed.intersectWith(rfb::Region(frameRect));
  keyFrameBookkeeping(c, frameRect, t);

  uint32_t entries = 0;
  const rfb::ColourMap* cm = target->getColourMap();
  if (!target->getPF().trueColour && cm) entries = uint32_t(std::max(cm->size(), 0));
  VideoFrame f;
  f.target = target;
  f.source = source;
  // The pending range is cut to the map's size: 0 to 256 becomes 0 to 16 for a map of 16 entries,
  // and empty for a true colour target.
  f.colourMapFirst = std::min(cmFirst_, entries);
  f.colourMapEnd = std::min(cmEnd_, entries);
  f.copied = c.copied;
  f.copyDx = c.dx;
  f.copyDy = c.dy;
  f.changed = c.changed;
  f.time = t;
  f.maxPayload = uint32_t(std::max(track_->maxPayload(), 0));
  // A bandwidth of -1 tells the packetiser that there is no usable estimate yet.
  f.bandwidth = queue_.bbr.btlBw() > 1e-7 ? queue_.bbr.btlBw() : -1;
  cmFirst_ = cmEnd_ = 0;
  frameCounter_++;
  handOverTime_ = t;
  encodingRegion_ = c.changed.united(c.copied);
  // The packetiser may answer at once; nothing of this frame is touched after.
  packetiser_->packetise(f, ssrc_);
}

void VideoSender::packetsReady(std::vector<VideoPacket>& packets, uint32_t ssrc,
                               bool frameComplete) {
  // A frame may arrive in several batches, the last with frameComplete set. Batches that come
  // outside the encoding state, such as after a failed frame, are ignored.
  if (state_ != ST_ENCODING) return;
  plat::Time t = now();
  // The SSRC can change through negotiated() while a frame is being encoded, in which case the
  // packets belong to the old stream.
  if (ssrc != ssrc_ || !active_) {
    // The viewer never sees these: their area must go again.
    dropPackets(packets);
    if (frameComplete) frameFinished();
    return;
  }
  // Measured from the previous batch, or from the handover for the first one, so each sample
  // covers one batch rather than the frame so far.
  delayFilter_.update(t - handOverTime_, frameCounter_);
  handOverTime_ = t;
  // A loss was noticed while this frame was being encoded. If the frame copies screen areas it may
  // spread the damage, which repairing the lost area alone would not undo.
  if (keyWanted_ && std::any_of(packets.begin(), packets.end(),
                                [](const VideoPacket& p) { return p.hasCopyRect; }))
    armKeyTimerShort();
  if (!packets.empty()) {
    lastFrameNumber_ = packets.back().frameNumber;
    // Frame numbers compare across the wrap only within half their range:
    // without key frames the mark would fall behind until every NACK
    // looked older than it and was left unrepaired.
    if (uint16_t(lastFrameNumber_ - keyStartFrame_) > kMaxKeyStartAge)
      keyStartFrame_ = uint16_t(lastFrameNumber_ - kMaxKeyStartAge);
    enqueue(packets, t);
  }
  if (frameComplete) frameFinished();
}

void VideoSender::packetiseFailed(const char* text) {
  senderLog().error("Error packetising RTP frame: %s", text);
  if (state_ == ST_ENCODING) frameFinished();
}

// Ends the encoding state on success and failure alike. The state changes first because
// setUpEncoder asserts that nothing is being encoded, and maybeGrab needs both the waiting state
// and the encoder.
void VideoSender::frameFinished() {
  PLAT_ASSERT(state_ == ST_ENCODING);
  debugLog_.log(2, "Frame encoded");
  state_ = ST_WAITING;
  encodingRegion_.clear();
  setUpEncoder();
  keyWanted_ = false;
  addFrameTime(encoding_, now());
  packetiser_->getStats(statPixels_, statRawBytes_, statEncodedBytes_);
  maybeGrab();
  checkActivity();
}

// Books the time since the last state change to the phase that just ended and starts the next one
// at the same moment, so no time is counted twice.
void VideoSender::addFrameTime(plat::Time& bucket, plat::Time t) {
  bucket += t - lastStateChange_;
  lastStateChange_ = t;
}

void VideoSender::dropPackets(const std::vector<VideoPacket>& packets) {
  rfb::Region lost;
  for (const VideoPacket& p : packets) lost.unionWith(p.region);
  if (!lost.isEmpty() && source_) source_->regionLost(lost, false, true);
}

uint32_t VideoSender::addColourMapRange(uint32_t first, uint32_t count) {
  // The sum is formed in 64 bits, since first + count could wrap in 32 and yield an end before the
  // start.
  uint64_t end = std::min<uint64_t>(uint64_t(first) + count, UINT32_MAX);
  cmFirst_ = std::min(cmFirst_, first);
  cmEnd_ = std::max(cmEnd_, uint32_t(end));
  return cmFirst_;
}

// ---- Key frames ----

void VideoSender::startKeyFrame() {
  // Marks the whole screen as still to be refreshed without sending anything; addKeySlice then
  // asks for it piece by piece, and keyFrameBookkeeping removes what has gone out.
  if (!keyFramesEnabledParam()) return;
  rfb::Rect screen = source_->getFramebufferRect();
  if (screen.isEmpty()) return;
  keyRegion_ = rfb::Region(screen);
  keyTimer_.stop();
  keyExpiryPending_ = false;
  // Losses in frames up to this one need no repair of their own, because the key frame covers the
  // whole screen; nack() compares against it.
  keyStartFrame_ = lastFrameNumber_;
  cmFirst_ = 0;
  cmEnd_ = 256;
}

void VideoSender::addKeySlice() {
  rfb::Rect screen = source_->getFramebufferRect();
  // Rounded up, so the period's slices suffice: 1920x1080 over 15 frames gives 138240 pixels, or
  // 72 rows.
  int64_t budget = (screen.area() + keyRefreshPeriod_ - 1) / keyRefreshPeriod_;
  rfb::Region slice;
  const rfb::RgnRect* boxes = keyRegion_.boxes();
  for (int64_t i = 0; i < keyRegion_.numRects(); i++) {
    rfb::Rect r(boxes[i]);
    // The strict comparison leaves a budget of at least 1, so the next box still yields a row or
    // more.
    if (budget > r.area()) {
      slice.unionWith(rfb::Region(r));
      budget -= r.area();
      continue;
    }
    int64_t rows = (budget + r.width() - 1) / r.width();
    r.br.y = int32_t(std::min<int64_t>(r.br.y, r.tl.y + rows));
    slice.unionWith(rfb::Region(r));
    break;
  }
  // keyRegion_ is not reduced here, because a slice counts as done only when a frame really
  // contains it.
  source_->regionLost(slice, false, false);
}

void VideoSender::keyFrameBookkeeping(VideoChanges& c, const rfb::Rect& frameRect, plat::Time t) {
  if (!keyFramesEnabledParam()) return;
  if (!keyRegion_.isEmpty()) {
    if (!c.copied.isEmpty()) {
      // A copy from an area the viewer may not have right copies the fault.
      rfb::Region stale = c.copied;
      // Shifts the copied area back to its source, keeps the part not yet refreshed and shifts
      // that forward again. Moving rows 100-200 from 90-190 with rows from 150 on unrefreshed
      // gives rows 160-200, which are encoded instead of copied.
      stale.translate(rfb::Point(-c.dx, -c.dy)).intersectWith(keyRegion_);
      stale.translate(rfb::Point(c.dx, c.dy));
      c.copied.subtract(stale);
      c.changed.unionWith(stale);
      if (c.copied.isEmpty()) c.dx = c.dy = 0;
    }
    keyRegion_.subtract(c.changed);
    // Copies count as refreshed too, since those left after the step above take their pixels from
    // refreshed areas.
    keyRegion_.subtract(c.copied);
    if (keyRegion_.isEmpty()) {
      framesSinceKey_ = 0;
      lastKeyTime_ = t;
      // The timer ran out while this key frame was still going out, so the next one follows
      // directly.
      if (keyExpiryPending_) {
        keyExpiryPending_ = false;
        startKeyFrame();
      }
    }
    return;
  }
  // A fallback for screens that change too seldom to reach the frame count in requestFrame. With
  // the default interval of 5000 ms it fires after 10000.
  if (!keyTimer_.isArmed()) {
    int ms = 2 * int(keyIntervalMsParam());
    keyTimer_.start(ms);
    debugLog_.log(2, "Key frame scheduled for %d ms", ms);
  }
  // A frame that encodes the whole screen does the work of a key frame, so the counting starts
  // again.
  if (c.changed == rfb::Region(frameRect)) {
    framesSinceKey_ = 0;
    lastKeyTime_ = t;
  } else {
    framesSinceKey_++;
  }
}

void VideoSender::armKeyTimerShort() {
  if (!keyFramesEnabledParam()) return;
  int ms = shortKeyIntervalMsParam();
  // This can bring the key frame forward but not put it off: an earlier expiry is kept, so
  // repeated losses do not keep delaying the repair.
  if (keyTimer_.isArmed() && keyTimer_.getExpiry() - now() <= plat::Time(ms) * kUnitsPerMs) return;
  keyTimer_.start(ms);
  debugLog_.log(2, "Key frame scheduled for %d ms", ms);
}

bool VideoSender::handleTimeout(plat::Timer* timer) {
  if (timer == &rtoTimer_) {
    retransmitTimeout(now());
  } else if (timer == &keyTimer_) {
    if (!keyRegion_.isEmpty()) {
      keyExpiryPending_ = true;
    } else {
      debugLog_.log(1, "Key frame timeout");
      startKeyFrame();
      // The slice gives the source something to send even if the screen is still and a request is
      // already waiting for changes.
      if (!keyRegion_.isEmpty()) addKeySlice();
    }
  }
  return false;
}

// ---- Feedback ----

void VideoSender::nack(int count, const uint16_t* seqs) {
  // Looks up the lost packets' areas and reports them to the source together. Numbers without a
  // record are skipped.
  if (!source_) return;
  rfb::Region repair;
  for (int i = 0; i < count; i++) {
    uint16_t seq = seqs[i];
    const char* where = "not found";
    const PacketRecord* found = nullptr;
    PacketRecord lostCopy;
    size_t at = findSeq(queue_.possLost, seq);
    if (at < queue_.possLost.size()) {
      where = "found in possLostPkts";
      // Copied out because the record is erased; its loss is now confirmed. Records in the other
      // two lists stay, as takeAcked still has to count them.
      lostCopy = queue_.possLost[at];
      found = &lostCopy;
      queue_.possLost.erase(at);
    } else if ((at = findSeq(queue_.rtod, seq)) < queue_.rtod.size()) {
      where = "found in rtodPkts";
      found = &queue_.rtod[at];
    } else if ((at = findSeq(queue_.inFlight, seq)) < queue_.inFlight.size()) {
      where = "found in inFlightPkts";
      found = &queue_.inFlight[at];
    }
    debugLog_.log(2, "Received NACK: %hu %s", seq, where);
    if (!found) continue;
    // The signed 16-bit difference works across the wrap: with the key start at 65534, frame 3 is
    // 5 ahead and repaired, while frame 65530 is 4 behind and left to the key frame.
    if (int16_t(uint16_t(found->frameNumber - keyStartFrame_)) > 0) repair.unionWith(found->region);
    // Counted even when no repair is needed, because receiverReport compares this number with the
    // peer's total of lost packets.
    nackedLosses_++;
  }
  if (repair.isEmpty()) return;
  source_->regionLost(repair, false, true);
  // An outstanding packet with a copy may have moved the damage elsewhere, so a key frame is due
  // soon. If none is outstanding but a frame is being encoded, packetsReady decides once it sees
  // that frame's packets.
  if (queue_.copyRects > 0)
    armKeyTimerShort();
  else if (state_ == ST_ENCODING)
    keyWanted_ = true;
}

void VideoSender::fir(int count, const uint32_t* ssrcs) {
  // The request can name several streams, and only one naming this SSRC sends the whole screen
  // again.
  if (!source_ || std::find(ssrcs, ssrcs + count, ssrc_) == ssrcs + count) return;
  source_->regionLost(rfb::Region(source_->getFramebufferRect()), true, true);
}

bool VideoSender::senderInfo(int& clockRate, uint32_t& packetCount, uint32_t& octetCount,
                             RtcpWriter&) {
  const std::vector<MediaFormat>& formats = track_->remoteDescription().formats;
  if (formats.empty()) return false;
  clockRate = int(formats[0].clockRate);
  packetCount = uint32_t(packetsSent_);
  octetCount = uint32_t(octetsSent_);
  return true;
}

// Removes the oldest count records as acknowledged, timed-out ones first since they were sent
// before those in flight. Returns the bytes that were still in flight and leaves the stamp of the
// last record taken in newest.
uint32_t VideoSender::takeAcked(uint32_t count, bool possiblyLost, io::BbrPacketState& newest) {
  uint32_t flightBytes = 0, flightPackets = 0;
  for (uint32_t i = 0; i < count; i++) {
    bool fromRtod = !queue_.rtod.empty();
    Records& list = fromRtod ? queue_.rtod : queue_.inFlight;
    if (list.empty()) break;
    PacketRecord r = std::move(list.front());
    list.erase(0);
    // Timed-out packets had their bytes deducted in retransmitTimeout, so deducting them here
    // would count them twice.
    if (!fromRtod) {
      flightBytes += r.size;
      flightPackets++;
      queue_.bytesInFlight_ -= std::min(queue_.bytesInFlight_, r.size);
    }
    if (r.hasCopyRect && queue_.copyRects > 0) queue_.copyRects--;
    if (r.marker) queue_.ackedFrame = r.frameNumber;
    newest = r.stamp;
    // The report gives a number of losses but not which packets; the records are kept for a NACK
    // to name them.
    if (possiblyLost) queue_.possLost.push_back(std::move(r));
  }
  // With timed-out packets alone there is no new figure, and the old average stays.
  if (flightPackets) queue_.avgPacketSize = flightBytes / flightPackets;
  debugLog_.log(2, "In flight: %dB (%u pkts) (popInFlightAndRtodPackets)",
                int(queue_.bytesInFlight_), unsigned(queue_.inFlight.size()));
  return flightBytes;
}

void VideoSender::receiverReport(plat::Time t, plat::Time rtt, uint32_t extHighestSeq,
                                 int32_t cumulativeLost) {
  debugLog_.log(2, "Ack %lld latency, %u seq, %d total packets lost", static_cast<long long>(rtt),
                extHighestSeq, cumulativeLost);
  int64_t outstanding = int64_t(queue_.inFlight.size() + queue_.rtod.size());
  // The signed difference copes with the wrap and turns negative for a report older than the last.
  // It is capped at the packets outstanding, so the lists cannot be overrun.
  int64_t acked = std::min<int64_t>(int32_t(extHighestSeq - lastAckedSeq_), outstanding);
  int64_t lossChange = int64_t(cumulativeLost) - lastCumulativeLost_;
  // Old reports and those without news end here. A falling loss count without new packets goes on:
  // packets counted as lost have arrived after all.
  if (acked < 0 || (acked == 0 && lossChange >= 0)) return;

  int64_t avg = queue_.avgPacketSize;
  int64_t delivered = 0;
  bool lossCheck = false;
  rfb::Region lossRegion;
  if (acked == 0) {
    io::BbrAck ack;
    ack.time = t;
    // Estimated from the average size, for lack of the records: two packets recovered at an
    // average of 1200 bytes count as 2400.
    ack.ackedBytes = int32_t(std::min(-lossChange, kMaxReportedLoss) * avg);
    ack.priorInflight = int32_t(queue_.bytesInFlight_);
    ack.rtt = rtt;
    queue_.bbr.onAck(ack);
  } else {
    uint16_t frameBefore = queue_.ackedFrame;
    io::BbrPacketState newest;
    // As many losses as new packets means nothing new need have arrived, so there is neither a
    // round trip sample nor an acknowledgement for the model.
    if (lossChange >= acked) {
      takeAcked(uint32_t(acked), true, newest);
    } else {
      size_t last = size_t(acked - 1);
      // The newest acknowledged packet is found before takeAcked removes it, counting through the
      // lists in the same order as that method.
      const PacketRecord& n = last < queue_.rtod.size()
                                  ? queue_.rtod[last]
                                  : queue_.inFlight[last - queue_.rtod.size()];
      plat::Time sample = t - n.stamp.sentTime;
      queue_.rto.addSample(t, sample);
      debugLog_.log(2, "RTO interval: %dms (packet RTT %fms)", int(queue_.rto.rto), toMs(sample));
      // Read before takeAcked lowers it, since the model wants the amount before this report.
      int32_t priorInflight = int32_t(queue_.bytesInFlight_);
      delivered = takeAcked(uint32_t(acked), lossChange > 0, newest);
      int64_t lost = 0;
      if (lossChange < 0) delivered += std::min(-lossChange, kMaxReportedLoss) * avg;
      if (lossChange > 0) lost = std::min(lossChange, kMaxReportedLoss) * avg;
      // Ten packets of 1200 bytes with two more lost give 12000 - 2400 = 9600 bytes delivered.
      delivered -= lost;
      if (delivered > 0) {
        io::BbrAck ack;
        ack.time = t;
        ack.packet = &newest;
        ack.ackedBytes = int32_t(std::min<int64_t>(delivered, INT32_MAX));
        ack.lostBytes = ack.lossBytes = int32_t(lost);
        ack.priorInflight = priorInflight;
        ack.rtt = rtt;
        queue_.bbr.onAck(ack);
      }
    }
    // The loss check waits for the end of a frame to be acknowledged. The area of all possibly
    // lost packets is collected before those up to that frame are dropped; later ones stay for
    // NACKs to come.
    if (queue_.ackedFrame != frameBefore) {
      lossCheck = true;
      Records& pl = queue_.possLost;
      for (size_t i = 0; i < pl.size(); i++) lossRegion.unionWith(pl[i].region);
      while (!pl.empty() && int16_t(uint16_t(pl.front().frameNumber - queue_.ackedFrame)) <= 0)
        pl.erase(0);
    }
  }

  if (lossCheck && source_) {
    // The peer counts more losses than it has named, so some NACKs are missing. Which packets they
    // meant is unknown, hence the whole collected area is sent again.
    if (nackedLosses_ < cumulativeLost) {
      debugLog_.log(1, "Detected missing NACKs: %d lost, %d NACKed%s", cumulativeLost,
                    nackedLosses_, queue_.copyRects ? " (copyrects detected)" : "");
      source_->regionLost(lossRegion, false, true);
      if (queue_.copyRects)
        armKeyTimerShort();
      else if (state_ == ST_ENCODING)
        keyWanted_ = true;
    } else if (nackedLosses_ > cumulativeLost) {
      debugLog_.log(1, "Detected unexpected NACKs: %d lost, %d NACKed", cumulativeLost,
                    nackedLosses_);
    }
    // Brought level after the check, so that the same difference is not acted on again at the next
    // frame.
    nackedLosses_ = cumulativeLost;
  }

  lastAckedSeq_ = extHighestSeq;
  lastCumulativeLost_ = cumulativeLost;
  io::Dgram* dgram = track_->dgram();
  if (dgram && queue_.bbr.rtprop() != io::BbrModel::kNoRtprop)
    dgram->setAttachment(reinterpret_cast<void*>(intptr_t(queue_.bbr.rtprop())));

  // Packets that newly arrived: eight if the number advanced by ten and two more were lost.
  int64_t net = acked - lossChange;
  if (queue_.bbr.recovery() != io::BbrModel::kNoRecovery) {
    if (net >= 1) {
      // The smaller of the two is subtracted, so the unsigned counter stops at zero, which ends
      // the recovery.
      queue_.recoveryRemaining -= uint32_t(std::min<int64_t>(net, queue_.recoveryRemaining));
      if (queue_.recoveryRemaining == 0)
        queue_.bbr.exitRecovery();
      else if (queue_.bbr.recovery() == io::BbrModel::kFastRecovery &&
               int32_t(extHighestSeq - queue_.recoveryRoundEnd) >= 0)
        queue_.bbr.onFastRecoveryRound();
    }
  } else if (lossChange >= 1 && !queue_.inFlight.empty()) {
    // A new loss outside recovery starts one, lasting until as many packets have arrived as are in
    // flight now.
    queue_.recoveryRemaining = uint32_t(queue_.inFlight.size());
    queue_.recoveryRoundEnd = extHighestSeq + uint32_t(queue_.bbr.recoveryRoundPackets());
    queue_.bbr.enterFastRecovery(int32_t(std::clamp<int64_t>(delivered, 0, INT32_MAX)));
  }

  // Stopped first, because armRtoTimer leaves a running timer alone and the oldest packet in
  // flight may have changed.
  rtoTimer_.stop();
  armRtoTimer(t);
  queue_.bbr.trySend(t);
}

// Sets the timer for the oldest packet in flight. Sending appends at the back, so a timer already
// running remains right.
void VideoSender::armRtoTimer(plat::Time t) {
  if (queue_.inFlight.empty()) {
    rtoTimer_.stop();
    return;
  }
  if (rtoTimer_.isArmed()) return;
  plat::Time due =
      queue_.inFlight.front().stamp.sentTime + plat::Time(queue_.rto.rto * double(kUnitsPerMs));
  // Rounded up so the timer does not fire before the packet is due: 149.3 ms becomes 150. An
  // overdue packet gives 1 ms.
  int64_t ms = (due - t + kUnitsPerMs - 1) / kUnitsPerMs;
  rtoTimer_.start(int(std::clamp<int64_t>(ms, 1, INT32_MAX)));
}

void VideoSender::retransmitTimeout(plat::Time t) {
  debugLog_.log(1, "RTO hit");
  plat::Time rto = plat::Time(queue_.rto.rto * double(kUnitsPerMs));
  int32_t lostBytes = 0;
  // Records are in send order, so the loop can stop at the first one young enough. The expired
  // ones remain outstanding in rtod, because a late report may still acknowledge them.
  while (!queue_.inFlight.empty() && t - queue_.inFlight.front().stamp.sentTime >= rto) {
    PacketRecord r = std::move(queue_.inFlight.front());
    queue_.inFlight.erase(0);
    queue_.bytesInFlight_ -= std::min(queue_.bytesInFlight_, r.size);
    lostBytes += int32_t(r.size);
    queue_.rtod.push_back(std::move(r));
  }
  debugLog_.log(2, "In flight: %dB (%u pkts) (recordRto)", int(queue_.bytesInFlight_),
                unsigned(queue_.inFlight.size()));
  // Set when this recovery begins, not at each further timeout within it, so progress already made
  // is kept.
  if (queue_.bbr.recovery() != io::BbrModel::kRtoRecovery)
    queue_.recoveryRemaining = uint32_t(std::min<size_t>(queue_.rtod.size(), 4));
  queue_.bbr.onRetransmitTimeout(lostBytes);
  // A byte limit of one packet's size lets a little new data out to draw a fresh report from the
  // peer.
  queue_.sendPackets(t, queue_.maxPacketSize());
  armRtoTimer(t);
  // If the peer received nothing after the loss it may send no NACK, so a key frame is brought
  // forward as well.
  armKeyTimerShort();
}

// ---- The queue ----

void VideoSender::discardQueues() {
  // Unsent packets give their areas back to the source before the queue is cleared; records of
  // packets already sent are just forgotten.
  std::vector<VideoPacket> unsent;
  for (size_t i = 0; i < queue_.sendQueue.size(); i++) unsent.push_back(queue_.sendQueue[i]);
  dropPackets(unsent);
  queue_.discard();
}

void VideoSender::Queue::discard() {
  sendQueue.clear();
  inFlight.clear();
  rtod.clear();
  possLost.clear();
  bytesQueued = bytesInFlight_ = 0;
  recoveryRemaining = 0;
  copyRects = 0;
  // Differs from frame number 0, so acknowledging a frame 0 after a reset is seen as a change in
  // receiverReport.
  ackedFrame = 0xFFFF;
}

void VideoSender::enqueue(std::vector<VideoPacket>& packets, plat::Time t) {
  if (debugLog_.enabled(2)) {
    for (size_t i = 0; i < packets.size();) {
      size_t j = i;
      int bytes = 0;
      while (j < packets.size() && packets[j].timestamp == packets[i].timestamp)
        bytes += packets[j++].buf.length();
      debugLog_.log(2, "Queued pkts %hu -> %hu (%dB, %u ts)", uint16_t(packets[i].extSeq),
                    uint16_t(packets[j - 1].extSeq), bytes, packets[i].timestamp);
      i = j;
    }
  }
  for (VideoPacket& p : packets) {
    // The length is read before the packet is moved into the queue, as the move may empty its
    // buffer.
    queue_.bytesQueued += uint32_t(p.buf.length());
    if (p.hasCopyRect) queue_.copyRects++;
    queue_.sendQueue.push_back(std::move(p));
  }
  debugLog_.log(2, "Send queue: %dB (%u pkts) (enqueuePackets)", int(queue_.bytesQueued),
                unsigned(queue_.sendQueue.size()));
  // Told once the whole batch is queued, because sending may start from within this call.
  queue_.bbr.onDataReady(t);
}

// At least 1, so a missing payload size cannot give a zero or negative limit.
int32_t VideoSender::Queue::maxPacketSize() {
  return std::max(owner->track_->maxPayload(), 1);
}

void VideoSender::Queue::log(int level, const char* format, ...) {
  if (!owner->debugLog_.enabled(level)) return;
  // Longer messages are cut to 255 characters by vsnprintf.
  char text[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  owner->debugLog_.log(level, "%s", text);
}

int32_t VideoSender::Queue::sendPackets(plat::Time now, int32_t maxBytes) {
  // Computed in signed 64 bits, since more may be in flight than the window allows. With 3000
  // bytes asked, a window of 12000 and 10800 in flight, 1200 remain.
  int64_t budget = std::max<int64_t>(
      std::min<int64_t>(maxBytes, int64_t(bbr.cwnd()) - int64_t(bytesInFlight_)), 0);
  if (budget == 0 || sendQueue.empty()) {
    log(2, "Sent nothing (%dB limit)", maxBytes);
    return 0;
  }
  io::Dgram* dgram = owner->track_->dgram();
  int32_t sent = 0;
  uint32_t count = 0;
  uint16_t first = uint16_t(sendQueue.front().extSeq);
  // The budget is tested before a packet, not against its size, so the last one may exceed it:
  // 3000 bytes let three packets of 1200 go.
  while (sent < budget && !sendQueue.empty() && dgram) {
    VideoPacket& p = sendQueue.front();
    uint16_t seq = uint16_t(p.extSeq);
    if (!inFlight.empty() && seq != uint16_t(inFlight.back().seq + 1))
      senderLog().error("RTP packet numbers jump from %hu to %hu; sending goes on",
                        inFlight.back().seq, seq);
    try {
      dgram->sendBytes(p.buf.data(), p.buf.length());
    } catch (plat::Exception& e) {
      // The same error in a row is logged once. The packet stays at the front of the queue and is
      // tried again at the next call.
      if (lastError != e.str()) senderLog().error("Error sending RTP packet: %s", e.str());
      lastError = plat::String(e.str());
      break;
    }
    uint32_t size = uint32_t(p.buf.length());
    PacketRecord r;
    // The record keeps the area and a few facts but not the payload, since repair means encoding
    // the area again.
    r.region = std::move(p.region);
    r.hasCopyRect = p.hasCopyRect;
    r.marker = p.marker;
    r.size = size;
    r.seq = seq;
    r.frameNumber = p.frameNumber;
    bbr.onPacketSent(r.stamp, now, int32_t(size));
    inFlight.push_back(std::move(r));
    bytesQueued -= std::min(bytesQueued, size);
    bytesInFlight_ += size;
    owner->packetsSent_++;
    owner->octetsSent_ += size;
    owner->lastSentExtSeq_ = p.extSeq;
    sent += int32_t(size);
    count++;
    // Erased last, because p refers to the front packet up to here.
    sendQueue.erase(0);
  }
  if (count > 0) {
    log(2, "Sent pkts %hu -> %hu (%d pkts, %dB total, %dB limit)", first,
        uint16_t(owner->lastSentExtSeq_), int(count), sent, maxBytes);
    log(2, "Send queue: %dB (%u pkts) (bbrSendTxQueue)", int(bytesQueued),
        unsigned(sendQueue.size()));
    log(2, "In flight: %dB (%u pkts) (bbrSendTxQueue)", int(bytesInFlight_),
        unsigned(inFlight.size()));
    owner->armRtoTimer(now);
  }
  // The shorter queue may now allow the next frame, and an emptied one may complete a pause.
  owner->maybeGrab();
  owner->checkActivity();
  return sent;
}

}  // namespace rtp
