/*
 * Holds one process-wide function pointer and forwards callback registrations to it, or stores the
 * callback in the caller's slot when no function is set.
 */
#include "kqcore/base/plat/PowerHooks.h"

#include <atomic>

namespace plat {

namespace {
std::atomic<PowerMonitorSetCallbackFn> powerHook{nullptr};
}  // namespace

void setPowerMonitorHook(PowerMonitorSetCallbackFn fn) noexcept {
  powerHook.store(fn, std::memory_order_release);
}

PowerMonitorSetCallbackFn powerMonitorHook() noexcept {
  return powerHook.load(std::memory_order_acquire);
}

void powerMonitorSetCallback(PowerResumeCallback*& slot, PowerResumeCallback* callback,
                             bool start) {
  // Loaded once, so the pointer tested is the pointer called even if the hook changes meanwhile.
  if (PowerMonitorSetCallbackFn fn = powerMonitorHook())
    fn(slot, callback, start);
  else
    slot = callback;
}

}  // namespace plat
