// The BBR model driving the real SCTP send and receive streams over the
// deterministic link; all time is the fake clock.
#include <gtest/gtest.h>

#include "kqcore/base/io/BbrModel.h"
#include "kqcore/base/io/SctpLink_test.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace io {
namespace {

using namespace sctptest;

constexpr plat::Time kLinkMs = 10000;

std::string pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++) s[i] = char('a' + (i * 7 + i / 251) % 26);
  return s;
}

// The link with a BBR-driven sender. `bytes` 0: an endless stream whose
// bytes are counted, not kept.
struct BbrLink {
  BbrModel* model = nullptr;
  SctpLink link;
  std::string data;
  size_t written = 0;
  size_t counted = 0;

  BbrLink(FakeTimers& timers, LinkConfig cfg, size_t bytes = 0)
      : link(timers, std::move(cfg),
             [this](BbrCallback* cb) {
               auto m = std::make_unique<BbrModel>(cb, &readFakeNow);
               model = m.get();
               return m;
             }),
        data(pattern(bytes ? bytes : 16384)),
        endless(bytes == 0) {}

  // Keeps the sender's queue filled, as a busy application would.
  void feed() {
    while ((endless || written < data.size()) && link.out->bytesBuffered() < 262144) {
      size_t n = std::min<size_t>(16384, data.size() - (endless ? 0 : written));
      link.out->writeBytes(data.data() + (endless ? 0 : written), int(n));
      link.out->flush();
      written += n;
    }
  }
  void stepMs() {
    feed();
    link.stepMs();
    if (endless) {
      counted += link.received.size();
      link.received.clear();
    }
  }
  size_t received() const { return endless ? counted : link.received.size(); }
  // Link queue ahead of the bottleneck, as time.
  plat::Time queueDelay() const { return std::max<plat::Time>(link.busyUntilA - fakeNow(), 0); }

  bool endless;
};

TEST(BbrOverLinkTest, FillsALosslessBottleneckWithAShortQueue) {
  FakeTimers timers;
  LinkConfig cfg;
  cfg.bytesPerMs = 5000;  // 50 Mbit/s
  cfg.delayMs = 10;
  BbrLink b(timers, cfg);
  plat::Time start = fakeNow();
  const double linkRate = cfg.bytesPerMs / double(kLinkMs);

  int startupExitRound = -1, plateauRound = -1;
  std::vector<plat::Time> probeRttEntries;
  BbrModel::State last = b.model->state();
  plat::Time maxQueue = 0;
  size_t steadyStartBytes = 0;
  for (int ms = 0; ms < 21000; ms++) {
    b.stepMs();
    BbrModel& m = *b.model;
    // The plateau: the first round whose estimate is within 10 % of the
    // bottleneck (payload is about 98 % of what the link carries).
    if (plateauRound < 0 && m.btlBw() >= 0.9 * 0.98 * linkRate) plateauRound = int(m.roundCount());
    if (startupExitRound < 0 && m.state() != BbrModel::kStartup)
      startupExitRound = int(m.roundCount());
    if (m.state() == BbrModel::kProbeRtt && last != BbrModel::kProbeRtt)
      probeRttEntries.push_back(fakeNow() - start);
    last = m.state();
    if (ms >= 2000 && ms < 9000) maxQueue = std::max(maxQueue, b.queueDelay());
    if (ms == 2000) steadyStartBytes = b.received();
    if (ms == 9000) {
      double rate = double(b.received() - steadyStartBytes) / (7000.0 * kLinkMs);
      EXPECT_GE(rate, 0.9 * linkRate);
    }
  }
  ASSERT_GE(plateauRound, 0);
  ASSERT_GE(startupExitRound, plateauRound);
  EXPECT_LE(startupExitRound - plateauRound, 3);
  // Queueing stays below one round-trip propagation time.
  EXPECT_GT(b.model->rtprop(), 0);
  EXPECT_LT(maxQueue, b.model->rtprop());
  // PROBE_RTT every `_RtpropFilterLen` - 1 seconds: at 10 s and again 10 s
  // after the first ended (a shallow probe ends within a round or so).
  ASSERT_EQ(probeRttEntries.size(), 2u);
  EXPECT_GE(probeRttEntries[0], 10000 * kLinkMs);
  EXPECT_LT(probeRttEntries[0], 10100 * kLinkMs);
  EXPECT_GE(probeRttEntries[1] - probeRttEntries[0], 10000 * kLinkMs);
  EXPECT_LT(probeRttEntries[1] - probeRttEntries[0], 10300 * kLinkMs);
  EXPECT_TRUE(b.link.a.errors.empty());
}

