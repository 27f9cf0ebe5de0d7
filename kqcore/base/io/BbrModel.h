// BBR (version 1) congestion control with pacing: estimates the bottleneck
// bandwidth and the round-trip propagation time from delivery-rate samples,
// and from them sets the congestion window, the pacing rate and the size of
// the paced bursts that it asks the sender for on its own timer. Owns no
// data; the sender reports what it sends and what is acknowledged.
//
// Differences from the published algorithm: loss measured over rounds of
// 150 kB can end STARTUP or admit application-limited bandwidth samples;
// most PROBE_RTT episodes are shallow (they end once the queue is down to
// three quarters of the bandwidth-delay product); PROBE_RTT is postponed
// while little is in flight; delivery rates are capped at the send rate.
#pragma once

#include <cstdint>
#include <optional>

#include "kqcore/base/io/BbrCallback.h"
#include "kqcore/base/io/CongestionModel.h"
#include "kqcore/base/io/WindowedFilter.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/rdr/PseudoRandomStream.h"

namespace io {

class BbrModel : public CongestionModel, public plat::Timer::Callback {
 public:
  enum State : int32_t { kStartup = 0, kDrain = 1, kProbeBw = 2, kProbeRtt = 3 };
  enum Recovery : int32_t { kNoRecovery = 0, kFastRecovery = 1, kRtoRecovery = 2 };
  static constexpr int64_t kNoRtprop = INT64_MAX;
  // Size of the transfer form.
  static constexpr int kStateBytes = 251;

  using Clock = plat::Time (*)();
  // `clock` gives "now" where the caller passes none (init, the timer).
  explicit BbrModel(BbrCallback* callback, Clock clock = &plat::getMonoTime);
  ~BbrModel() override;

  BbrModel(const BbrModel&) = delete;
  BbrModel& operator=(const BbrModel&) = delete;

  // CongestionModel.
  void init(int64_t initialRtt, int64_t maxRate) override;
  void onPacketSent(BbrPacketState& record, plat::Time now, int32_t size) override;
  void onAck(const BbrAck& ack) override;
  void onDataReady(plat::Time now) override;
  void sendIfOverdue(plat::Time now) override;
  void trySend(plat::Time now) override;
  void enterFastRecovery(int32_t newlyAcked) override;
  void onFastRecoveryRound() override;
  void exitRecovery() override;
  void onRetransmitTimeout(int32_t lostBytes) override;
  int32_t recoveryRoundPackets() override;
  int32_t cwnd() const override { return cwnd_; }
  double btlBw() const override { return btlBw_; }
  // Time stamps travel as ages at `now` and are rebased on the reader's.
  void writeState(rdr::OutStream& os, plat::Time now) const override;
  void readState(rdr::InStream& is, plat::Time now) override;

  // The highest loss fraction of the last 10 s.
  bool maxLoss(plat::Time now, double& loss) const;
  void logState();

  bool handleTimeout(plat::Timer* timer) override;

  // For tests and diagnostics.
  State state() const { return state_; }
  Recovery recovery() const { return recovery_; }
  int64_t rtprop() const { return rtprop_; }
  double pacingRate() const { return pacingRate_; }
  double pacingGain() const { return pacingGain_; }
  double cwndGain() const { return cwndGain_; }
  int32_t sendQuantum() const { return sendQuantum_; }
  int32_t targetCwnd() const { return targetCwnd_; }
  int32_t priorCwnd() const { return priorCwnd_; }
  int32_t burstOver() const { return burstOver_; }
  bool filledPipe() const { return filledPipe_; }
  bool shallow() const { return shallow_; }
  int32_t probeRttCount() const { return probeRttCount_; }
  uint32_t roundCount() const { return roundCount_; }
  int64_t delivered() const { return delivered_; }
  int64_t appLimitedMark() const { return appLimitedMark_; }
  bool pacingArmed() const { return timer_.isArmed(); }
  int pacingIntervalMs() const { return timer_.getInterval(); }
  int32_t initialCwnd();
  // The window target for a gain.
  int32_t inflight(double gain);

 private:
  int32_t mss();
  int32_t minPipeCwnd();
  void setGains(double pacing, double cwnd);
  void enterStartup();
  void enterDrain();
  void enterProbeBw(plat::Time now);
  void enterProbeRtt();
  void handleProbeRtt(const BbrAck& ack);
  void exitProbeRtt(plat::Time now, bool shallowSuccess);
  void setPacingRate(double gain);
  void setSendQuantum();
  void markAppLimited();
  void updateBandwidth(const BbrAck& ack);
  void updateLoss(const BbrAck& ack);
  void updateGainCycle(const BbrAck& ack);
  void checkFullPipe();
  void updateRtprop(const BbrAck& ack);
  void checkProbeRtt(const BbrAck& ack);
  void setCwnd(const BbrAck& ack);
  void savePriorCwnd();
  void burst(plat::Time now, int64_t elapsed);
  std::optional<double> minLoss() const;
  // The round-trip sample of an acknowledgement; none is negative.
  static int64_t rttSample(const BbrAck& ack);

  BbrCallback* callback_;
  Clock clock_;
  int32_t cwnd_ = 0;
  int32_t priorCwnd_ = 0;
  State state_ = kStartup;
  Recovery recovery_ = kNoRecovery;
  double pacingRate_ = 0;
  int32_t sendQuantum_ = 0;
  double btlBw_ = 1e-7;
  WindowedFilter<double, uint32_t, true> bwFilter_{10};
  int64_t rtprop_ = kNoRtprop;
  WindowedFilter<int64_t, plat::Time, false> rtpropFilter_;
  plat::Time rtpropStamp_ = 0;
  int32_t probeRttCount_ = 0;
  bool shallow_ = false;
  int32_t shallowTargetBytes_ = 0;
  int64_t shallowTargetTime_ = 0;
  double pacingGain_ = 0;
  double cwndGain_ = 0;
  int32_t targetCwnd_ = 0;
  bool filledPipe_ = false;
  uint32_t roundCount_ = 0;
  bool roundStart_ = false;
  int64_t nextRoundDelivered_ = 0;
  bool packetConservation_ = false;
  plat::Time probeRttDoneStamp_ = 0;
  bool probeRttRoundDone_ = false;
  bool idleRestart_ = false;
  int32_t cycleIndex_ = 0;
  plat::Time cycleStamp_ = 0;
  double fullBw_ = 0;
  int32_t fullBwCount_ = 0;
  int64_t delivered_ = 0;
  plat::Time deliveredTime_ = 0;
  int64_t sentBytes_ = 0;
  int64_t packetsSent_ = 0;
  int64_t firstSentBytes_ = 0;
  plat::Time firstSentTime_ = 0;
  int64_t appLimitedMark_ = 0;
  double sampleRate_ = 0;
  bool sampleAppLimited_ = false;
  int64_t samplePriorDelivered_ = -1;
  plat::Timer timer_;
  plat::Time nextSendTime_ = 0;
  int32_t burstOver_ = 0;
  int32_t lossAcked_ = 0;
  int32_t lossLost_ = 0;
  uint32_t lossRound_ = 0;
  WindowedFilter<double, uint32_t, false> minLossFilter_{4};
  WindowedFilter<double, plat::Time, true> maxLossFilter_{100000000};
  rdr::PseudoRandomStream random_{42, true};
  double maxSendRate_ = -1.0;
};

}  // namespace io
