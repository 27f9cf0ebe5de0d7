/*
 * Converts between system time structures and 100-ns counts, reads the wall and monotonic clocks,
 * and builds millisecond waits on select(). The monotonic clock is chosen once, at its first
 * reading, which becomes the zero for later readings. The waits use that clock to work out what
 * remains after an interruption: selectMs() writes it back into the caller's time-out, and
 * waitFdReady() and sleepMs() loop on that value.
 */
#include "kqcore/base/plat/Time.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"

namespace plat {

namespace {

// Callers compute in 128 bits, where 64-bit seconds times 10000000 cannot overflow, and the result
// is clipped here.
Time saturate(__int128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<Time>(v);
}

struct MonoClock {
  clockid_t id;
  Time base;
};

bool readClock(clockid_t id, Time* out) {
  struct timespec ts;
  if (clock_gettime(id, &ts) != 0) return false;
  *out = static_cast<Time>(ts.tv_sec) * kTimeUnitsPerSec + ts.tv_nsec / 100;
  return true;
}

MonoClock chooseMonoClock() {
  Time now = 0;
  // The coarse clock is cheaper to read; millisecond timers need 1 ms or finer.
  struct timespec res;
  // A 4 ms tick is 40000 units, above the limit of 10000, and falls through to the precise clock;
  // a 1 ms tick is accepted.
  if (clock_getres(CLOCK_MONOTONIC_COARSE, &res) == 0 && res.tv_sec == 0 &&
      res.tv_nsec / 100 <= kTimeUnitsPerMs && readClock(CLOCK_MONOTONIC_COARSE, &now))
    return MonoClock{CLOCK_MONOTONIC_COARSE, now};
  bool gotMonoTime = readClock(CLOCK_MONOTONIC, &now);
  PLAT_ASSERT(gotMonoTime);
  return MonoClock{CLOCK_MONOTONIC, now};
}

}  // namespace

namespace {
std::atomic<WallClock> wallClock{nullptr};
}  // namespace

void setWallClock(WallClock clock) noexcept {
  wallClock.store(clock, std::memory_order_relaxed);
}

Time getTime() {
  if (WallClock clock = wallClock.load(std::memory_order_relaxed)) return clock();
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return timeFromTimeval(tv);
}

Time getMonoTime() {
  bool first = false;
  // Static initialisation runs once, with other threads waiting for it. Only the call that ran it
  // sees first set, and it returns 0 without a second reading.
  static const MonoClock clock = [&first] {
    first = true;
    return chooseMonoClock();
  }();
  if (first) return 0;
  Time now = 0;
  bool gotMonoTime = readClock(clock.id, &now);
  PLAT_ASSERT(gotMonoTime);
  return now - clock.base;
}

Time timeFromUnix(int64_t seconds) {
  return saturate(static_cast<__int128>(seconds) * kTimeUnitsPerSec + kUnixEpochTime);
}

Time timeFromTimeval(const struct timeval& tv) {
  return saturate(static_cast<__int128>(tv.tv_sec) * kTimeUnitsPerSec +
                  static_cast<__int128>(tv.tv_usec) * 10 + kUnixEpochTime);
}

Time timeFromTimespec(const struct timespec& ts) {
  return saturate(static_cast<__int128>(ts.tv_sec) * kTimeUnitsPerSec + ts.tv_nsec / 100 +
                  kUnixEpochTime);
}

struct timeval timeToTimeval(Time t) {
  __int128 units = static_cast<__int128>(t) - kUnixEpochTime;
  __int128 sec = units / kTimeUnitsPerSec;
  __int128 rem = units % kTimeUnitsPerSec;
  // Division truncates toward zero, so a negative remainder borrows a second: -5 units become -1 s
  // and 9999995 units, that is 999999 microseconds.
  if (rem < 0) {
    rem += kTimeUnitsPerSec;
    sec -= 1;
  }
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(sec);
  tv.tv_usec = static_cast<suseconds_t>(rem / 10);
  return tv;
}

namespace {

// select() with EINTR turned into -1 and cleared sets.
int selectOnce(int nfds, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet,
               struct timeval* tvp) {
  int n = select(nfds, readSet, writeSet, exceptSet, tvp);
  if (n >= 0) return n;
  int err = errno;
  if (err != EINTR) throw SystemException("select", err);
  // On Linux a failed select() leaves the sets as they were, so the requested descriptors would
  // still look ready.
  if (readSet) FD_ZERO(readSet);
  if (writeSet) FD_ZERO(writeSet);
  if (exceptSet) FD_ZERO(exceptSet);
  return -1;
}

}  // namespace

int selectUs(int nfds, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, int64_t timeoutUs) {
  if (timeoutUs < 0) timeoutUs = 0;
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(timeoutUs / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(timeoutUs % 1000000);
  return selectOnce(nfds, readSet, writeSet, exceptSet, &tv);
}

int selectMs(int nfds, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, int& timeoutMs,
             bool update) {
  int t = timeoutMs;
  struct timeval tv;
  struct timeval* tvp = nullptr;
  if (t >= 0) {
    // One extra millisecond so that select()'s rounding never wakes us early.
    int64_t ms = (t == 0 || t == INT_MAX) ? t : static_cast<int64_t>(t) + 1;
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    tvp = &tv;
  }
  Time deadline = 0;
  // The 9999 rounds the rest up to whole milliseconds: with t = 5 and 12000 units elapsed, 47999 /
  // 10000 gives 4.
  if (update) deadline = getMonoTime() + static_cast<Time>(t) * kTimeUnitsPerMs + 9999;

  int n = selectOnce(nfds, readSet, writeSet, exceptSet, tvp);
  if (update && t >= 0 && n <= 0) {
    Time left = (deadline - getMonoTime()) / kTimeUnitsPerMs;
    if (left < 0) left = 0;
    if (left > INT_MAX) left = INT_MAX;
    timeoutMs = static_cast<int>(left);
  }
  return n;
}

bool waitFdReady(int fd, bool write, int timeoutMs) {
  // FD_SET beyond FD_SETSIZE would write outside the set, so this check must come first.
  if (fd >= FD_SETSIZE) throw SystemException("select", EMFILE);
  int left = timeoutMs;
  for (;;) {
    // Rebuilt in each round, because an interrupted selectMs() clears it.
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(fd, &fds);
    int n = selectMs(fd + 1, write ? nullptr : &fds, write ? &fds : nullptr, nullptr, left, true);
    if (n > 0) return true;
    if (n == 0) return false;
    // Interrupted: wait again for the time still left.
  }
}

// ms is a local copy that selectMs() overwrites with the rest, so an interrupted sleep continues;
// zero or less returns at once.
void sleepMs(int ms) {
  while (ms > 0) selectMs(0, nullptr, nullptr, nullptr, ms, true);
}

}  // namespace plat
