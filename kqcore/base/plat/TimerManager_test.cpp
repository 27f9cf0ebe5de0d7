/*
 * Runs one manager with real timers and checks what each pass returns, the order of the calls it
 * makes and the state the timers are left in. The fixture's manager exists before the test body
 * runs and is the thread's current one, so a timer is started without naming a manager. Callbacks
 * append to a log that is compared with the expected order. Tests that need exact numbers put in a
 * clock which moves only when they add to it; the others sleep on the real one. The last two tests
 * stand outside the fixture because they need a thread without a manager.
 */
#include "kqcore/base/plat/TimerManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/plat/Timer.h"

namespace {

// A timer whose callback runs a test-supplied function and logs its name.
struct NamedTimer : plat::Timer::Callback {
  // The timer is the last member and so is destroyed first, while the name and function its
  // callback uses still exist.
  NamedTimer(std::string name, std::vector<std::string>* log) : name(name), log(log), timer(this) {}
  bool handleTimeout(plat::Timer* t) override {
    EXPECT_EQ(t, &timer);
    // Count and log are written before onTimeout runs, since that may throw or delete this object;
    // the call is recorded either way.
    calls++;
    if (log) log->push_back(name);
    return onTimeout ? onTimeout() : false;
  }
  std::string name;
  std::vector<std::string>* log;
  std::function<bool()> onTimeout;
  int calls = 0;
  plat::Timer timer;
};

class TimerManagerTest : public ::testing::Test {
 protected:
  // Runs passes until one calls timers; gives up after 10 s.
  void runDuePass() {
    plat::Time limit = plat::getMonoTime() + 10000 * plat::kTimeUnitsPerMs;
    for (;;) {
      // The result is rounded up to whole milliseconds, so sleeping that long reaches the expiry;
      // a value rounded down to 0 would look like a finished pass.
      int r = mgr.processTimers();
      if (r == 0) return;
      // A fatal assertion leaves only this helper, not the test that called it. It also keeps -1
      // from reaching sleepMs.
      ASSERT_GT(r, 0) << "no timer armed";
      ASSERT_LT(plat::getMonoTime(), limit) << "timer never became due";
      plat::sleepMs(r);
    }
  }

