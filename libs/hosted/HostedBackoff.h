// The delay before the next retry of a failing cloud operation: 5 seconds,
// doubling with every retry up to the caller's maximum, back to 5 seconds at
// once or after 60 seconds of success. A plain value on the main loop; it arms
// no timer, and reads the monotonic time through the thread's timer manager.
#pragma once

#include "kqcore/base/plat/Time.h"

namespace hosted {

class HostedBackoff {
 public:
  static constexpr int kInitialSecs = 5;
  static constexpr int kResetAfterSecs = 60;

  HostedBackoff() = default;

  // The delay in seconds, at most `maxSecs`; a reset that fell due comes
  // first, and a scheduled one not yet due is dropped.
  int next(int maxSecs);
  // Back to 5 seconds now.
  void reset();
  // Back to 5 seconds at the first next() 60 seconds or more from now; a
  // reset already scheduled stays as it is.
  void scheduleReset();

  int current() const noexcept { return current_; }
  bool resetScheduled() const noexcept { return resetTime_ >= 0; }

 private:
  int current_ = kInitialSecs;
  plat::Time resetTime_ = -1;
};

}  // namespace hosted
