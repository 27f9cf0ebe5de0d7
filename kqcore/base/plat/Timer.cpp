#include "kqcore/base/plat/Timer.h"

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/TimerManager.h"

namespace plat {

Timer::Timer(Callback* callback) : callback_(callback) {
  PLAT_ASSERT(callback);
}

Timer::~Timer() {
  stop();
}

void Timer::start(int ms) {
  // addTimer takes it off any manager it is armed on first.
  TimerManager::current()->addTimer(this, ms);
}

void Timer::startIn(Time delay) {
  TimerManager::current()->addTimerIn(this, delay);
}

void Timer::stop() {
  if (manager_) manager_->removeTimer(this);
}

Time Timer::getRemaining() const {
  return expiry_ - getMonoTime();
}

}  // namespace plat
