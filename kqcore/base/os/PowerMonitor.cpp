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

  bool check() {
    plat::Time offset = clockOffset();
    bool resumed = offset - lastOffset_ > PowerMonitor::kResumeThreshold;
    // A clock set backwards only lowers the reference.
    lastOffset_ = offset;
    if (resumed) {
      // A callback may change the list: walk a copy, skipping those that
      // left meanwhile.
      std::vector<PowerMonitor::Callback*> copy = *list_;
      for (PowerMonitor::Callback* cb : copy)
        if (std::find(list_->begin(), list_->end(), cb) != list_->end()) cb->systemResumed();
    }
    return resumed;
  }

 private:
  bool handleTimeout(plat::Timer*) override {
    check();
    return true;
  }

  std::vector<PowerMonitor::Callback*>* list_;
  plat::Timer timer_;
  plat::Time lastOffset_;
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
