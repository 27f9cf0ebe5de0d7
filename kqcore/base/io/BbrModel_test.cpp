#include "kqcore/base/io/BbrModel.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "kqcore/base/io/SctpTestUtil_test.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace io {
namespace {

using sctptest::fakeNow;
using sctptest::FakeTimers;
using sctptest::readFakeNow;

constexpr plat::Time kMs = 10000;
constexpr plat::Time kSec = 10000000;

// The sender's side as the test sets it; records requests and log lines.
struct FakeSender : BbrCallback {
  int32_t sendPackets(plat::Time, int32_t maxBytes) override {
    requests.push_back(maxBytes);
    return send ? send(maxBytes) : maxBytes;
  }
  int32_t maxPacketSize() override { return mss; }
  int32_t bytesInFlight() override { return inFlight; }
  int32_t dataPending() override { return pending; }
  int32_t retransmitPending() override { return 0; }
  int32_t packetsInFlight() override { return packets; }
  void log(int, const char* format, ...) override {
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    lines.push_back(line);
  }
  bool logged(const std::string& part) const {
    for (const std::string& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  int32_t mss = 1472, inFlight = 0, pending = 1 << 20, packets = 0;
  std::function<int32_t(int32_t)> send;
  std::vector<int32_t> requests;
  std::vector<std::string> lines;
};

// An acknowledgement of `p` now.
BbrAck ackOf(const BbrPacketState& p, int32_t bytes, int32_t loss = 0) {
  BbrAck ack;
  ack.time = fakeNow();
  ack.packet = &p;
  ack.ackedBytes = bytes;
  ack.lossBytes = loss;
  return ack;
}

// One round: a packet sent now is acknowledged `interval` later with
// `bytes` delivered since, i.e. a rate sample of bytes / interval and a
// round-trip sample of `interval`.
void roundOn(BbrModel& m, int64_t bytes, plat::Time interval, bool appLimited = false,
             int32_t loss = 0) {
  BbrPacketState p;
  p.delivered = m.delivered();
  p.deliveredTime = p.sentTime = fakeNow();
  p.appLimited = appLimited;
  fakeNow() += interval;
  m.onAck(ackOf(p, int32_t(bytes), loss));
}

using Bytes = std::vector<uint8_t>;

struct BbrModelTest : ::testing::Test {
  FakeTimers timers;
  FakeSender sender;
  BbrModel model{&sender, &readFakeNow};

  void round(int64_t bytes, plat::Time interval, bool appLimited = false, int32_t loss = 0) {
    roundOn(model, bytes, interval, appLimited, loss);
  }
  Bytes form() {
    rdr::MemOutStream os;
    model.writeState(os, fakeNow());
    return Bytes(os.data(), os.data() + os.length());
  }
};

TEST_F(BbrModelTest, InitialWindowFollowsPacketSize) {
  struct Case {
    int32_t mss, cwnd;
  } cases[] = {{1472, 14600}, {1000, 10000}, {9000, 18000}, {536, 5360}};
  for (const Case& c : cases) {
    sender.mss = c.mss;
    BbrModel m(&sender, &readFakeNow);
    m.init(200000, -1);
    EXPECT_EQ(m.cwnd(), c.cwnd) << c.mss;
    EXPECT_EQ(m.state(), BbrModel::kStartup);
  }
}

TEST_F(BbrModelTest, InitWithoutRoundTrip) {
  model.init(0, -1);
  EXPECT_EQ(model.rtprop(), BbrModel::kNoRtprop);
  EXPECT_DOUBLE_EQ(model.pacingRate(), 14600.0 / 10000 * 2.8854);
  EXPECT_EQ(model.inflight(2.8854), 14600);
  EXPECT_TRUE(sender.logged("BBR rtprop: no initial value"));
  // The first round-trip sample gives the model its RTprop.
  round(14600, 50 * kMs);
  EXPECT_EQ(model.rtprop(), 50 * kMs);
}

// The pacing rate is set through the maximum send rate (bytes per second).
TEST_F(BbrModelTest, SendQuantumFollowsPacingRate) {
  struct Case {
    double rate;
    int32_t quantum;
  } cases[] = {{0.01, 1472}, {0.2, 2944}, {1.0, 10000}, {100.0, 65536}};
  for (const Case& c : cases) {
    BbrModel m(&sender, &readFakeNow);
    m.init(1, int64_t(c.rate * 10000000));
    EXPECT_DOUBLE_EQ(m.pacingRate(), c.rate);
    EXPECT_EQ(m.sendQuantum(), c.quantum) << c.rate;
  }
}

TEST_F(BbrModelTest, BurstAfterStallIsCapped) {
  model.init(1, 100000000);  // 10 bytes per 100 ns
  model.onDataReady(fakeNow());
  ASSERT_EQ(sender.requests.size(), 1u);
  EXPECT_EQ(sender.requests[0], model.sendQuantum());
  EXPECT_TRUE(model.pacingArmed());
  fakeNow() += 10 * kSec;  // the loop stalled
  model.sendIfOverdue(fakeNow());
  ASSERT_EQ(sender.requests.size(), 2u);
  EXPECT_EQ(sender.requests[1], 384 * 1472);
  EXPECT_TRUE(sender.logged("bytes capped to 565248"));
}

// At 1 GB/s a 64 KiB quantum lasts 65.5 us: the next burst is due then, not
// at the next whole millisecond (which would cap the rate to a burst per ms).
TEST_F(BbrModelTest, TheNextBurstIsDueAfterTheQuantumsTimeEvenBelowAMillisecond) {
  model.init(1, 1000000000);  // 100 bytes per 100 ns
  ASSERT_EQ(model.sendQuantum(), 65536);
  model.onDataReady(fakeNow());
  ASSERT_EQ(sender.requests.size(), 1u);
  fakeNow() += 654;  // 65536 / 100, truncated: 655
  timers.runDue();
  EXPECT_EQ(sender.requests.size(), 1u);
  fakeNow() += 1;
  timers.runDue();
  ASSERT_EQ(sender.requests.size(), 2u);
  EXPECT_EQ(sender.requests[1], 65536);
}

// An acknowledgement that empties the flight lets an uncapped sender go
// on at once; a capped one keeps its pacing slot, or acknowledgements
// arriving faster than the slots would carry it past the cap.
TEST_F(BbrModelTest, EmptiedFlightSkipsTheSlotOnlyWithoutACap) {
  for (int64_t cap : {int64_t(-1), int64_t(100000)}) {
    SCOPED_TRACE(cap);
    BbrModel m(&sender, &readFakeNow);
    sender.requests.clear();
    m.init(20 * kMs, cap);
    m.onDataReady(fakeNow());
    ASSERT_EQ(sender.requests.size(), 1u);
    ASSERT_TRUE(m.pacingArmed());
    BbrPacketState p;
    p.delivered = m.delivered();
    p.deliveredTime = p.sentTime = fakeNow();
    fakeNow() += kMs;
    sender.inFlight = 0;
    m.onAck(ackOf(p, 1472));
    timers.runDue();
    EXPECT_EQ(sender.requests.size(), cap == -1 ? 2u : 1u);
  }
}

TEST_F(BbrModelTest, OvershootIsChargedToTheNextBurst) {
  model.init(200000, -1);  // about 0.21 bytes per 100 ns: two packets a slot
  int32_t q = model.sendQuantum();
  ASSERT_EQ(q, 2 * 1472);
  sender.send = [q](int32_t) { return 3 * q; };
  model.onDataReady(fakeNow());
  EXPECT_EQ(model.burstOver(), 2 * q);
  // The next slot's budget is used up by the debt: nothing is asked for,
  // the rest of the debt stays and the timer runs on.
  fakeNow() += 2 * kMs;
  timers.runDue();
  EXPECT_EQ(sender.requests.size(), 1u);
  EXPECT_GT(model.burstOver(), 0);
  EXPECT_LT(model.burstOver(), q);
  EXPECT_TRUE(model.pacingArmed());
  EXPECT_TRUE(sender.logged("<- BBR burst end (0B sent"));
  // Not overdue yet, and not its timer: nothing either.
  model.sendIfOverdue(fakeNow());
  model.handleTimeout(nullptr);
  EXPECT_EQ(sender.requests.size(), 1u);
}

TEST_F(BbrModelTest, AppLimitedSamplesKeepTheBandwidthUnlessLossIsHigh) {
  struct Case {
    const char* name;
    bool appLimited;
    int32_t loss;
    bool falls;
  } cases[] = {
      {"app limited", true, 0, false},
      {"not app limited", false, 0, true},
      {"app limited, 20% loss", true, 40000, true},
      {"app limited, 5% loss", true, 8000, false},
  };
  for (const Case& c : cases) {
    BbrModel m(&sender, &readFakeNow);
    m.init(20 * kMs, -1);
    // High rate once, then twelve rounds (beyond the 10-round window) at a
    // tenth of it, each acknowledging 160 kB so that a loss round ends.
    roundOn(m, 1600000, 20 * kMs);
    double high = m.btlBw();
    EXPECT_DOUBLE_EQ(high, 1600000.0 / (20 * kMs)) << c.name;
    for (int i = 0; i < 12; i++) roundOn(m, 160000, 20 * kMs, c.appLimited, c.loss);
    EXPECT_EQ(m.btlBw() < high, c.falls) << c.name;
  }
}

TEST_F(BbrModelTest, StartupEndsOnStagnantBandwidthOrLoss) {
  struct Case {
    const char* name;
    double growth;
    int32_t loss;
    int roundsToDrain;  // 0: stays in STARTUP for 8 rounds
  } cases[] = {
      {"no growth", 1.0, 0, 4},
      {"7% growth a round", 1.07, 0, 4},
      {"30% growth", 1.3, 0, 0},
      {"2.5% loss", 1.3, 5000, 1},
  };
  for (const Case& c : cases) {
    BbrModel m(&sender, &readFakeNow);
    m.init(20 * kMs, -1);
    sender.inFlight = 1 << 30;  // keep it from draining at once
    double bytes = 200000;
    int drained = 0;
    for (int r = 1; r <= 8 && !drained; r++) {
      roundOn(m, int64_t(bytes), 20 * kMs, false, c.loss);
      if (m.state() != BbrModel::kStartup) drained = r;
      bytes *= c.growth;
    }
    EXPECT_EQ(drained, c.roundsToDrain) << c.name;
    if (drained) {
      EXPECT_EQ(m.state(), BbrModel::kDrain) << c.name;
      EXPECT_DOUBLE_EQ(m.pacingGain(), 0.34657239897414566) << c.name;
    }
  }
  sender.inFlight = 0;
}

TEST_F(BbrModelTest, ShortSampleIntervalIsDiscarded) {
  model.init(20 * kMs, -1);
  round(100000, 20 * kMs);
  double bw = model.btlBw();
  round(1000000, 10 * kMs);  // ten times the rate, but shorter than RTprop
  EXPECT_DOUBLE_EQ(model.btlBw(), bw);
  EXPECT_EQ(model.rtprop(), 10 * kMs);
}

TEST_F(BbrModelTest, ShallowProbesThenDeep) {
  model.init(20 * kMs, -1);
  sender.inFlight = 100000;
  for (int r = 0; r < 5; r++) round(200000, 20 * kMs);  // bandwidth 1 byte per 100 ns
  ASSERT_TRUE(model.filledPipe());
  int32_t minPipe = 4 * 1472;
  // Ten shallow probes, each ended at once by a short queue and a short
  // round trip; the eleventh is deep.
  for (int probe = 1; probe <= 11; probe++) {
    sender.inFlight = 200000;  // above the shallow target (150 kB)
    fakeNow() += 10 * kSec;
    round(200000, 20 * kMs);
    ASSERT_EQ(model.state(), BbrModel::kProbeRtt) << probe;
    EXPECT_EQ(model.shallow(), probe <= 10) << probe;
    EXPECT_EQ(model.cwnd(), minPipe);
    sender.inFlight = 10000;
    round(200000, 20 * kMs);
    if (probe <= 10) {
      EXPECT_EQ(model.state(), BbrModel::kProbeBw) << probe;
    }
  }
  // Deep: 200 ms at no more than four packets and one round.
  EXPECT_EQ(model.state(), BbrModel::kProbeRtt);
  sender.inFlight = minPipe;
  round(1000, 20 * kMs);  // the queue is down: the 200 ms start
  for (int i = 0; i < 9; i++) {
    round(1000, 20 * kMs);
    EXPECT_EQ(model.state(), BbrModel::kProbeRtt) << i;
  }
  round(1000, 21 * kMs);
  EXPECT_EQ(model.state(), BbrModel::kProbeBw);
  EXPECT_EQ(model.probeRttCount(), 0);
  EXPECT_TRUE(sender.logged("BBR state: deep PROBE_RTT"));
}

TEST_F(BbrModelTest, FailedShallowProbeRunsDeepAndRestartsTheCount) {
  model.init(20 * kMs, -1);
  sender.inFlight = 100000;
  for (int r = 0; r < 5; r++) round(200000, 20 * kMs);
  sender.inFlight = 200000;
  fakeNow() += 10 * kSec;
  round(200000, 20 * kMs);
  ASSERT_EQ(model.state(), BbrModel::kProbeRtt);
  ASSERT_TRUE(model.shallow());
  EXPECT_EQ(model.probeRttCount(), 1);
  sender.inFlight = 4 * 1472;
  round(1000, 40 * kMs);  // queue short, but the round trip still long
  EXPECT_EQ(model.state(), BbrModel::kProbeRtt);
  fakeNow() += 200 * kMs;
  round(1000, 40 * kMs);
  EXPECT_EQ(model.state(), BbrModel::kProbeBw);
  EXPECT_EQ(model.probeRttCount(), 0);
}

TEST_F(BbrModelTest, ProbeRttIsPostponedWhileLittleIsInFlight) {
  model.init(20 * kMs, -1);
  sender.inFlight = 1000;
  fakeNow() += 15 * kSec;
  round(1000, 20 * kMs);
  EXPECT_NE(model.state(), BbrModel::kProbeRtt);
  EXPECT_TRUE(sender.logged("BBR postponing PROBE_RTT"));
  sender.inFlight = 100000;
  round(1000, 20 * kMs);
  EXPECT_NE(model.state(), BbrModel::kProbeRtt);
  fakeNow() += 10 * kSec;
  round(1000, 20 * kMs);
  EXPECT_EQ(model.state(), BbrModel::kProbeRtt);
}

TEST_F(BbrModelTest, RecoverySavesTheWindowOnce) {
  model.init(20 * kMs, -1);
  int32_t start = model.cwnd();
  sender.inFlight = 5000;
  model.enterFastRecovery(1000);
  EXPECT_EQ(model.recovery(), BbrModel::kFastRecovery);
  EXPECT_EQ(model.cwnd(), 5000 + 1472);
  EXPECT_EQ(model.priorCwnd(), start);
  model.enterFastRecovery(3000);  // already in recovery: nothing
  EXPECT_EQ(model.cwnd(), 5000 + 1472);
  EXPECT_EQ(model.priorCwnd(), start);
  model.onRetransmitTimeout(2000);
  EXPECT_EQ(model.recovery(), BbrModel::kRtoRecovery);
  EXPECT_EQ(model.cwnd(), 1472);
  EXPECT_EQ(model.priorCwnd(), start);
  model.exitRecovery();
  EXPECT_EQ(model.recovery(), BbrModel::kNoRecovery);
  EXPECT_EQ(model.cwnd(), start);
}

TEST_F(BbrModelTest, RecoveryRoundPackets) {
  model.init(0, -1);  // no RTprop: the initial window is the path
  struct Case {
    int32_t packets, bytes, result;
  } cases[] = {{0, 0, 1}, {10, 14720, 7}, {10, 5000, 10}, {100, 147200, 7}};
  for (const Case& c : cases) {
    sender.packets = c.packets;
    sender.inFlight = c.bytes;
    EXPECT_EQ(model.recoveryRoundPackets(), c.result) << c.packets << " " << c.bytes;
  }
  sender.packets = sender.inFlight = 0;
}

TEST_F(BbrModelTest, MaxLossLastsTenSeconds) {
  model.init(20 * kMs, -1);
  double loss = -1;
  EXPECT_FALSE(model.maxLoss(fakeNow(), loss));
  round(150000, 20 * kMs, false, 50000);
  plat::Time at = fakeNow();
  ASSERT_TRUE(model.maxLoss(at + 100000000, loss));
  EXPECT_DOUBLE_EQ(loss, 0.25);
  EXPECT_FALSE(model.maxLoss(at + 100000001, loss));
}

TEST(WindowedFilterTest, BestOfTheWindow) {
  WindowedFilter<int, uint32_t, true> f(10);
  EXPECT_FALSE(f.lookup(0));
  EXPECT_EQ(f.update(5, 0), 5);
  EXPECT_EQ(f.update(3, 4), 5);
  EXPECT_EQ(f.update(4, 8), 5);
  // The best expires: the next candidate takes over.
  EXPECT_EQ(f.update(1, 11), 4);
  EXPECT_EQ(*f.lookup(11), 4);
  // Round counters wrap around.
  WindowedFilter<int, uint32_t, false> w(4);
  w.update(7, 0xfffffffe);
  EXPECT_EQ(w.update(9, 1), 7);
  EXPECT_EQ(w.update(9, 3), 9);
}

TEST_F(BbrModelTest, TransferFormRoundTrip) {
  model.init(20 * kMs, 50000000);
  sender.inFlight = 100000;
  for (int r = 0; r < 6; r++) round(200000, 20 * kMs, r == 5, 3000);
  model.enterFastRecovery(1000);
  Bytes bytes = form();
  ASSERT_EQ(bytes.size(), size_t(BbrModel::kStateBytes));
  BbrModel copy(&sender, &readFakeNow);
  rdr::MemInStream is(bytes.data(), int(bytes.size()));
  copy.readState(is, fakeNow());
  rdr::MemOutStream os;
  copy.writeState(os, fakeNow());
  EXPECT_EQ(Bytes(os.data(), os.data() + os.length()), bytes);
  EXPECT_EQ(copy.state(), model.state());
  EXPECT_EQ(copy.cwnd(), model.cwnd());
  EXPECT_TRUE(copy.pacingArmed());
  EXPECT_EQ(copy.pacingIntervalMs(), 0);

  BbrPacketState p{123, fakeNow() - 5, fakeNow() - 7, 456, 78, 0, 0.1234567, true};
  rdr::MemOutStream ps;
  p.writeState(ps, fakeNow());
  ASSERT_EQ(ps.length(), 57);
  BbrPacketState back;
  rdr::MemInStream pis(ps.data(), ps.length());
  back.readState(pis, fakeNow());
  EXPECT_DOUBLE_EQ(back.sendRate, 0.123456);
  back.sendRate = p.sendRate;
  EXPECT_EQ(back, p);
}

// A moved connection meets a monotonic clock that counts from elsewhere:
// every time stamp of the form keeps its age, so round trips, the PROBE_RTT
// schedule and the rate samples stay right, whichever clock is ahead.
TEST_F(BbrModelTest, TransferredModelRebasesItsTimes) {
  for (plat::Time shift : {-900000000LL, 5000000000LL}) {
    BbrModel m(&sender, &readFakeNow);
    m.init(20 * kMs, -1);
    sender.inFlight = 100000;
    fakeNow() += 5 * kSec;  // 5 s since the PROBE_RTT interval began
    BbrPacketState record;
    sender.inFlight = 0;  // the record starts a flight
    m.onPacketSent(record, fakeNow() - 50 * kMs, 1000);
    sender.inFlight = 100000;
    rdr::MemOutStream os, rs;
    m.writeState(os, fakeNow());
    record.writeState(rs, fakeNow());

    fakeNow() += shift;
    BbrModel moved(&sender, &readFakeNow);
    rdr::MemInStream is(os.data(), os.length());
    moved.readState(is, fakeNow());
    BbrPacketState rec;
    rdr::MemInStream ris(rs.data(), rs.length());
    rec.readState(ris, fakeNow());
    fakeNow() += 10 * kMs;
    moved.onAck(ackOf(rec, 1000));
    EXPECT_EQ(moved.rtprop(), 60 * kMs) << shift;
    EXPECT_NE(moved.state(), BbrModel::kProbeRtt) << shift;
    fakeNow() += 5 * kSec;
    rec.delivered = moved.delivered();
    rec.sentTime = rec.deliveredTime = fakeNow() - 20 * kMs;
    moved.onAck(ackOf(rec, 1000));
    EXPECT_EQ(moved.state(), BbrModel::kProbeRtt) << shift;
  }
}

TEST_F(BbrModelTest, BadTransferFormIsRefused) {
  model.init(20 * kMs, -1);
  Bytes good = form();
  struct Case {
    const char* name;
    size_t offset;
    uint8_t value;
  } cases[] = {
      {"state", 11, 4},           {"recovery", 15, 3},           {"cycle index", 117, 8},
      {"negative cwnd", 0, 0x80}, {"negative rtprop", 36, 0x80}, {"huge delivered", 138, 0x7f},
  };
  for (const Case& c : cases) {
    Bytes bad = good;
    bad[c.offset] = c.value;
    BbrModel m(&sender, &readFakeNow);
    rdr::MemInStream is(bad.data(), int(bad.size()));
    EXPECT_THROW(m.readState(is, fakeNow()), plat::ProtocolError) << c.name;
  }
  BbrModel m(&sender, &readFakeNow);
  rdr::MemInStream is(good.data(), int(good.size() - 1));
  EXPECT_ANY_THROW(m.readState(is, fakeNow()));
}

// A record that claims more deliveries than the model has seen (state moved
// from a process that disagreed with itself) gives no sample and no crash.
TEST_F(BbrModelTest, RecordAheadOfTheModelIsIgnored) {
  model.init(20 * kMs, -1);
  double bw = model.btlBw();
  BbrPacketState p;
  p.delivered = 1000000;
  p.deliveredTime = p.sentTime = fakeNow();
  fakeNow() += 30 * kMs;
  model.onAck(ackOf(p, 1000));
  EXPECT_DOUBLE_EQ(model.btlBw(), bw);
  EXPECT_TRUE(sender.logged("BBR ignoring sample"));
}

}  // namespace
}  // namespace io
