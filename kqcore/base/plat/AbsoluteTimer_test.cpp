/*
 * Checks AbsoluteTimer's step lengths, its single expiry and its entries in the power monitor. The
 * fixture installs FakeMonitor through the power hook to record registrations, while Expiry counts
 * callbacks; timers run only when a test makes the manager process them. Some cases wait for short
 * real deadlines, and the last one replaces both clocks to cross an hour without waiting.
 */
#include "kqcore/base/plat/AbsoluteTimer.h"

#include <gtest/gtest.h>

#include <vector>

#include "kqcore/base/plat/PowerHooks.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/plat/TimerManager.h"

namespace {

// Stands in for the process layer's power monitor.
struct FakeMonitor {
  struct Call {
    plat::PowerResumeCallback* old;
    plat::PowerResumeCallback* cb;
    bool start;
  };
  static inline std::vector<Call> calls;
  static inline std::vector<plat::PowerResumeCallback*> listed;
  static void setCallback(plat::PowerResumeCallback*& slot, plat::PowerResumeCallback* cb,
                          bool start) {
    calls.push_back({slot, cb, start});
    // The old entry goes first, so starting the same timer twice leaves it listed once. A null
    // slot erases nothing.
    std::erase(listed, slot);
    if (cb) listed.push_back(cb);
    // The slot is the timer's own member, so this write is what isRegistered reports.
    slot = cb;
  }
};

struct Expiry : plat::AbsoluteTimer::Callback {
  void handleAbsoluteTimeout(plat::AbsoluteTimer* t) override {
    calls++;
    last = t;
  }
  int calls = 0;
  plat::AbsoluteTimer* last = nullptr;
};

class AbsoluteTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The records are static and would otherwise carry over from the preceding test.
    FakeMonitor::calls.clear();
    FakeMonitor::listed.clear();
    saved_ = plat::powerMonitorHook();
    plat::setPowerMonitorHook(&FakeMonitor::setCallback);
  }
  void TearDown() override { plat::setPowerMonitorHook(saved_); }

  // Runs timer passes until the callback ran; gives up after 10 s.
  void runUntilFired(const Expiry& e) {
    plat::Time limit = plat::getMonoTime() + 10000 * plat::kTimeUnitsPerMs;
    while (e.calls == 0 && plat::getMonoTime() < limit) {
      int r = mgr.processTimers();
      ASSERT_GE(r, 0);
      if (r > 0) plat::sleepMs(r);
    }
    ASSERT_EQ(e.calls, 1);
  }

  plat::TimerManager mgr;
  Expiry expiry;

 private:
  plat::PowerMonitorSetCallbackFn saved_ = nullptr;
};

TEST_F(AbsoluteTimerTest, StepLengths) {
  plat::AbsoluteTimer t(&expiry);
  EXPECT_EQ(t.getDeadline(), 0);
  EXPECT_FALSE(t.isRegistered());
  struct {
    plat::Time ahead;
    int stepMs;
  } cases[] = {
      {3600LL * plat::kTimeUnitsPerSec, 300000},  // far away: five-minute steps
      {2 * plat::kTimeUnitsPerMs, 5},             // close: at least 5 ms
      {-plat::kTimeUnitsPerSec, 0},               // passed: at the next pass
  };
  for (const auto& c : cases) {
    t.start(plat::getTime() + c.ahead);
    // Exact values hold although the clock is running, because each case lies clearly beyond a
    // limit: an hour is over the maximum, 2 ms is under the minimum and the last deadline is a
    // second old.
    EXPECT_EQ(t.stepTimer().getInterval(), c.stepMs) << c.ahead;
    EXPECT_TRUE(t.stepTimer().isArmed());
    EXPECT_TRUE(t.isRegistered());
  }
  // 10 s ahead: a step of about 10 s.
  t.start(plat::getTime() + 10 * plat::kTimeUnitsPerSec);
  // The clock may move on between computing the deadline and arming, so the step can be a little
  // under 10000; rounding up allows exactly 10000.
  EXPECT_GT(t.stepTimer().getInterval(), 9000);
  EXPECT_LE(t.stepTimer().getInterval(), 10000);
}

TEST_F(AbsoluteTimerTest, FiresOnceAfterTheDeadlineAndLeavesTheMonitor) {
  plat::AbsoluteTimer t(&expiry);
  plat::Time deadline = plat::getTime() + 20 * plat::kTimeUnitsPerMs;
  t.start(deadline);
  ASSERT_EQ(FakeMonitor::calls.size(), 1u);
  EXPECT_EQ(FakeMonitor::calls[0].cb, &t);
  EXPECT_TRUE(FakeMonitor::calls[0].start);
  runUntilFired(expiry);
  EXPECT_GT(plat::getTime(), deadline);
  EXPECT_EQ(expiry.last, &t);
  EXPECT_FALSE(t.isRegistered());
  EXPECT_TRUE(FakeMonitor::listed.empty());
  // The deadline stays readable after the expiry, whereas stop sets it to 0.
  EXPECT_EQ(t.getDeadline(), deadline);
  EXPECT_FALSE(t.stepTimer().isArmed());
}

