/*
 * Checks the time conversions at the 64-bit limits and around 1970, the two clocks, and the
 * select()-based waits on real pipes. The sleep test sets a lower limit and no upper one, so a
 * slow machine does not fail it. The interruption test sends real signals to its own thread and
 * puts the previous signal action back at the end.
 */
#include "kqcore/base/plat/Time.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <thread>

#include "kqcore/base/plat/Exception.h"

namespace {

TEST(TimeTest, UnixConversionsAndSaturation) {
  EXPECT_EQ(plat::timeFromUnix(0), 116444736000000000LL);
  EXPECT_EQ(plat::timeFromUnix(1), 116444736000000000LL + 10000000);
  // 910692730085 s is 9106927300850000000 units; with the 1970 offset that is 4775807 below the
  // limit, so one more second (10000000 units) saturates.
  EXPECT_EQ(plat::timeFromUnix(910692730085LL), INT64_MAX - 4775807);
  EXPECT_EQ(plat::timeFromUnix(910692730086LL), INT64_MAX);
  EXPECT_EQ(plat::timeFromUnix(-933981677285LL), INT64_MIN + 4775808);
  EXPECT_EQ(plat::timeFromUnix(-933981677286LL), INT64_MIN);

  struct timeval tv = {5, 7};
  EXPECT_EQ(plat::timeFromTimeval(tv), plat::timeFromUnix(5) + 70);
  struct timespec ts = {5, 799};
  EXPECT_EQ(plat::timeFromTimespec(ts), plat::timeFromUnix(5) + 7);
}

TEST(TimeTest, ToTimevalRoundsTowardMinusInfinity) {
  // Relative to 1970, -10000001 units split into -1 s and -1 unit, which the rounding turns into
  // -2 s and 9999999 units, or 999999 microseconds.
  struct {
    plat::Time t;
    long sec;
    long usec;
  } cases[] = {
      {plat::kUnixEpochTime, 0, 0},
      {plat::kUnixEpochTime + 15, 0, 1},
      {plat::kUnixEpochTime - 5, -1, 999999},
      {plat::kUnixEpochTime - 10000000, -1, 0},
      {plat::kUnixEpochTime - 10000001, -2, 999999},
      {plat::timeFromUnix(1234567) + 123456 * 10, 1234567, 123456},
  };
  for (const auto& c : cases) {
    struct timeval tv = plat::timeToTimeval(c.t);
    EXPECT_EQ(tv.tv_sec, c.sec) << c.t;
    EXPECT_EQ(tv.tv_usec, c.usec) << c.t;
  }
}

TEST(TimeTest, WallClockMatchesTheSystem) {
  // time() reads the coarse clock, which may run a tick apart from gettimeofday.
  // A few tries: the host may step its clock in between, while a wrong epoch
  // or unit fails every time.
  plat::Time before = 0, now = 0, after = 0;
  for (int tries = 0; tries < 3; tries++) {
    before = plat::timeFromUnix(time(nullptr) - 1);
    now = plat::getTime();
    after = plat::timeFromUnix(time(nullptr) + 1);
    if (now >= before && now <= after) break;
  }
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

TEST(TimeTest, MonotonicClockNeverGoesBack) {
  plat::Time last = plat::getMonoTime();
  for (int i = 0; i < 1000; i++) {
    plat::Time t = plat::getMonoTime();
    // Equal readings are allowed, since a coarse clock stands still between ticks.
    EXPECT_GE(t, last);
    last = t;
  }
}

TEST(TimeTest, SleepWaitsAtLeastTheTime) {
  plat::Time start = plat::getMonoTime();
  plat::sleepMs(30);
  EXPECT_GE(plat::getMonoTime() - start, 30 * plat::kTimeUnitsPerMs);
}

TEST(TimeTest, SelectReportsAReadyDescriptorAndKeepsTheTimeout) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  fd_set rs;
  FD_ZERO(&rs);
  FD_SET(fds[0], &rs);
  int timeout = 10000;
  EXPECT_EQ(plat::selectMs(fds[0] + 1, &rs, nullptr, nullptr, timeout, true), 1);
  EXPECT_TRUE(FD_ISSET(fds[0], &rs));
  // A ready descriptor leaves the time-out unwritten, even with update on.
  EXPECT_EQ(timeout, 10000);

  // A time-out that passes leaves nothing (update on) or the value (update off).
  FD_ZERO(&rs);
  timeout = 5;
  // With nfds 0 no descriptor is watched and the call is a plain wait.
  EXPECT_EQ(plat::selectMs(0, &rs, nullptr, nullptr, timeout, true), 0);
  EXPECT_EQ(timeout, 0);
  timeout = 5;
  EXPECT_EQ(plat::selectMs(0, nullptr, nullptr, nullptr, timeout, false), 0);
  EXPECT_EQ(timeout, 5);
  close(fds[0]);
  close(fds[1]);
}

TEST(TimeTest, SelectFailureThrows) {
  fd_set rs;
  FD_ZERO(&rs);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  close(fds[1]);
  // The number refers to no open descriptor now, which select() reports as EBADF, 9 on Linux;
  // type() carries the same number.
  FD_SET(fds[0], &rs);
  int timeout = 0;
  try {
    plat::selectMs(fds[0] + 1, &rs, nullptr, nullptr, timeout, false);
    FAIL() << "no exception";
  } catch (plat::SystemException& e) {
    EXPECT_EQ(e.getErrno(), EBADF);
    EXPECT_STREQ(e.type(), "System-9");
  }
}

TEST(TimeTest, WaitFdReadyForReadingAndWriting) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // An empty pipe has nothing to read, so this runs into the 5 ms limit, while its write end is
  // ready at once.
  EXPECT_FALSE(plat::waitFdReady(fds[0], false, 5));
  EXPECT_TRUE(plat::waitFdReady(fds[1], true, 10000));
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_TRUE(plat::waitFdReady(fds[0], false, 10000));
  close(fds[0]);
  close(fds[1]);
  try {
    // The range check comes before select(), so no such descriptor has to be open.
    plat::waitFdReady(FD_SETSIZE, false, 0);
    FAIL() << "no exception";
  } catch (plat::SystemException& e) {
    EXPECT_EQ(e.getErrno(), EMFILE);
  }
}