  plat::TimerManager mgr;
  std::vector<std::string> log;
};

TEST_F(TimerManagerTest, BecomesCurrentAndNests) {
  EXPECT_EQ(plat::TimerManager::current(), &mgr);
  {
    // Must be nested, because the fixture's manager is already current on this thread.
    plat::TimerManager inner(true);
    EXPECT_EQ(plat::TimerManager::current(), &inner);
  }
  EXPECT_EQ(plat::TimerManager::currentOrNull(), &mgr);
}

TEST_F(TimerManagerTest, GetTimeoutAndProcessWithoutDueTimers) {
  EXPECT_EQ(mgr.getTimeout(), -1);
  EXPECT_EQ(mgr.processTimers(), -1);
  NamedTimer a("a", &log);
  a.timer.start(100000);
  int t = mgr.getTimeout();
  // The lower bound leaves a second for the time that passes between start and this reading.
  EXPECT_GT(t, 99000);
  EXPECT_LE(t, 100000);
  int r = mgr.processTimers();
  EXPECT_GT(r, 99000);
  EXPECT_EQ(a.calls, 0);
  // Restarting moves the armed timer. Its expiry now lies in the past, and the negative remainder
  // is clamped to 0.
  a.timer.start(-5);
  EXPECT_EQ(mgr.getTimeout(), 0);
}

TEST_F(TimerManagerTest, AFinerDelayExpiresToThe100ns) {
  // Static, because a Clock is a plain function pointer and the lambda behind it can capture
  // nothing.
  static plat::Time fakeNow = 1000000;
  mgr.setClock([] { return fakeNow; });
  NamedTimer a("a", &log);
  // 2500 units of 100 ns are a quarter of a millisecond, which the millisecond calls round up to
  // 1.
  a.timer.startIn(2500);
  EXPECT_EQ(mgr.getTimeoutUnits(), 2500);
  EXPECT_EQ(mgr.getTimeout(), 1);
  EXPECT_EQ(plat::TimerManager::roundUpMs(mgr.getTimeoutUnits()), 1);
  EXPECT_EQ(plat::TimerManager::roundUpMs(10000), 1);
  EXPECT_EQ(plat::TimerManager::roundUpMs(10001), 2);
  // The value for "no timer armed" passes through without rounding.
  EXPECT_EQ(plat::TimerManager::roundUpMs(-1), -1);
  EXPECT_EQ(a.timer.getInterval(), 1);
  // One unit short of the expiry: nothing is called, and the single unit left is reported as 1 ms.
  fakeNow += 2499;
  EXPECT_EQ(mgr.processTimers(), 1);
  EXPECT_EQ(a.calls, 0);
  fakeNow += 1;
  EXPECT_EQ(mgr.getTimeoutUnits(), 0);
  EXPECT_EQ(mgr.processTimers(), 0);
  EXPECT_EQ(a.calls, 1);
  // 25001 units are 2.5001 ms, so the interval becomes 3.
  a.timer.startIn(25001);
  EXPECT_EQ(a.timer.getInterval(), 3);
  a.timer.startIn(-7);
  EXPECT_EQ(mgr.getTimeoutUnits(), 0);
  // No further than a millisecond timer reaches.
  a.timer.startIn(INT64_MAX);
  EXPECT_EQ(mgr.getTimeoutUnits(), plat::Time(INT_MAX) * plat::kTimeUnitsPerMs);
  EXPECT_EQ(a.timer.getInterval(), INT_MAX);
  a.timer.stop();
  EXPECT_EQ(mgr.getTimeoutUnits(), -1);
  mgr.setClock(&plat::getMonoTime);
}

TEST_F(TimerManagerTest, EqualExpiriesFireInArmingOrder) {
  NamedTimer a("a", &log), b("b", &log), c("c", &log);
  // Armed in the same clock tick where the clock is coarse; the order must
  // hold either way.
  for (int i = 0; i < 100; i++) {
    // Each round restarts all three, so only the last round's arming counts. The loop ends once
    // the first and last expiry agree, where only the arming order can decide.
    c.timer.start(20);
    a.timer.start(20);
    b.timer.start(20);
    if (c.timer.getExpiry() == b.timer.getExpiry()) break;
  }
  runDuePass();
  EXPECT_EQ(log, (std::vector<std::string>{"c", "a", "b"}));
}

plat::Time fakeNow = 0;

struct LoggingTimer : plat::Timer::Callback {
  explicit LoggingTimer(std::vector<int>* log) : log(log), timer(this) {}
  bool handleTimeout(plat::Timer*) override {
    log->push_back(id);
    return false;
  }
  int id = 0;
  std::vector<int>* log;
  plat::Timer timer;
};

TEST_F(TimerManagerTest, ManyTimersFireByExpiryThenFirstInFirstOut) {
  // On a clock that stands still, 1000 timers share 50 expiries.
  fakeNow = 1000 * plat::kTimeUnitsPerSec;
  mgr.setClock([] { return fakeNow; });
  const int n = 1000;
  std::vector<int> fired;
  std::vector<std::unique_ptr<LoggingTimer>> timers;
  // A model of the expected order. Since the clock stands still while arming, comparing delays is
  // the same as comparing expiries.
  struct Arming {
    int delay, seq, id;
    bool operator<(const Arming& o) const {
      return delay != o.delay ? delay < o.delay : seq < o.seq;
    }
  };
  std::vector<Arming> armed(n);
  int seq = 0;
  // Overwrites the entry of an earlier arming, as a restart gives up the timer's old place.
  auto arm = [&](int id, int delay) {
    timers[size_t(id)]->timer.start(delay);
    armed[size_t(id)] = {delay, seq++, id};
  };
  for (int i = 0; i < n; i++) {
    timers.push_back(std::make_unique<LoggingTimer>(&fired));
    timers.back()->id = i;
  }
  // Scattered arming order and delays; a restart of an armed timer (same or
  // other delay) puts it behind every timer armed before with its expiry.
  for (int i = 0; i < n; i++) {
    // 7919 and 1000 share no factor, so this visits each id exactly once: 0, 919, 838 and so on.
    int id = (i * 7919) % n;
    arm(id, 1 + (id * 37) % 50);
  }
  // Id 7 moves from delay 10 to 42, while id 175 keeps 26 and only goes to the back of its group.
  for (int id = 0; id < n; id += 7) arm(id, 1 + (id * 13) % 50);
  std::vector<Arming> expected;
  for (int id = 0; id < n; id++) {
    if (id % 11 == 5)
      timers[size_t(id)]->timer.stop();
    else
      expected.push_back(armed[size_t(id)]);
  }
  std::sort(expected.begin(), expected.end());

  // The first step makes delays 1 to 25 due, the second 26 to 50. Together the two passes must
  // give one sorted sequence.
  fakeNow += 25 * plat::kTimeUnitsPerMs;
  EXPECT_EQ(mgr.processTimers(), 0);
  fakeNow += 25 * plat::kTimeUnitsPerMs;
  EXPECT_EQ(mgr.processTimers(), 0);
  EXPECT_EQ(mgr.processTimers(), -1);
  std::vector<int> expectedIds;
  for (const Arming& a : expected) expectedIds.push_back(a.id);
  EXPECT_EQ(fired, expectedIds);
  mgr.setClock(&plat::getMonoTime);
}

TEST_F(TimerManagerTest, EarlierExpiryFiresFirst) {
  NamedTimer a("a", &log), b("b", &log), c("c", &log);
  a.timer.start(30);
  b.timer.start(-10);
  c.timer.start(0);
  // All three are now due in a single pass, which must sort them by expiry although a was armed
  // first.
  plat::sleepMs(31);
  runDuePass();
  EXPECT_EQ(log, (std::vector<std::string>{"b", "c", "a"}));
}

TEST_F(TimerManagerTest, PeriodicTimerKeepsCadenceAndDoesNotCatchUp) {
  const int interval = 300;
  const plat::Time step = interval * plat::kTimeUnitsPerMs;
  NamedTimer p("p", &log);
  p.onTimeout = [] { return true; };
  p.timer.start(interval);

  plat::Time e0 = p.timer.getExpiry();
  runDuePass();
  plat::Time after = plat::getMonoTime();
  ASSERT_EQ(p.calls, 1);
  ASSERT_TRUE(p.timer.isArmed());
  // The next expiry is a full step after the old one only if the pass came less than an interval
  // late. A slow machine skips the check.
  if (after < e0 + step) {
    EXPECT_EQ(p.timer.getExpiry(), e0 + step);  // no drift
  }

  // Come more than one interval late: one call, then one interval after it.
  plat::sleepMs(3 * interval);
  plat::Time before = plat::getMonoTime();
  EXPECT_EQ(mgr.processTimers(), 0);
  EXPECT_EQ(p.calls, 2);
  EXPECT_GE(p.timer.getExpiry(), before + step);
  // A positive result shows that the missed intervals are not made up by further calls.
  EXPECT_GT(mgr.processTimers(), 0);
  EXPECT_EQ(p.calls, 2);
}

TEST_F(TimerManagerTest, CallbacksArmingStopsAndRestarts) {
  NamedTimer self("self", &log), victim("victim", &log), later("later", &log);
  // Restarting its own timer with another interval wins over "true".
  self.onTimeout = [&] {
    self.timer.start(50000);
    later.timer.start(0);  // next pass, not this one
    victim.timer.stop();   // due in this pass, never called
    return true;
  };
  self.timer.start(0);
  victim.timer.start(0);
  runDuePass();
  EXPECT_EQ(log, (std::vector<std::string>{"self"}));
  EXPECT_EQ(self.timer.getInterval(), 50000);
  // Allows one second to pass since the restart.
  EXPECT_GT(self.timer.getRemaining(), 49000 * plat::kTimeUnitsPerMs);
  EXPECT_FALSE(victim.timer.isArmed());
  EXPECT_TRUE(later.timer.isArmed());
  runDuePass();
  EXPECT_EQ(log, (std::vector<std::string>{"self", "later"}));
}

// Once the callback has deleted its timer, the pass must not read it again, and the timer queued
// behind it must still be called.
TEST_F(TimerManagerTest, CallbackMayDestroyItsOwnTimer) {
  auto* gone = new NamedTimer("gone", &log);
  NamedTimer next("next", &log);
  gone->onTimeout = [&] {
    delete gone;
    return false;
  };
  gone->timer.start(0);
  next.timer.start(0);
  runDuePass();
  EXPECT_EQ(log, (std::vector<std::string>{"gone", "next"}));
}

TEST_F(TimerManagerTest, ThrowingCallbackKeepsTheOtherDueTimersArmed) {
  NamedTimer a("a", &log), b("b", &log), c("c", &log), d("d", &log);
  b.onTimeout = []() -> bool { throw plat::Exception("boom"); };
  a.timer.start(0);
  b.timer.start(0);
  c.timer.start(0);
  d.timer.start(0);
  EXPECT_THROW(mgr.processTimers(), plat::Exception);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  // Its call had begun, so the exception leaves it disarmed, unlike c and d behind it.
  EXPECT_FALSE(b.timer.isArmed());
  EXPECT_TRUE(c.timer.isArmed());
  EXPECT_TRUE(d.timer.isArmed());
  EXPECT_EQ(mgr.getTimeout(), 0);

  // Stop still works on them, and the rest fire at the next pass, in order.
  d.timer.stop();
  EXPECT_FALSE(d.timer.isArmed());
  NamedTimer e("e", &log);
  // Armed after the failed pass, so it has to fire behind c, which was put back at the front.
  e.timer.start(0);
  EXPECT_EQ(mgr.processTimers(), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c", "e"}));
  EXPECT_EQ(mgr.processTimers(), -1);
}

// A hundred queued timers make the ring grow from 8 through 16, 32 and 64 to 128 without losing
// their order.
TEST_F(TimerManagerTest, ManyDueTimersAtOnceGrowTheQueue) {
  std::vector<std::unique_ptr<NamedTimer>> timers;
  std::vector<std::string> expected;
  for (int i = 0; i < 100; i++) {
    timers.push_back(std::make_unique<NamedTimer>(std::to_string(i), &log));
    timers.back()->timer.start(0);
    expected.push_back(std::to_string(i));
  }
  // Stopping queued timers from a callback takes them out of the queue.
  timers[0]->onTimeout = [&] {
    timers[1]->timer.stop();
    timers[50]->timer.stop();
    timers[99]->timer.stop();
    return false;
  };
  // Erased from the back, so that the smaller indexes still name the same entries.
  expected.erase(expected.begin() + 99);
  expected.erase(expected.begin() + 50);
  expected.erase(expected.begin() + 1);
  runDuePass();
  EXPECT_EQ(log, expected);
}

TEST(TimerManagerLifeTest, DestroyingTheManagerDisarmsItsTimers) {
  std::vector<std::string> log;
  // Declared outside the manager's scope, so that they outlive it.
  NamedTimer a("a", &log), b("b", &log);
  {
    plat::TimerManager mgr;
    a.timer.start(0);
    b.timer.start(1000);
    EXPECT_EQ(a.timer.getManager(), &mgr);
  }
  EXPECT_FALSE(a.timer.isArmed());
  EXPECT_FALSE(b.timer.isArmed());
  // Stopping a timer that no longer has a manager must do no harm.
  a.timer.stop();
  EXPECT_EQ(plat::TimerManager::currentOrNull(), nullptr);
  // Started again, it arms on whichever manager is current then.
  plat::TimerManager other;
  a.timer.start(0);
  EXPECT_EQ(a.timer.getManager(), &other);
  EXPECT_EQ(other.processTimers(), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"a"}));
}

TEST(TimerManagerDeathTest, ProgrammingErrorsAreFatal) {
  // This style runs the test program anew for each child instead of only forking, so the child
  // starts with a clean thread state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<std::string> log;
  // Without a manager on the thread, start has nowhere to arm the timer.
  EXPECT_DEATH(
      {
        NamedTimer a("a", &log);
        a.timer.start(0);
      },
      "thrInst");
  // The pipes are escaped because the expected text is a regular expression, where a bare pipe
  // separates alternatives.
  EXPECT_DEATH(
      {
        plat::TimerManager one;
        plat::TimerManager two;
      },
      "nested \\|\\| !thrInst");
}

}  // namespace