TEST_F(AbsoluteTimerTest, ResumeNoticeRecomputesTheStep) {
  plat::AbsoluteTimer t(&expiry);
  t.start(plat::getTime() + 250 * plat::kTimeUnitsPerMs);
  EXPECT_GT(t.stepTimer().getInterval(), 200);
  // The deadline passes without a timer pass (as during suspend); the notice
  // makes the timer due at once.
  plat::sleepMs(300);
  ASSERT_EQ(FakeMonitor::listed.size(), 1u);
  // The notice only re-arms the step with 0 ms; the callback runs in the processTimers pass below.
  FakeMonitor::listed[0]->systemResumed();
  EXPECT_EQ(t.stepTimer().getInterval(), 0);
  EXPECT_EQ(mgr.processTimers(), 0);
  EXPECT_EQ(expiry.calls, 1);

  // Far away, the notice re-arms a five-minute step again.
  t.start(plat::getTime() + 3600LL * plat::kTimeUnitsPerSec);
  static_cast<plat::PowerResumeCallback&>(t).systemResumed();
  EXPECT_EQ(t.stepTimer().getInterval(), 300000);
}

TEST_F(AbsoluteTimerTest, StopAndDestroyLeaveTheMonitor) {
  {
    plat::AbsoluteTimer t(&expiry);
    t.start(plat::getTime() + plat::kTimeUnitsPerSec);
    t.stop();
    EXPECT_EQ(t.getDeadline(), 0);
    EXPECT_FALSE(t.isRegistered());
    EXPECT_FALSE(t.stepTimer().isArmed());
    EXPECT_TRUE(FakeMonitor::listed.empty());
    // Started again so that the destructor, not stop, has to remove the entry.
    t.start(plat::getTime() + plat::kTimeUnitsPerSec);
    EXPECT_EQ(FakeMonitor::listed.size(), 1u);
  }
  EXPECT_TRUE(FakeMonitor::listed.empty());
  // With the timer destroyed the manager has nothing left to wait for, shown as -1.
  EXPECT_EQ(mgr.getTimeout(), -1);
}

TEST(AbsoluteTimerNoHookTest, WorksWithoutAPowerMonitor) {
  // This test does not use the fixture, so it saves and restores the hook itself.
  plat::PowerMonitorSetCallbackFn saved = plat::powerMonitorHook();
  plat::setPowerMonitorHook(nullptr);
  plat::TimerManager mgr;
  Expiry expiry;
  plat::AbsoluteTimer t(&expiry);
  // One time unit in the past is enough for a step of 0 ms, so the first pass fires.
  t.start(plat::getTime() - 1);
  EXPECT_TRUE(t.isRegistered());
  EXPECT_EQ(mgr.processTimers(), 0);
  EXPECT_EQ(expiry.calls, 1);
  EXPECT_FALSE(t.isRegistered());
  plat::setPowerMonitorHook(saved);
}

// One test clock for each of the two clocks: an hour-long deadline passes
// without waiting, in the steps the timer takes.
namespace testclock {
plat::Time wall = 0;
plat::Time mono = 0;
plat::Time readWall() {
  return wall;
}
plat::Time readMono() {
  return mono;
}
}  // namespace testclock

TEST_F(AbsoluteTimerTest, TestClocksDriveTheDeadline) {
  testclock::wall = plat::getTime();
  testclock::mono = 0;
  plat::setWallClock(&testclock::readWall);
  mgr.setClock(&testclock::readMono);
  EXPECT_EQ(plat::getTime(), testclock::wall);
  EXPECT_EQ(plat::TimerManager::monoNow(), 0);

  plat::AbsoluteTimer t(&expiry);
  t.start(testclock::wall + 3600LL * plat::kTimeUnitsPerSec);
  int steps = 0;
  while (expiry.calls == 0 && steps < 100) {
    int ms = mgr.processTimers();
    ASSERT_GE(ms, 0);
    if (ms == 0) continue;
    // Steps are measured on the monotonic clock and the deadline on the wall clock, so both must
    // advance by the same amount.
    testclock::mono += plat::Time(ms) * plat::kTimeUnitsPerMs;
    testclock::wall += plat::Time(ms) * plat::kTimeUnitsPerMs;
    steps++;
  }
  EXPECT_EQ(expiry.calls, 1);
  // Five-minute steps, and one more past the deadline.
  EXPECT_EQ(steps, 13);
  // Twelve steps of 300 s add up to 3600 s and land exactly on the deadline, which does not yet
  // count as passed; the 13th, of the minimum 5 ms, carries the clock beyond it.
  EXPECT_GT(testclock::wall, t.getDeadline());

  plat::setWallClock(nullptr);
  mgr.setClock(&plat::getMonoTime);
  // The test clock ended about an hour ahead, so a different value shows that the real clock is
  // back.
  EXPECT_NE(plat::getTime(), testclock::wall);
}

}  // namespace