// Needed although it is empty: SIGUSR1 by default ends the process, and an ignored signal would
// not interrupt select().
void onSignal(int) {}

TEST(TimeTest, InterruptedSelectClearsTheSetsAndLeavesTheRest) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: select() must see EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fd_set rs;
  FD_ZERO(&rs);
  FD_SET(fds[0], &rs);

  std::atomic<bool> done{false};
  pthread_t self = pthread_self();
  // Keeps signalling until the wait has returned, so no timing is assumed.
  std::thread sender([&] {
    while (!done) {
      pthread_kill(self, SIGUSR1);
      usleep(5000);
    }
  });
  int timeout = 60000;
  plat::Time start = plat::getMonoTime();
  int r = plat::selectMs(fds[0] + 1, &rs, nullptr, nullptr, timeout, true);
  plat::Time waited = (plat::getMonoTime() - start) / plat::kTimeUnitsPerMs;
  done = true;
  // Joined before the old action returns, so the sender cannot raise SIGUSR1 under it.
  sender.join();

  EXPECT_EQ(r, -1);
  EXPECT_FALSE(FD_ISSET(fds[0], &rs));
  // If the wait ended after 5 ms, results from 58995 to 59996 pass; the extra millisecond allows
  // for rounding.
  EXPECT_LE(timeout, 60000 - waited + 1);
  EXPECT_GE(timeout, 60000 - waited - 1000);
  sigaction(SIGUSR1, &old, nullptr);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
