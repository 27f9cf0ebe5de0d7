/*
 * Drives the poll table as the library would, with a real event loop and a socket pair in place of
 * a daemon connection. The callbacks record what they receive through their userdata, and each
 * test runs single passes of the loop and compares the records. Covered are the change of watched
 * events, a watch freed from its own callback, timers that fire once, and the arithmetic of
 * avahiTimeoutMs.
 */
#include "libs/zeroconf/Avahi/AvahiPoll.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/plat/Time.h"

namespace zeroconf {
namespace {

using namespace avahilib;

class AvahiPollTest : public ::testing::Test {
 protected:
  AvahiPollTest() { iotest::socketPair(fds); }
  ~AvahiPollTest() override {
    // Freeing a watch leaves its descriptor open, so the fixture closes both ends.
    close(fds[0]);
    close(fds[1]);
  }
  // One pass with a zero timeout, so a test that expects no event does not block.
  void pass() { loop.processEvents(0); }

  io::FdSelectManager loop;
  const Poll* poll = avahiPoll();
  int fds[2];
};

// Passed as userdata; it must outlive the watch that points to it.
struct Seen {
  std::vector<int> events;
  std::vector<int> duringCallback;
  bool freeInCallback = false;
};

void onWatch(AvahiWatch* w, int, int event, void* userdata) {
  auto* seen = static_cast<Seen*>(userdata);
  seen->events.push_back(event);
  // Asked before the watch may be freed below, since the handle is dead afterwards.
  seen->duringCallback.push_back(avahiPoll()->watchGetEvents(w));
  if (seen->freeInCallback) avahiPoll()->watchFree(w);
}

TEST_F(AvahiPollTest, WatchReportsWhatItWatchesOnlyInsideItsCallback) {
  Seen seen;
  AvahiWatch* w = poll->watchNew(poll, fds[0], kWatchIn, onWatch, &seen);
  pass();
  EXPECT_TRUE(seen.events.empty());
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  pass();
  EXPECT_EQ(seen.events, std::vector<int>{kWatchIn});
  EXPECT_EQ(seen.duringCallback, std::vector<int>{kWatchIn});
  // Outside the callback nothing is being reported, although the byte is still unread.
  EXPECT_EQ(poll->watchGetEvents(w), 0);

  // Output instead of input: the unread byte no longer counts.
  seen.events.clear();
  seen.duringCallback.clear();
  poll->watchUpdate(w, kWatchOut);
  pass();
  EXPECT_EQ(seen.events, std::vector<int>{kWatchOut});
  EXPECT_EQ(seen.duringCallback, std::vector<int>{kWatchOut});

  seen.events.clear();
  // No events wanted: the descriptor stays readable and writable, yet the callback must stay
  // silent.
  poll->watchUpdate(w, 0);
  pass();
  EXPECT_TRUE(seen.events.empty());
  poll->watchFree(w);
}

// The library frees a watch from its own callback when the connection ends.
TEST_F(AvahiPollTest, WatchFreedInItsCallbackIsNotTouchedAgain) {
  Seen seen;
  seen.freeInCallback = true;
  // Both directions are ready at once, so a second report to the freed watch would show up as a
  // second event.
  poll->watchNew(poll, fds[0], kWatchIn | kWatchOut, onWatch, &seen);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  pass();
  EXPECT_EQ(seen.events.size(), 1u);
  pass();
  EXPECT_EQ(seen.events.size(), 1u);
}

void onTimeout(AvahiTimeout*, void* userdata) {
  ++*static_cast<int*>(userdata);
}

TEST_F(AvahiPollTest, TimeoutsFireOnceWhenDueAndNeverWithoutATime) {
  int fired = 0, never = 0;
  struct timeval now = plat::timeToTimeval(plat::getTime());
  AvahiTimeout* t = poll->timeoutNew(poll, &now, onTimeout, &fired);
  AvahiTimeout* idle = poll->timeoutNew(poll, nullptr, onTimeout, &never);
  ASSERT_TRUE(iotest::runUntil(loop, [&] { return fired == 1; }));
  // A further pass would expose a timer that repeats.
  pass();
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(AvahiTimer::from(t)->isArmed());

  // Re-armed through update, then disarmed before it is due.
  poll->timeoutUpdate(t, &now);
  ASSERT_TRUE(iotest::runUntil(loop, [&] { return fired == 2; }));
  // One hour ahead, in units of 100 ns: 10000000 make a second. The timer is armed but cannot come
  // due during the test.
  struct timeval later = plat::timeToTimeval(plat::getTime() + 3600 * plat::Time(10000000));
  poll->timeoutUpdate(t, &later);
  EXPECT_TRUE(AvahiTimer::from(t)->isArmed());
  poll->timeoutUpdate(t, nullptr);
  EXPECT_FALSE(AvahiTimer::from(t)->isArmed());
  pass();
  EXPECT_EQ(fired, 2);
  EXPECT_EQ(never, 0);
  poll->timeoutFree(t);
  poll->timeoutFree(idle);
}

// The cases stand on both sides of each step: 10000 units are exactly 1 ms, 10001 already 2. The
// last, 2^62 units, is about 4.6 * 10^14 ms and is cut to the largest int.
TEST(AvahiTimeoutMs, RoundsUpAndClamps) {
  struct Case {
    plat::Time deadline, now;
    int ms;
  } cases[] = {
      {100, 200, 0},         {200, 200, 0},         {200 + 1, 200, 1},
      {200 + 10000, 200, 1}, {200 + 10001, 200, 2}, {plat::Time(1) << 62, 0, 2147483647},
  };
  for (const Case& c : cases) EXPECT_EQ(avahiTimeoutMs(c.deadline, c.now), c.ms) << c.deadline;
}

}  // namespace
}  // namespace zeroconf
