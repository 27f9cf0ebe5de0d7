/*
 * Keeps the next delay in current_ and the due time of a reset in resetTime_, negative when none
 * is scheduled. Nothing runs when that time passes; next() compares it with the clock when it is
 * called.
 */
#include "libs/hosted/HostedBackoff.h"

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TimerManager.h"

namespace hosted {

namespace {
plat::LogSrc vlog("HostedBackoff");
}  // namespace

int HostedBackoff::next(int maxSecs) {
  if (resetTime_ >= 0 && plat::TimerManager::monoNow() > resetTime_ && current_ != kInitialSecs) {
    current_ = kInitialSecs;
    vlog.debug("[%p] Reset to %ds", static_cast<void*>(this), kInitialSecs);
  }
  // A failure within the minute after a success cancels its reset.
  resetTime_ = -1;
  int delay = current_ > maxSecs ? maxSecs : current_;
  // Doubles the capped delay, not the stored value: with a maximum of 300, a stored 320 returns
  // 300 and stores 600. Above INT32_MAX / 2 doubling would overflow, so INT32_MAX is stored
  // instead.
  current_ = delay > INT32_MAX / 2 ? INT32_MAX : delay * 2;
  vlog.debug("[%p] Returned %ds (max: %ds)", static_cast<void*>(this), delay, maxSecs);
  return delay;
}

void HostedBackoff::reset() {
  if (current_ == kInitialSecs) return;
  current_ = kInitialSecs;
  resetTime_ = -1;
  vlog.debug("[%p] Reset to %ds", static_cast<void*>(this), kInitialSecs);
}

void HostedBackoff::scheduleReset() {
  if (resetTime_ >= 0) return;
  resetTime_ = plat::TimerManager::monoNow() + plat::Time(kResetAfterSecs) * plat::kTimeUnitsPerSec;
  vlog.debug("[%p] Reset scheduled, will reset backoff in %ds", static_cast<void*>(this),
             kResetAfterSecs);
}

}  // namespace hosted
