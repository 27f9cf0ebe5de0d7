/*
 * Reaches a wall-clock deadline through a chain of short Timer steps. start, restart, a resume
 * notice and a step that ends early all go through armStep, and handleTimeout runs the callback
 * once the clock is past the deadline.
 */
#include "kqcore/base/plat/AbsoluteTimer.h"

#include <climits>

namespace plat {

namespace {
// Longest step, so that changes of the wall clock take effect this soon.
constexpr int kMaxStepMs = 300000;
// When the clock stands exactly on the deadline the computed step is 0 ms; this minimum avoids
// passes without delay until the clock moves on.
constexpr int kMinStepMs = 5;
}  // namespace

AbsoluteTimer::AbsoluteTimer(Callback* callback) : callback_(callback), timer_(this) {}

AbsoluteTimer::~AbsoluteTimer() {
  if (slot_) powerMonitorSetCallback(slot_, nullptr, false);
  timer_.stop();
}

void AbsoluteTimer::start(Time deadline) {
  powerMonitorSetCallback(slot_, this, true);
  deadline_ = deadline;
  armStep();
}

void AbsoluteTimer::restart() {
  armStep();
}

void AbsoluteTimer::stop() {
  if (slot_) powerMonitorSetCallback(slot_, nullptr, false);
  deadline_ = 0;
  timer_.stop();
}

void AbsoluteTimer::armStep() {
  Time now = getTime();
  if (now > deadline_) {
    timer_.start(0);
    return;
  }
  Time ms = (deadline_ - now + (kTimeUnitsPerMs - 1)) / kTimeUnitsPerMs;
  if (ms > INT_MAX) ms = INT_MAX;
  if (ms < kMinStepMs) ms = kMinStepMs;
  if (ms > kMaxStepMs) ms = kMaxStepMs;
  timer_.start(static_cast<int>(ms));
}

bool AbsoluteTimer::handleTimeout(Timer*) {
  if (getTime() <= deadline_) {
    armStep();
    return false;
  }
  // Leaving the monitor before the callback lets the callback start the timer again without losing
  // the new registration.
  if (slot_) powerMonitorSetCallback(slot_, nullptr, false);
  callback_->handleAbsoluteTimeout(this);
  return false;
}

void AbsoluteTimer::systemResumed() {
  armStep();
}

}  // namespace plat
