#include "libs/hosted/HostedBackoff.h"

#include <gtest/gtest.h>

#include <vector>

#include "kqcore/base/plat/TimerManager.h"

namespace hosted {
namespace {

plat::Time testNow = 0;
plat::Time readTestClock() {
  return testNow;
}

// The back-off reads the clock of the thread's timer manager, here a test
// clock moved by hand.
class HostedBackoffTest : public ::testing::Test {
 protected:
  HostedBackoffTest() {
    testNow = 1000 * plat::kTimeUnitsPerSec;
    mgr_.setClock(&readTestClock);
  }
  static void advanceSecs(int s) { testNow += plat::Time(s) * plat::kTimeUnitsPerSec; }

 private:
  plat::TimerManager mgr_;
};

TEST_F(HostedBackoffTest, DoublesUpToTheCap) {
  HostedBackoff b;
  std::vector<int> got;
  for (int i = 0; i < 9; i++) got.push_back(b.next(300));
  EXPECT_EQ(got, (std::vector<int>{5, 10, 20, 40, 80, 160, 300, 300, 300}));
  EXPECT_EQ(b.current(), 600);

  HostedBackoff small;
  EXPECT_EQ(small.next(3), 3);
  EXPECT_EQ(small.current(), 6);
  // A cap far above any delay never overflows the doubling.
  HostedBackoff big;
  for (int i = 0; i < 40; i++) EXPECT_GT(big.next(INT32_MAX), 0);
}

TEST_F(HostedBackoffTest, ScheduledResetAfterAMinuteOfSuccess) {
  struct Case {
    const char* name;
    int waitSecs;
    int want;
  } cases[] = {
      {"failure after 30 s keeps doubling", 30, 40},
      {"failure after 61 s starts again", 61, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostedBackoff b;
    b.next(300);
    b.next(300);
    b.next(300);  // 5, 10, 20; next would be 40
    b.scheduleReset();
    EXPECT_TRUE(b.resetScheduled());
    advanceSecs(c.waitSecs);
    EXPECT_EQ(b.next(300), c.want);
    // Due or not, the scheduled reset is gone.
    EXPECT_FALSE(b.resetScheduled());
    advanceSecs(120);
    EXPECT_EQ(b.next(300), c.want * 2);
  }
}

TEST_F(HostedBackoffTest, ASecondScheduleKeepsTheFirstTime) {
  HostedBackoff b;
  b.next(300);
  b.next(300);
  b.scheduleReset();
  advanceSecs(40);
  b.scheduleReset();
  advanceSecs(21);
  EXPECT_EQ(b.next(300), 5);
}

TEST_F(HostedBackoffTest, ResetAtOnce) {
  HostedBackoff b;
  b.next(300);
  b.next(300);
  b.reset();
  EXPECT_EQ(b.current(), 5);
  EXPECT_EQ(b.next(300), 5);
  // At 5 already, reset leaves a scheduled reset alone.
  HostedBackoff fresh;
  fresh.scheduleReset();
  fresh.reset();
  EXPECT_TRUE(fresh.resetScheduled());
  // Reset drops a scheduled one otherwise.
  b.scheduleReset();
  b.reset();
  EXPECT_FALSE(b.resetScheduled());
}

}  // namespace
}  // namespace hosted
