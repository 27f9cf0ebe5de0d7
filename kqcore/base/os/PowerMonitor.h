// The resume monitor: notices that the system came back from suspend, so that
// wall-clock timers (plat::AbsoluteTimer), cloud connections and the server
// can re-arm or reconnect.
//
// Every 5000 ms it compares wall clock minus monotonic clock with the value
// at the previous check: the monotonic clock stands still during a suspend,
// so a growth of more than 0.1 s means a resume (or a clock set forward) and
// every listed callback hears systemResumed, in list order.
//
// installPlatHooks (PlatHooks.h) makes plat::powerMonitorSetCallback reach
// setCallback. Main thread only; nothing is locked.
#pragma once

#include <vector>

#include "kqcore/base/plat/PowerHooks.h"
#include "kqcore/base/plat/Time.h"

namespace os {

class PowerMonitor {
 public:
  using Callback = plat::PowerResumeCallback;
  using ClockFn = plat::Time (*)();

  // Growth of the clock offset that counts as a resume (100-ns units).
  static constexpr plat::Time kResumeThreshold = 1000000;
  static constexpr int kCheckIntervalMs = 5000;

  // Moves the caller's registration from the callback held in `slot` to
  // `callback`: the old one's first entry leaves the list (an empty list
  // stops the monitor); a null callback clears the slot; a new one joins the
  // list unless listed already, and with `start` the monitor starts when
  // none runs (on a thread with a timer manager only).
  static void setCallback(Callback*& slot, Callback* callback, bool start);

  // Starts a fresh monitor over the list (a previous one is deleted).
  static void start();
  static void stop();
  static bool isMonitoring();

  // The process-wide list, in registration order.
  static const std::vector<Callback*>& getCallbacks();

  // One check, as the timer makes it; true when it reported a resume.
  // False when no monitor runs.
  static bool checkNow();

  // The clocks the monitor reads; null restores plat::getTime /
  // plat::getMonoTime. For tests.
  static void setClocks(ClockFn wallClock, ClockFn monoClock);
};

}  // namespace os