// 5 % of the data packets and of the SACKs lost, 2 % reordered and 2 %
// duplicated, at 50 Mbit/s with 10 ms each way.
LinkConfig damagingLink() {
  LinkConfig cfg;
  cfg.bytesPerMs = 5000;
  cfg.delayMs = 10;
  uint32_t r = 12345;
  for (int n = 0; n < 20000; n++) {
    r = r * 1103515245 + 12345;
    uint32_t v = (r >> 8) % 100;
    if (v < 5)
      cfg.lose.insert(n);
    else if (v < 7)
      cfg.reorder.insert(n);
    else if (v < 9)
      cfg.duplicate.insert(n);
    if ((r >> 20) % 20 == 0) cfg.loseAcks.insert(n);
  }
  return cfg;
}

// Every byte arrives, in order, and progress never stops for long.
TEST(BbrOverLinkTest, MovesEveryByteOverADamagingLink) {
  FakeTimers timers;
  BbrLink b(timers, damagingLink(), 4000000);
  const size_t size = b.data.size();
  int sinceProgress = 0, longestWait = 0, ms = 0;
  size_t before = 0;
  for (; ms < 60000 && b.link.received.size() < size; ms++) {
    b.stepMs();
    if (b.link.received.size() == before) {
      longestWait = std::max(longestWait, ++sinceProgress);
    } else {
      sinceProgress = 0;
      before = b.link.received.size();
    }
  }
  for (int i = 0; i < 200; i++) b.link.stepMs();
  EXPECT_EQ(b.link.received.size(), size);
  EXPECT_TRUE(b.link.received == b.data);
  EXPECT_TRUE(b.link.out->queueEmpty());
  EXPECT_GT(b.link.out->chunksRetransmitted(), 0u);
  // Lost retransmissions wait for the 1-s minimum time-out at worst.
  EXPECT_LT(longestWait, 1500);
  EXPECT_LT(ms, 3000);
  EXPECT_TRUE(b.link.a.errors.empty());
}

// The sender moves to a new stream and model mid-transfer, onto a clock
// 100 s ahead (the link keeps its own schedule): the model's time stamps
// travel as ages, so it neither probes at once nor loses a byte.
TEST(BbrOverLinkTest, MovedSenderCarriesOn) {
  FakeTimers timers;
  BbrLink b(timers, damagingLink(), 2000000);
  for (int ms = 0; ms < 300; ms++) b.stepMs();
  ASSERT_GT(b.link.received.size(), 200000u);
  ASSERT_LT(b.link.received.size(), b.data.size());
  ASSERT_NE(b.model->state(), BbrModel::kProbeRtt);
  int32_t probes = b.model->probeRttCount();

  rdr::MemOutStream form;
  b.link.out->writeState(form);
  const plat::Time shift = 100 * plat::kTimeUnitsPerSec;
  fakeNow() += shift;
  for (SctpLink::Flight& f : b.link.flights) f.due += shift;
  if (b.link.heldA) b.link.heldA->due += shift;
  b.link.busyUntilA += shift;
  auto moved = std::make_unique<SctpOutStream>(&b.link.a, [&](BbrCallback* cb) {
    auto m = std::make_unique<BbrModel>(cb, &readFakeNow);
    b.model = m.get();
    return m;
  });
  rdr::MemInStream is(form.data(), form.length());
  moved->readState(is);
  b.link.out = std::move(moved);

  for (int ms = 0; ms < 5000 && b.link.received.size() < b.data.size(); ms++) {
    b.stepMs();
    // Even a shallow probe, over within a step, counts.
    ASSERT_EQ(b.model->probeRttCount(), probes) << ms;
  }
  // Lost SACKs of the last chunks wait for the (backed-off) time-out.
  for (int ms = 0; ms < 10000 && !b.link.out->queueEmpty(); ms++) b.link.stepMs();
  EXPECT_TRUE(b.link.received == b.data);
  EXPECT_TRUE(b.link.out->queueEmpty());
  EXPECT_GT(b.model->btlBw(), 0.1);
  EXPECT_TRUE(b.link.a.errors.empty());
}

}  // namespace
}  // namespace io
