#include "kqcore/base/os/PowerMonitor.h"

#include <algorithm>
#include <memory>

#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/plat/TimerManager.h"

namespace os {

namespace {

PowerMonitor::ClockFn wallClock = &plat::getTime;
PowerMonitor::ClockFn monoClock = &plat::getMonoTime;

plat::Time clockOffset() {
  return wallClock() - monoClock();
}

class ResumeMonitor : public plat::Timer::Callback {
 public:
  explicit ResumeMonitor(std::vector<PowerMonitor::Callback*>* list)
      : list_(list), timer_(this), lastOffset_(clockOffset()) {
    timer_.start(PowerMonitor::kCheckIntervalMs);
  }
  ~ResumeMonitor() override {
    if (destroyed_) *destroyed_ = true;
  }

  // `destroyed` is set when a callback deleted this monitor (by stopping or
  // restarting it, or by emptying the list).
  bool check(bool* destroyed = nullptr) {
    plat::Time offset = clockOffset();
    bool resumed = offset - lastOffset_ > PowerMonitor::kResumeThreshold;
    // A clock set backwards only lowers the reference.
    lastOffset_ = offset;
    bool gone = false;
    if (resumed) {
      // A callback may change the list or delete this monitor: walk a copy,
      // skipping those that left meanwhile, and touch no member after a call.
      std::vector<PowerMonitor::Callback*>* list = list_;
      std::vector<PowerMonitor::Callback*> copy = *list;
      bool* outer = destroyed_;
      destroyed_ = &gone;
      for (PowerMonitor::Callback* cb : copy)
        if (std::find(list->begin(), list->end(), cb) != list->end()) cb->systemResumed();
      if (!gone)
        destroyed_ = outer;
      else if (outer)
        *outer = true;
    }
    if (destroyed) *destroyed = gone;
    return resumed;
  }

 private:
  bool handleTimeout(plat::Timer*) override {
    bool gone = false;
    check(&gone);
    // A deleted monitor's timer is gone too.
    return !gone;
  }

  std::vector<PowerMonitor::Callback*>* list_;
  plat::Timer timer_;
  plat::Time lastOffset_;
  bool* destroyed_ = nullptr;
};

struct State {
  std::vector<PowerMonitor::Callback*> callbacks;
  std::unique_ptr<ResumeMonitor> monitor;
};

// Destroyed at exit; the monitor goes with the list.
State& state() {
  static State s;
  return s;
}

}  // namespace

void PowerMonitor::setCallback(Callback*& slot, Callback* callback, bool start) {
  if (slot == callback) return;
  State& s = state();
  if (slot) {
    auto it = std::find(s.callbacks.begin(), s.callbacks.end(), slot);
    if (it != s.callbacks.end()) s.callbacks.erase(it);
    if (s.callbacks.empty()) stop();
  }
  if (!callback) {
    slot = nullptr;
    return;
  }
  if (std::find(s.callbacks.begin(), s.callbacks.end(), callback) == s.callbacks.end()) {
    s.callbacks.push_back(callback);
    if (start && !s.monitor && plat::TimerManager::currentOrNull()) PowerMonitor::start();
  }
  slot = callback;
}

void PowerMonitor::start() {
  State& s = state();
  s.monitor.reset();
  s.monitor = std::make_unique<ResumeMonitor>(&s.callbacks);
}

void PowerMonitor::stop() {
  state().monitor.reset();
}

bool PowerMonitor::isMonitoring() {
  return state().monitor != nullptr;
}

const std::vector<PowerMonitor::Callback*>& PowerMonitor::getCallbacks() {
  return state().callbacks;
}

bool PowerMonitor::checkNow() {
  State& s = state();
  return s.monitor ? s.monitor->check() : false;
}

void PowerMonitor::setClocks(ClockFn wall, ClockFn mono) {
  wallClock = wall ? wall : &plat::getTime;
  monoClock = mono ? mono : &plat::getMonoTime;
}

}  // namespace os
