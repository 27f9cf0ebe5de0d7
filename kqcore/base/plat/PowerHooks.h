// The hook through which timers reach the power monitor, which lives in the
// process layer.
//
// The process layer's resume monitor (os::PowerMonitor) keeps a process-wide
// list of PowerResumeCallback objects and tells each systemResumed() after the
// system came back from suspend. It installs its registration function here
// with setPowerMonitorHook, before any plat::AbsoluteTimer is started (for
// example when the main loop is made); os::PowerMonitor::Callback is meant to
// be this interface. Until a hook is installed, registering only stores the
// new callback in the slot and no resume notice ever arrives.
#pragma once

namespace plat {

class PowerResumeCallback {
 public:
  virtual ~PowerResumeCallback() = default;
  // The system was suspended and has resumed.
  virtual void systemResumed() = 0;
};

// Moves the caller's registration from the callback held in `slot` to
// `callback` (null leaves the list) and stores `callback` in `slot`. With
// `start`, a list that gains a member starts the resume monitor on the calling
// thread.
using PowerMonitorSetCallbackFn = void (*)(PowerResumeCallback*& slot,
                                           PowerResumeCallback* callback, bool start);

void setPowerMonitorHook(PowerMonitorSetCallbackFn fn) noexcept;
PowerMonitorSetCallbackFn powerMonitorHook() noexcept;

// Calls the installed hook, or just stores `callback` in `slot` when none is.
void powerMonitorSetCallback(PowerResumeCallback*& slot, PowerResumeCallback* callback, bool start);

}  // namespace plat
