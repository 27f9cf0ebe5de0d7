// Time values, the two clocks and millisecond waits.
//
// A plat::Time counts 100-nanosecond units. Wall-clock times count from
// 1601-01-01 00:00:00 UTC; monotonic times count from the first reading of the
// monotonic clock in the process (the first getMonoTime() returns 0).
// Durations given to timers, time-outs and waits are milliseconds.
#pragma once

#include <sys/select.h>
#include <sys/time.h>

#include <cstdint>
#include <ctime>

namespace plat {

using Time = int64_t;

// Units per millisecond and per second.
constexpr Time kTimeUnitsPerMs = 10000;
constexpr Time kTimeUnitsPerSec = 10000000;
// 1970-01-01 00:00:00 UTC as a wall-clock time (11644473600 seconds after 1601).
constexpr Time kUnixEpochTime = 116444736000000000LL;

// The current wall-clock time (gettimeofday), saturating at the 64-bit limits,
// or the test clock when one is set.
Time getTime();
// Puts a test clock in place of the system's wall clock for getTime (and so
// for plat::AbsoluteTimer); null restores the system's.
using WallClock = Time (*)();
void setWallClock(WallClock clock) noexcept;
// The current monotonic time.
Time getMonoTime();

// Wall-clock time from seconds since 1970, saturating.
Time timeFromUnix(int64_t seconds);
Time timeFromTimeval(const struct timeval& tv);
Time timeFromTimespec(const struct timespec& ts);
// Seconds since 1970 and microseconds, rounded toward minus infinity (the
// microseconds are never negative).
struct timeval timeToTimeval(Time t);

// select() with a millisecond time-out. A negative timeoutMs waits forever.
// Any of the sets may be null. An interrupted wait (EINTR) clears the given
// sets and returns -1; any other failure throws plat::SystemException "select".
// With `update`, a non-negative time-out is rewritten with the milliseconds
// left when no descriptor became ready (result 0 or -1).
int selectMs(int nfds, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, int& timeoutMs,
             bool update);

// select() with a time-out in microseconds (negative counts as 0), not
// lengthened: for waits finer than a millisecond. Errors as selectMs.
int selectUs(int nfds, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, int64_t timeoutUs);

// Waits until `fd` is readable (with `write`: writable) for at most
// timeoutMs (negative: forever), resuming after signals; false on time-out.
// A descriptor at or above FD_SETSIZE throws SystemException "select" (EMFILE).
bool waitFdReady(int fd, bool write, int timeoutMs);

// Waits `ms` milliseconds, resuming after signals.
void sleepMs(int ms);

}  // namespace plat
