/*
 * Drives a sender's congestion window and paced bursts from what its packets report back.
 * onPacketSent stamps a record into each packet; when that record returns in an acknowledgement,
 * onAck derives bandwidth, loss and round-trip samples from it, moves the state machine, and then
 * recomputes pacing rate, burst size and window in that order. burst consumes those results, asks
 * the callback to send, and arms the timer for the next slot. Loss recovery runs beside the state
 * machine and shares cwnd_ and priorCwnd_ with PROBE_RTT. Either init or readState has to come
 * first, because the pacing rate and burst size start at zero. Times are in units of 100 ns and
 * rates in bytes per unit.
 */
#include "kqcore/base/io/BbrModel.h"

#include <algorithm>
#include <cmath>

#include "kqcore/base/io/BbrParams.h"
#include "kqcore/base/io/TransferForm.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace io {

namespace {

constexpr double kHighGain = 2.8854;
// The inverse of kHighGain (1 / 2.8854), so DRAIN removes the queue at the rate at which STARTUP
// built it.
constexpr double kDrainGain = 0.34657239897414566;
constexpr double kProbeBwCwndGain = 1.25;
// One PROBE_BW cycle: a phase that probes for more bandwidth, one that drains the queue this made,
// and six at the estimated rate. The gains average 1.
constexpr double kGainTable[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
// In bytes per 100 ns, so the limits are 1 byte per second and 125 GB per second. The lower one
// keeps the estimate above zero.
constexpr double kMinBw = 1e-7;
constexpr double kMaxBw = 12500.0;
constexpr double kMaxBdp = 33554432.0;
constexpr int32_t kMaxBurstPackets = 384;
constexpr int32_t kMaxQuantum = 65536;
constexpr int32_t kLossRoundBytes = 150000;
constexpr plat::Time kProbeRttTime = 2000000;
constexpr int kDeepProbeEvery = 10;
// Rates in bytes per 100 ns to KiB/s for the log.
constexpr double kKiBps = 9765.0;

// Truncates toward zero into lo..hi (NaN gives lo).
int64_t clampTrunc(double v, int64_t lo, int64_t hi) {
  if (!(v > double(lo))) return lo;
  // Must be >=, since double(INT64_MAX) rounds up to 2^63, and casting that value would overflow.
  if (v >= double(hi)) return hi;
  return int64_t(v);
}

int32_t toI32(int64_t v) {
  return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Keeps a byte counter inside 32 bits whatever a sender reports.
void addBytes(int32_t& counter, int64_t bytes) {
  counter = toI32(int64_t(counter) + bytes);
}

// One second shorter than the window of rtpropFilter_, so a new probe comes due before the last
// probe's minimum has aged out. A 10 s window gives a probe after 9 s.
int64_t probeRttIntervalUnits() {
  return (int64_t(rtpropFilterLenParam()) - 1) * plat::kTimeUnitsPerSec;
}

void writeBool(rdr::OutStream& os, bool b) {
  os.writeU8(b ? 1 : 0);
}

bool readBool(rdr::InStream& is) {
  return is.readU8() != 0;
}

}  // namespace

BbrModel::BbrModel(BbrCallback* callback, Clock clock)
    : callback_(callback),
      clock_(clock),
      rtpropFilter_(int64_t(rtpropFilterLenParam()) * plat::kTimeUnitsPerSec),
      timer_(this) {}

BbrModel::~BbrModel() {
  timer_.stop();
}

int32_t BbrModel::mss() {
  return callback_->maxPacketSize();
}

// Ten packets but at most 14600 bytes, and never less than two packets. Packets of 1200 bytes give
// 12000; packets of 9000 give 18000, because the two-packet floor wins.
int32_t BbrModel::initialCwnd() {
  return std::max(2 * mss(), std::min(10 * mss(), 14600));
}

int32_t BbrModel::minPipeCwnd() {
  return 4 * mss();
}

void BbrModel::setGains(double pacing, double cwnd) {
  pacingGain_ = pacing;
  cwndGain_ = cwnd;
  callback_->log(1, "BBR pacing gain: %f", pacingGain_);
  callback_->log(1, "BBR cwnd gain: %f", cwndGain_);
}

void BbrModel::enterStartup() {
  state_ = kStartup;
  callback_->log(1, "BBR state: STARTUP");
  setGains(kHighGain, kHighGain);
}

// Only pacing drops here. The window gain stays high so that the window does not cut sending off
// while the queue empties.
void BbrModel::enterDrain() {
  state_ = kDrain;
  callback_->log(1, "BBR state: DRAIN");
  setGains(kDrainGain, kHighGain);
}

// The random draw gives 2 to 8 before the final modulo, so the index is 2 to 7 or 0. Index 1, the
// 0.75 phase, is left out because there is no probe's queue to drain yet.
void BbrModel::enterProbeBw(plat::Time now) {
  state_ = kProbeBw;
  cwndGain_ = kProbeBwCwndGain;
  cycleStamp_ = now;
  // Any phase but the draining one may come first.
  cycleIndex_ = int32_t((random_.readU32() % 7 + 2) % 8);
  pacingGain_ = kGainTable[cycleIndex_];
  callback_->log(1, "BBR pacing gain: %f", pacingGain_);
  callback_->log(1, "BBR state: PROBE_BW (gain %f)", pacingGain_);
  setGains(pacingGain_, cwndGain_);
}

// Ten shallow probes are followed by a deep one: counts 0 to 9 choose shallow and step the
// counter, and count 10 chooses deep and returns it to 0. exitProbeRtt also clears the counter
// after any probe that ran its full course.
void BbrModel::enterProbeRtt() {
  state_ = kProbeRtt;
  probeRttDoneStamp_ = 0;
  shallow_ = probeRttCount_ < kDeepProbeEvery;
  probeRttCount_ = probeRttCount_ >= kDeepProbeEvery ? 0 : probeRttCount_ + 1;
  callback_->log(1, "BBR state: %s PROBE_RTT", shallow_ ? "shallow" : "deep");
  setGains(1.0, 1.0);
  if (shallow_) {
    double bdp = double(rtprop_) * btlBw_ * 0.75;
    shallowTargetBytes_ = std::max(minPipeCwnd(), int32_t(clampTrunc(bdp, 0, int64_t(kMaxBdp))));
    // The queue counts as drained when a round trip is within 20% of the known minimum, for
    // example 12 ms on a 10 ms path.
    shallowTargetTime_ = clampTrunc(double(rtprop_) * 1.2, 0, INT64_MAX);
    callback_->log(1, "BBR shallow probe target: %d bytes, %fms", shallowTargetBytes_,
                   double(shallowTargetTime_) / 10000.0);
  }
}

// A maxRate of -1 means no cap; otherwise it is in bytes per second. An initialRtt below 1 means
// unknown, and the first pacing rate then assumes 1 ms.
void BbrModel::init(int64_t initialRtt, int64_t maxRate) {
  plat::Time now = clock_();
  if (maxRate != -1) {
    maxSendRate_ = double(maxRate) / 10000000.0;
    callback_->log(1, "BBR max send rate: %.2f KiB/s (%lldB/s)", maxSendRate_ * kKiBps,
                   static_cast<long long>(maxRate));
  }
  cwnd_ = initialCwnd();
  callback_->log(1, "BBR cwnd: %dB (Init)", cwnd_);
  if (initialRtt < 1) {
    rtprop_ = kNoRtprop;
    callback_->log(1, "BBR rtprop: no initial value");
  } else {
    rtprop_ = rtpropFilter_.update(initialRtt, now);
    callback_->log(1, "BBR rtprop: %fms (%lld)", double(rtprop_) / 10000.0,
                   static_cast<long long>(rtprop_));
  }
  rtpropStamp_ = now;
  probeRttDoneStamp_ = 0;
  probeRttRoundDone_ = idleRestart_ = packetConservation_ = false;
  priorCwnd_ = burstOver_ = 0;
  nextRoundDelivered_ = 0;
  roundStart_ = false;
  roundCount_ = 0;
  filledPipe_ = false;
  fullBw_ = 0;
  fullBwCount_ = 0;
  // Has to precede the pacing rate, which multiplies by the gain set here. With a window of 14600
  // bytes and a 10 ms round trip (100000 units), the rate is 0.146 * 2.8854, about 0.42 bytes per
  // unit or 4.2 MB/s.
  enterStartup();
  pacingRate_ = double(initialCwnd()) / double(initialRtt < 1 ? 10000 : initialRtt) * pacingGain_;
  if (maxSendRate_ != -1.0) pacingRate_ = std::min(pacingRate_, maxSendRate_);
  callback_->log(2, "BBR pacing rate: %fKiB/s", pacingRate_ * kKiBps);
  setSendQuantum();
  callback_->log(1, "BBR bandwidth: %fKiB/s", btlBw_ * kKiBps);
}

void BbrModel::setPacingRate(double gain) {
  double rate = gain * btlBw_;
  // Until the pipe is known to be full, the rate may only rise. Early estimates are low, and
  // following them down would slow the very growth that STARTUP measures.
  if (!filledPipe_ && rate <= pacingRate_) return;
  pacingRate_ = rate;
  if (maxSendRate_ != -1.0) pacingRate_ = std::min(pacingRate_, maxSendRate_);
  callback_->log(2, "BBR pacing rate: %fKiB/s", pacingRate_ * kKiBps);
}

void BbrModel::setSendQuantum() {
  // Slow senders use one or two packets per burst, with steps at 150 kB/s and 3 MB/s. Above that a
  // burst carries 1 ms of data, up to 64 KiB: a rate of 1.0 gives 10000 bytes.
  if (pacingRate_ < 0.015)
    sendQuantum_ = mss();
  else if (pacingRate_ < 0.30000000000000004)
    sendQuantum_ = 2 * mss();
  else
    sendQuantum_ =
        int32_t(std::min<int64_t>(clampTrunc(pacingRate_ * 10000, 0, INT32_MAX), kMaxQuantum));
  callback_->log(2, "BBR send quantum: %dB", sendQuantum_);
}

// The bandwidth-delay product times the gain, plus a few bursts of headroom, and never less than
// the initial window. Depends on sendQuantum_, so setSendQuantum runs before it in onAck. Without
// a round-trip estimate the product would be meaningless, hence the early return.
int32_t BbrModel::inflight(double gain) {
  if (rtprop_ == kNoRtprop) return initialCwnd();
  double bw = gain * btlBw_;
  int64_t t = clampTrunc(double(rtprop_) * bw, 0, int64_t(kMaxBdp)) +
              int64_t(sendQuantum_) * int64_t(quantaInCwndParam());
  int64_t minRtprop = int64_t(cwndMinRtpropParam());
  if (rtprop_ < minRtprop) {
    // Very short paths need room for the bursts of the pacing timer.
    int64_t extra = clampTrunc(bw * double(minRtprop - rtprop_), 0, int64_t(kMaxBdp));
    // The extra room lifts the target at most to the allowance and never lowers it. With an
    // allowance of 60000, a target of 40000 plus 30000 extra becomes 60000, while a target of
    // 80000 stays.
    t = std::min(t + extra, std::max<int64_t>(t, int64_t(cwndMaxBurstAllowanceParam())));
  }
  return toI32(std::max<int64_t>(t, initialCwnd()));
}

void BbrModel::onPacketSent(BbrPacketState& record, plat::Time now, int32_t size) {
  // Sending after idle starts a new sampling interval; otherwise the idle time would count as
  // delivery time and drag the rate down. This relies on bytesInFlight not yet including the
  // packet being recorded.
  if (callback_->bytesInFlight() == 0) {
    firstSentBytes_ = sentBytes_;
    deliveredTime_ = now;
    firstSentTime_ = now;
  }
  record.delivered = delivered_;
  record.deliveredTime = deliveredTime_;
  record.sentTime = now;
  record.sentBytes = sentBytes_;
  record.packetNumber = packetsSent_;
  record.reserved = 0;
  record.appLimited = appLimitedMark_ > 0;
  // The rate since the last acknowledged packet was sent, without the bytes of this packet. Zero
  // means no interval to measure, and updateBandwidth then applies no cap.
  record.sendRate = now > firstSentTime_
                        ? double(sentBytes_ - firstSentBytes_) / double(now - firstSentTime_)
                        : 0;
  packetsSent_++;
  sentBytes_ += size;
}

// The order matters. The delivery totals come first because every sample is a difference against
// them, and the state changes come before pacing, burst size and window because those use the
// gains just chosen. STARTUP can pass through DRAIN into PROBE_BW within one call if little is in
// flight.
void BbrModel::onAck(const BbrAck& ack) {
  const BbrPacketState* p = ack.packet;
  callback_->log(2, "BBR ACK (%lld, %lld)", static_cast<long long>(p ? p->delivered : 0),
                 static_cast<long long>(p ? p->deliveredTime : 0));
  delivered_ += ack.ackedBytes;
  deliveredTime_ = ack.time;
  callback_->log(2, "BBR delivered: %lld (%lld)", static_cast<long long>(delivered_),
                 static_cast<long long>(deliveredTime_));
  // Packets sent from now on measure their send rate from the moment this acknowledged packet
  // left.
  if (p) {
    firstSentBytes_ = p->sentBytes;
    firstSentTime_ = p->sentTime;
  }
  updateBandwidth(ack);
  updateLoss(ack);
  if (state_ == kProbeBw) updateGainCycle(ack);
  checkFullPipe();
  if (state_ == kStartup && filledPipe_) enterDrain();
  if (state_ == kDrain && callback_->bytesInFlight() <= inflight(1.0)) enterProbeBw(ack.time);
  updateRtprop(ack);
  checkProbeRtt(ack);
  setPacingRate(pacingGain_);
  setSendQuantum();
  targetCwnd_ = inflight(cwndGain_);
  callback_->log(2, "BBR target cwnd: %dB", targetCwnd_);
  setCwnd(ack);
  // Nothing left in flight: no reason to wait for the pacing slot, unless
  // the slot is what holds a capped sender to its cap.
  if (callback_->bytesInFlight() == 0 && timer_.isArmed() && timer_.getInterval() != 0 &&
      maxSendRate_ == -1.0)
    timer_.start(0);
}

void BbrModel::updateBandwidth(const BbrAck& ack) {
  const BbrPacketState* p = ack.packet;
  if (p) {
    // A round ends when a packet sent after the previous round's end is acknowledged. If the last
    // round closed at 50000 bytes delivered, the first packet stamped 50000 or more opens the
    // next. Without a record the flag keeps its earlier value.
    roundStart_ = p->delivered >= nextRoundDelivered_;
    if (roundStart_) {
      nextRoundDelivered_ = delivered_;
      roundCount_++;
    }
  }
  if (appLimitedMark_ > 0 && delivered_ > appLimitedMark_) {
    appLimitedMark_ = 0;
    callback_->log(1, "BBR app limited: %d", 0);
  }
  // Records older than the last one sampled are skipped. samplePriorDelivered_ starts at -1, so
  // the first record passes.
  if (!p || p->delivered < samplePriorDelivered_) return;
  samplePriorDelivered_ = p->delivered;
  sampleAppLimited_ = p->appLimited;
  int64_t ackElapsed = deliveredTime_ - p->deliveredTime;
  // An interval shorter than the minimum round trip comes from bunched acknowledgements and would
  // overstate the rate. While rtprop_ is kNoRtprop nothing passes, and since updateRtprop runs
  // later in onAck, the acknowledgement that brings the first round trip gives no bandwidth.
  if (ackElapsed < rtprop_ || ackElapsed == 0) return;
  PLAT_ASSERT(ackElapsed >= 0);
  int64_t rsDelivered = delivered_ - p->delivered;
  if (rsDelivered < 0) {
    // Only a record that does not belong to this model's history (a moved
    // connection's state that disagrees with itself) gets here.
    callback_->log(1, "BBR ignoring sample of a packet sent after %lld bytes delivered",
                   static_cast<long long>(p->delivered));
    return;
  }
  // For example, 30000 bytes over 100000 units (10 ms) is 0.3 bytes per unit, or 3 MB/s.
  double rate = double(rsDelivered) / double(ackElapsed);
  callback_->log(2, "BBR delivery rate: %fKiB/s", rate * kKiBps);
  // Data cannot arrive faster than it was sent, so a higher figure comes from compressed
  // acknowledgements.
  if (p->sendRate > 0 && rate > p->sendRate) {
    callback_->log(1, "BBR capping delivery rate %fKiB/s to send rate %fKiB/s", rate * kKiBps,
                   p->sendRate * kKiBps);
    rate = p->sendRate;
  }
  sampleRate_ = rate;
  // A low sample taken while the sender had too little to send says nothing about the path, so it
  // is dropped. Loss above 10% in even the best recent loss round shows that the path itself is
  // the limit, and the sample is then admitted.
  if (sampleRate_ < btlBw_ && sampleAppLimited_) {
    std::optional<double> loss = minLoss();
    if (!loss || !(*loss > 0.1)) return;
    callback_->log(1, "BBR bandwidth sampling due to %f%% loss", *loss * 100);
  }
  double before = btlBw_;
  btlBw_ = bwFilter_.update(std::clamp(sampleRate_, kMinBw, kMaxBw), roundCount_);
  if (btlBw_ != before) callback_->log(1, "BBR bandwidth: %fKiB/s", btlBw_ * kKiBps);
}

std::optional<double> BbrModel::minLoss() const {
  return minLossFilter_.lookup(lossRound_);
}

// Leaves loss untouched when there is no value and returns false.
bool BbrModel::maxLoss(plat::Time now, double& loss) const {
  std::optional<double> v = maxLossFilter_.lookup(now);
  if (v) loss = *v;
  return v.has_value();
}

// Gathers bytes over many acknowledgements until more than 150000 are counted, so that one lost
// packet does not look like heavy loss. With 147000 acknowledged and 9000 lost, the round closes
// at 9000 / 156000, about 5.8%. It reads lossBytes, a separate field from the lostBytes that
// updateGainCycle and setCwnd use.
void BbrModel::updateLoss(const BbrAck& ack) {
  addBytes(lossAcked_, ack.ackedBytes);
  addBytes(lossLost_, ack.lossBytes);
  int64_t total = int64_t(lossAcked_) + lossLost_;
  if (total <= kLossRoundBytes) return;
  lossRound_++;
  double loss = double(lossLost_) / double(total);
  double lo = minLossFilter_.update(loss, lossRound_);
  double hi = maxLossFilter_.update(loss, ack.time);
  callback_->log(2, "BBR loss: %f%% (%d/%d), min: %f%%, max: %f%%", loss * 100, lossLost_,
                 toI32(total), lo * 100, hi * 100);
  lossAcked_ = lossLost_ = 0;
}

// Each phase lasts about one minimum round trip, with two exceptions. A probing phase goes on
// until it has either caused loss or really filled its larger target, as it would otherwise prove
// nothing. The draining phase ends early once the queue is gone.
void BbrModel::updateGainCycle(const BbrAck& ack) {
  bool fullLength = ack.time - cycleStamp_ > rtprop_;
  bool advance;
  if (pacingGain_ == 1.0)
    advance = fullLength;
  else if (pacingGain_ > 1.0)
    advance = fullLength && (ack.lostBytes > 0 || ack.priorInflight >= inflight(pacingGain_));
  else
    advance = fullLength || ack.priorInflight <= inflight(1.0);
  if (!advance) return;
  cycleStamp_ = ack.time;
  cycleIndex_ = (cycleIndex_ + 1) % 8;
  pacingGain_ = kGainTable[cycleIndex_];
  callback_->log(1, "BBR pacing gain: %f", pacingGain_);
  callback_->log(1, "BBR advanced PROBE_BW gain to %f", pacingGain_);
}

// Leaves STARTUP on 2% loss or after three checks without 25% growth. If fullBw_ is 4.0, an
// estimate of 5.0 becomes the new mark and clears the count, while 4.9 adds to it.
// Application-limited samples are ignored, since they would look like a plateau. Once set,
// filledPipe_ holds until init or readState.
void BbrModel::checkFullPipe() {
  if (filledPipe_ || !roundStart_ || sampleAppLimited_) return;
  std::optional<double> loss = minLoss();
  if (loss && *loss >= 0.02) {
    callback_->log(1, "BBR leaving STARTUP due to %f%% loss", *loss * 100);
    filledPipe_ = true;
  } else if (btlBw_ >= fullBw_ * 1.25) {
    fullBw_ = btlBw_;
    fullBwCount_ = 0;
  } else if (++fullBwCount_ >= 3) {
    callback_->log(1, "BBR leaving STARTUP due to stagnant bandwidth");
    filledPipe_ = true;
  }
}

// For a resent packet the stored send time may belong to another transmission, so only the
// reported round trip is used. Otherwise the smaller of the two wins. Callers treat -1 as no
// sample.
int64_t BbrModel::rttSample(const BbrAck& ack) {
  int64_t rtt =
      ack.packet && !ack.resent ? std::min(ack.time - ack.packet->sentTime, ack.rtt) : ack.rtt;
  // The largest value stands for "no sample", not for a very long one.
  return rtt == INT64_MAX ? -1 : rtt;
}

// Leaves rtpropStamp_ alone: a new minimum does not postpone the next PROBE_RTT.
void BbrModel::updateRtprop(const BbrAck& ack) {
  int64_t rtt = rttSample(ack);
  if (rtt < 0) return;
  int64_t before = rtprop_;
  rtprop_ = rtpropFilter_.update(rtt, ack.time);
  if (rtprop_ != before)
    callback_->log(1, "BBR rtprop: %fms (%lld)", double(rtprop_) / 10000.0,
                   static_cast<long long>(rtprop_));
}

// During recovery cwnd_ is already reduced, so the larger saved value must survive for the later
// restore.
void BbrModel::savePriorCwnd() {
  priorCwnd_ = recovery_ == kNoRecovery ? cwnd_ : std::max(cwnd_, priorCwnd_);
}

void BbrModel::checkProbeRtt(const BbrAck& ack) {
  // With so little in flight there is no queue of our own, so the samples already show the bare
  // path and a probe would gain nothing.
  if (callback_->bytesInFlight() <= minPipeCwnd() && state_ != kProbeRtt) {
    rtpropStamp_ = ack.time;
    callback_->log(1, "BBR postponing PROBE_RTT, bytes in flight is less than min cwnd");
  }
  // After an idle restart the stamp is old only because nothing was acknowledged, so idleRestart_
  // holds the probe off for one acknowledgement.
  if (state_ != kProbeRtt && ack.time > rtpropStamp_ + probeRttIntervalUnits() && !idleRestart_) {
    savePriorCwnd();
    callback_->log(1, "BBR setting priorCwnd to: %d for probeRTT", priorCwnd_);
    enterProbeRtt();
  }
  if (state_ == kProbeRtt) handleProbeRtt(ack);
  idleRestart_ = false;
}

void BbrModel::markAppLimited() {
  if (appLimitedMark_ == 0) callback_->log(1, "BBR app limited: %d", 1);
  // Everything now in flight must be delivered before samples count as unlimited again. With 50000
  // delivered and 8000 in flight the mark is 58000, cleared once delivered_ passes it. The floor
  // of 1 is needed because 0 means not limited.
  appLimitedMark_ = std::max<int64_t>(delivered_ + callback_->bytesInFlight(), 1);
}

void BbrModel::handleProbeRtt(const BbrAck& ack) {
  // The probe itself holds sending down, so its low rates must not count against the bandwidth
  // estimate.
  markAppLimited();
  int64_t rtt = rttSample(ack);
  int32_t inFlight = callback_->bytesInFlight();
  // A shallow probe that does not reach both targets goes on into the timed path below and ends
  // like a deep one.
  if (shallow_ && rtt >= 0 && inFlight <= shallowTargetBytes_ && rtt <= shallowTargetTime_) {
    exitProbeRtt(ack.time, true);
  } else if (probeRttDoneStamp_ == 0) {
    if (inFlight <= minPipeCwnd()) {
      // The hold starts only when the pipe is nearly empty. It lasts 200 ms and at least one full
      // round, which is counted from here by moving nextRoundDelivered_.
      probeRttDoneStamp_ = ack.time + kProbeRttTime;
      probeRttRoundDone_ = false;
      nextRoundDelivered_ = delivered_;
    }
  } else {
    if (roundStart_) probeRttRoundDone_ = true;
    if (probeRttRoundDone_ && ack.time > probeRttDoneStamp_) exitProbeRtt(ack.time, false);
  }
}

void BbrModel::exitProbeRtt(plat::Time now, bool shallowSuccess) {
  rtpropStamp_ = now;
  // The maximum keeps any growth beyond the saved window. Recovery uses the same saved value, so
  // it is not cleared here.
  cwnd_ = std::max(cwnd_, priorCwnd_);
  if (!shallowSuccess) probeRttCount_ = 0;
  callback_->log(1, "BBR exiting PROBE_RTT");
  if (filledPipe_) {
    enterProbeBw(now);
  } else {
    state_ = kStartup;
    setGains(kHighGain, kHighGain);
  }
}

// Works in 64 bits and narrows at the end. Losses come off first, then growth applies. With the
// pipe full, the window is held to the target: 50000 plus 3000 acknowledged against a target of
// 48000 gives 48000. Before that it may grow past the target while little has been delivered. In
// PROBE_RTT the four-packet ceiling comes last and overrides the rest.
void BbrModel::setCwnd(const BbrAck& ack) {
  int64_t w = cwnd_;
  if (ack.lostBytes > 0) w = std::max<int64_t>(w - ack.lostBytes, mss());
  if (packetConservation_) {
    w = std::max<int64_t>(w, int64_t(callback_->bytesInFlight()) + ack.ackedBytes);
  } else {
    if (filledPipe_)
      w = std::min<int64_t>(w + ack.ackedBytes, targetCwnd_);
    else if (w < targetCwnd_ || delivered_ < initialCwnd())
      w += ack.ackedBytes;
    w = std::max<int64_t>(w, minPipeCwnd());
  }
  if (state_ == kProbeRtt) w = std::min<int64_t>(w, minPipeCwnd());
  cwnd_ = toI32(w);
  callback_->log(2, "BBR cwnd: %dB (Ack)", cwnd_);
}

// Sends one burst, plus what pacing would have allowed while the slot was late. With a burst size
// of 10000, a rate of 1.0 and a delay of 5000 units, the budget is 15000. Bytes sent beyond an
// earlier request are taken off first.
void BbrModel::burst(plat::Time now, int64_t elapsed) {
  int64_t budget = sendQuantum_;
  if (elapsed > 0) {
    // The upper bound keeps the whole budget within 32 bits, which the later cast of request
    // needs.
    budget += clampTrunc(double(elapsed) * pacingRate_, 0, int64_t(INT32_MAX) - sendQuantum_);
    int64_t cap = int64_t(kMaxBurstPackets) * mss();
    if (budget > cap) {
      callback_->log(1, "BBR burst of %d bytes capped to %d", toI32(budget), toI32(cap));
      budget = cap;
    }
  }
  int64_t request = budget - burstOver_;
  callback_->log(2, "-> BBR burst start (%dB req, %dB max, %dB over)", toI32(request),
                 toI32(budget), burstOver_);
  if (request <= 0) {
    // The debt exceeds this slot, so nothing is sent and the rest carries over: 12000 over against
    // a budget of 10000 leaves 2000. The timer is still armed below.
    burstOver_ = toI32(-request);
    callback_->log(2, "<- BBR burst end (%dB sent, %dB over)", 0, burstOver_);
  } else {
    int32_t sent = callback_->sendPackets(now, int32_t(request));
    burstOver_ = toI32(std::max<int64_t>(sent - request, 0));
    // The window had room but the sender had no data, so the application is the limit.
    if (callback_->dataPending() == 0 && callback_->retransmitPending() == 0 &&
        callback_->bytesInFlight() < cwnd_)
      markAppLimited();
    callback_->log(2, "<- BBR burst end (%dB sent, %dB over)", sent, burstOver_);
    // Idle until new data or an acknowledgement.
    if (sent < 1) return;
  }
  // The time one burst takes at the pacing rate: 10000 bytes at 1.0 is 10000 units, or 1 ms. The
  // bound keeps now + delay from overflowing, even when a tiny rate makes the quotient huge.
  int64_t delay = clampTrunc(double(sendQuantum_) / pacingRate_, 0, INT64_MAX - now);
  // To the 100 ns: at high rates the delay is tens of microseconds, and a
  // whole millisecond would hold every burst back to the cap.
  timer_.startIn(delay);
  // The planned time, against which the next burst measures how late it is.
  nextSendTime_ = now + delay;
}

void BbrModel::onDataReady(plat::Time now) {
  if (callback_->bytesInFlight() == 0 && appLimitedMark_ > 0) {
    callback_->log(2, "BBR idle restart");
    idleRestart_ = true;
    // A debt from before the idle period has long been paid off by the time that passed.
    burstOver_ = 0;
    if (state_ == kProbeBw) setPacingRate(1.0);
  }
  // An armed timer already owns the next slot; sending here as well would break the pacing.
  if (!timer_.isArmed()) burst(now, 0);
}

void BbrModel::sendIfOverdue(plat::Time now) {
  if (!timer_.isArmed() || now <= timer_.getExpiry()) return;
  // Stopped first so that the same slot is not also served by the timer. burst arms the next one.
  timer_.stop();
  burst(now, now - nextSendTime_);
}

void BbrModel::trySend(plat::Time now) {
  if (!timer_.isArmed()) burst(now, 0);
}

bool BbrModel::handleTimeout(plat::Timer* timer) {
  if (timer != &timer_) return false;
  plat::Time now = clock_();
  burst(now, now - nextSendTime_);
  return false;
}

// In PROBE_RTT the current window is the probe's small one, so the larger saved value is kept for
// exitRecovery. The window then covers what is in flight plus at least one packet, and packet
// conservation holds it there until onFastRecoveryRound.
void BbrModel::enterFastRecovery(int32_t newlyAcked) {
  if (recovery_ != kNoRecovery) return;
  priorCwnd_ = state_ == kProbeRtt ? std::max(cwnd_, priorCwnd_) : cwnd_;
  cwnd_ = toI32(int64_t(callback_->bytesInFlight()) + std::max(mss(), newlyAcked));
  packetConservation_ = true;
  recovery_ = kFastRecovery;
  callback_->log(1, "BBR cwnd: %dB (Fast Recovery)", cwnd_);
}

// Only the growth limit is lifted; the recovery itself lasts until exitRecovery.
void BbrModel::onFastRecoveryRound() {
  if (recovery_ != kFastRecovery) return;
  packetConservation_ = false;
  callback_->log(1, "BBR cwnd growth restored on Fast Recovery RTT");
}

void BbrModel::exitRecovery() {
  if (recovery_ == kNoRecovery) return;
  packetConservation_ = false;
  cwnd_ = std::max(cwnd_, priorCwnd_);
  recovery_ = kNoRecovery;
  callback_->log(1, "BBR cwnd: %dB (Recovery)", cwnd_);
}

void BbrModel::onRetransmitTimeout(int32_t lostBytes) {
  // Counted even for repeated timeouts. updateLoss closes the loss round at the next
  // acknowledgement.
  addBytes(lossLost_, lostBytes);
  if (recovery_ == kRtoRecovery) return;
  if (recovery_ == kNoRecovery)
    priorCwnd_ = state_ == kProbeRtt ? std::max(cwnd_, priorCwnd_) : cwnd_;
  cwnd_ = mss();
  packetConservation_ = false;
  recovery_ = kRtoRecovery;
  callback_->log(1, "BBR cwnd: %dB (RTO)", cwnd_);
}

// Scales the packets in flight down to three quarters of the bandwidth-delay product. With 100
// packets, 120000 bytes in flight and a product of 80000, the share is 60000 / 120000, giving 50
// packets. The result is at least 1 and never more than what is in flight, unless nothing is.
int32_t BbrModel::recoveryRoundPackets() {
  int64_t bdp =
      rtprop_ == kNoRtprop ? initialCwnd() : clampTrunc(double(rtprop_) * btlBw_, 0, INT64_MAX);
  int64_t n = callback_->packetsInFlight();
  int64_t f = callback_->bytesInFlight();
  int64_t r = 0;
  if (f != 0) {
    int64_t part = clampTrunc(std::min(double(f), 0.75 * double(bdp)), 0, INT32_MAX);
    r = n * part / f;
  }
  return toI32(std::max<int64_t>(std::min(r, n), 1));
}

void BbrModel::logState() {
  callback_->log(1, "BBR pacing rate: %fKiB/s", pacingRate_ * kKiBps);
  callback_->log(1, "BBR delivered: %lldB (%lld)", static_cast<long long>(delivered_),
                 static_cast<long long>(deliveredTime_));
  if (std::optional<double> lo = minLoss()) callback_->log(1, "BBR min loss: %f%%", *lo * 100);
  if (std::optional<double> hi = maxLossFilter_.best())
    callback_->log(1, "BBR max loss: %f%%", *hi * 100);
  callback_->log(1, "BBR send quantum: %dB", sendQuantum_);
  callback_->log(1, "BBR cwnd: %dB (Ack)", cwnd_);
  callback_->log(1, "BBR target cwnd: %dB", targetCwnd_);
}

// The end of PROBE_RTT lies ahead; it travels as the age of the moment the
// queue had drained, so the rest of the 200 ms survives the move.
void BbrModel::writeState(rdr::OutStream& os, plat::Time now) const {
  // The order and widths here must match readState field by field, and their sum must stay equal
  // to kStateBytes.
  os.writeU32(uint32_t(cwnd_));
  os.writeU32(uint32_t(priorCwnd_));
  os.writeU32(uint32_t(state_));
  os.writeU32(uint32_t(recovery_));
  writeScaled(os, pacingRate_);
  os.writeU32(uint32_t(sendQuantum_));
  writeScaled(os, btlBw_);
  writeS64(os, rtprop_);
  writeS64(os, ageOf(rtpropStamp_, now));
  os.writeU32(uint32_t(probeRttCount_));
  writeBool(os, shallow_);
  os.writeU32(uint32_t(shallowTargetBytes_));
  writeS64(os, shallowTargetTime_);
  writeScaled(os, pacingGain_);
  writeScaled(os, cwndGain_);
  os.writeU32(uint32_t(targetCwnd_));
  writeBool(os, filledPipe_);
  os.writeU32(roundCount_);
  writeBool(os, roundStart_);
  writeS64(os, nextRoundDelivered_);
  writeBool(os, packetConservation_);
  writeS64(os, probeRttDoneStamp_ == 0
                   ? 0
                   : ageOf(std::max<plat::Time>(probeRttDoneStamp_ - kProbeRttTime, 1), now));
  writeBool(os, probeRttRoundDone_);
  writeBool(os, idleRestart_);
  os.writeU32(uint32_t(cycleIndex_));
  writeS64(os, ageOf(cycleStamp_, now));
  writeScaled(os, fullBw_);
  os.writeU32(uint32_t(fullBwCount_));
  writeS64(os, delivered_);
  writeS64(os, ageOf(deliveredTime_, now));
  writeS64(os, sentBytes_);
  writeS64(os, packetsSent_);
  // An unused slot that readState reads and drops; without it every later field would shift.
  writeS64(os, 0);
  writeS64(os, firstSentBytes_);
  writeS64(os, ageOf(firstSentTime_, now));
  writeS64(os, appLimitedMark_);
  writeScaled(os, sampleRate_);
  writeBool(os, sampleAppLimited_);
  writeS64(os, samplePriorDelivered_);
  writeS64(os, ageOf(nextSendTime_, now));
  os.writeU32(uint32_t(lossAcked_));
  os.writeU32(uint32_t(lossLost_));
  os.writeU32(lossRound_);
  writeScaled(os, maxSendRate_);
  os.writeU32(uint32_t(burstOver_));
}

void BbrModel::readState(rdr::InStream& is, plat::Time now) {
  auto readI32 = [&is] { return int32_t(is.readU32()); };
  cwnd_ = readI32();
  priorCwnd_ = readI32();
  // Held as plain integers until the range check below, so that no invalid value becomes an enum.
  int32_t state = readI32();
  int32_t recovery = readI32();
  pacingRate_ = readScaled(is);
  sendQuantum_ = readI32();
  btlBw_ = readScaled(is);
  rtprop_ = readS64(is);
  rtpropStamp_ = rebase(readS64(is), now);
  probeRttCount_ = readI32();
  shallow_ = readBool(is);
  shallowTargetBytes_ = readI32();
  shallowTargetTime_ = readS64(is);
  pacingGain_ = readScaled(is);
  cwndGain_ = readScaled(is);
  targetCwnd_ = readI32();
  filledPipe_ = readBool(is);
  roundCount_ = is.readU32();
  roundStart_ = readBool(is);
  nextRoundDelivered_ = readS64(is);
  packetConservation_ = readBool(is);
  int64_t drained = readS64(is);
  // Zero means the hold had not begun. Otherwise the value is the age of its start, and adding the
  // 200 ms gives the end on the local clock.
  probeRttDoneStamp_ = drained <= 0 ? 0 : rebase(drained, now) + kProbeRttTime;
  probeRttRoundDone_ = readBool(is);
  idleRestart_ = readBool(is);
  cycleIndex_ = readI32();
  cycleStamp_ = rebase(readS64(is), now);
  fullBw_ = readScaled(is);
  fullBwCount_ = readI32();
  delivered_ = readS64(is);
  deliveredTime_ = rebase(readS64(is), now);
  sentBytes_ = readS64(is);
  packetsSent_ = readS64(is);
  readS64(is);
  firstSentBytes_ = readS64(is);
  firstSentTime_ = rebase(readS64(is), now);
  appLimitedMark_ = readS64(is);
  sampleRate_ = readScaled(is);
  sampleAppLimited_ = readBool(is);
  samplePriorDelivered_ = readS64(is);
  nextSendTime_ = rebase(readS64(is), now);
  lossAcked_ = readI32();
  lossLost_ = readI32();
  lossRound_ = is.readU32();
  maxSendRate_ = readScaled(is);
  burstOver_ = readI32();
  // Values that index tables, divide or count down must be sound.
  if (state < kStartup || state > kProbeRtt || recovery < kNoRecovery || recovery > kRtoRecovery ||
      cycleIndex_ < 0 || cycleIndex_ > 7)
    throw plat::ProtocolError("Bad BBR state");
  // Byte counts far beyond any connection's would overflow as they grow.
  auto count = [](int64_t v) { return v >= 0 && v < (int64_t(1) << 62); };
  // Two fields may hold -1: maxSendRate_ for no cap and samplePriorDelivered_ for no sample yet,
  // which is why 1 is added to the latter before its check.
  if (cwnd_ < 0 || priorCwnd_ < 0 || sendQuantum_ < 0 || burstOver_ < 0 || lossAcked_ < 0 ||
      lossLost_ < 0 || rtprop_ < 0 || pacingRate_ < 0 || btlBw_ < 0 ||
      (maxSendRate_ != -1.0 && maxSendRate_ < 0) || !count(delivered_) || !count(sentBytes_) ||
      !count(packetsSent_) || !count(firstSentBytes_) || !count(appLimitedMark_) ||
      !count(nextRoundDelivered_) || !count(samplePriorDelivered_ + 1))
    throw plat::ProtocolError("Bad BBR state");
  state_ = State(state);
  recovery_ = Recovery(recovery);
  // The filters' histories are not transferred. The btlBw_ and rtprop_ just read stand until the
  // first local samples replace them.
  bwFilter_.reset();
  rtpropFilter_.reset();
  minLossFilter_.reset();
  maxLossFilter_.reset();
  // The transfer carries no timer, so it is started at once to get sending going again.
  timer_.start(0);
}

}  // namespace io
