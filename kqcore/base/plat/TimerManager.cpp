/*
 * Keeps a thread's armed timers in a binary heap ordered by expiry and calls the ones that are
 * due. processTimers() first moves the due timers from the heap to a ring queue and then calls
 * them one by one, so timers armed by a callback wait for a later pass. A timer's manager_ stays
 * set while it is in either place, and stopping or re-arming uses it to detach the timer. Managers
 * of one thread can nest and must be destroyed innermost first.
 */
#include "kqcore/base/plat/TimerManager.h"

#include <algorithm>
#include <climits>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"

namespace plat {

namespace {

thread_local TimerManager* thrInst = nullptr;

// Listed among the log sources; nothing here writes to it.
LogSrc timerManagerLog("TimerManager");

// Milliseconds from `now` to `expiry`, rounded up, within the 32-bit range.
int64_t msUntil(Time expiry, Time now) {
  // One unit left already counts as 1 ms and an expiry equal to now gives 0, so a positive result
  // means that nothing is due.
  Time ms = (expiry - now + (kTimeUnitsPerMs - 1)) / kTimeUnitsPerMs;
  if (ms > INT_MAX) return INT_MAX;
  if (ms < INT_MIN) return INT_MIN;
  return ms;
}

}  // namespace

void TimerManager::ExpiredQueue::grow() {
  uint64_t count = size();
  uint64_t newCapacity = 8;
  if (count >= 4) {
    // Finds the smallest power of two above count, so that mask_ can wrap positions: a full ring
    // of 8 grows to 16.
    newCapacity = 1;
    while (newCapacity <= count && newCapacity <= 0x3fffffffu) newCapacity <<= 1;
  }
  PLAT_ASSERT(0 < newCapacity && newCapacity <= 0x3fffffffu);
  Timer** items = new Timer*[newCapacity];
  for (uint64_t i = 0; i < count; i++) items[i] = at(i);
  delete[] items_;
  items_ = items;
  capacity_ = newCapacity;
  mask_ = newCapacity - 1;
  read_ = 0;
  write_ = count;
}

bool TimerManager::ExpiredQueue::remove(Timer* t) {
  uint64_t n = size();
  for (uint64_t i = 0; i < n; i++) {
    if (at(i) != t) continue;
    if (i == 0) {
      read_++;
    } else {
      for (uint64_t j = i; j + 1 < n; j++) items_[(read_ + j) & mask_] = at(j + 1);
      write_--;
    }
    return true;
  }
  return false;
}

TimerManager::TimerManager(bool nested) : previous_(thrInst) {
  PLAT_ASSERT(nested || !thrInst);
  thrInst = this;
}

TimerManager::~TimerManager() {
  // Detached timers can outlive the manager: their own stop() then finds no manager and does
  // nothing.
  for (Timer* t : heap_) {
    t->heapIndex_ = -1;
    t->manager_ = nullptr;
  }
  heap_.clear();
  while (!expired_.empty()) expired_.popFront()->manager_ = nullptr;
  PLAT_ASSERT(thrInst == this);
  thrInst = previous_;
}

TimerManager* TimerManager::current() {
  PLAT_ASSERT(thrInst);
  return thrInst;
}

TimerManager* TimerManager::currentOrNull() {
  return thrInst;
}

void TimerManager::siftUp(size_t i) {
  Timer* t = heap_[i];
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!firesBefore(t, heap_[parent])) break;
    place(heap_[parent], i);
    i = parent;
  }
  place(t, i);
}

void TimerManager::siftDown(size_t i) {
  Timer* t = heap_[i];
  const size_t n = heap_.size();
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && firesBefore(heap_[child + 1], heap_[child])) child++;
    if (!firesBefore(heap_[child], t)) break;
    place(heap_[child], i);
    i = child;
  }
  place(t, i);
}

void TimerManager::resift(size_t i) {
  if (i > 0 && firesBefore(heap_[i], heap_[(i - 1) / 2]))
    siftUp(i);
  else
    siftDown(i);
}

void TimerManager::push(Timer* t) {
  heap_.push_back(t);
  siftUp(heap_.size() - 1);
}

void TimerManager::unlink(Timer* t) {
  size_t i = static_cast<size_t>(t->heapIndex_);
  Timer* last = heap_.back();
  heap_.pop_back();
  t->heapIndex_ = -1;
  if (last == t) return;
  // The last entry fills the hole; coming from another branch, it may belong above or below this
  // place.
  place(last, i);
  resift(i);
}

void TimerManager::addTimer(Timer* timer, int ms) {
  arm(timer, static_cast<Time>(ms) * kTimeUnitsPerMs, ms);
}

void TimerManager::addTimerIn(Timer* timer, Time delay) {
  if (delay < 0) delay = 0;
  // As far as a millisecond timer reaches, so the expiry cannot overflow.
  delay = std::min<Time>(delay, Time(INT_MAX) * kTimeUnitsPerMs);
  // A delay of 15000 units keeps its exact expiry but records an interval of 2 ms for re-arming.
  arm(timer, delay, static_cast<int>(msUntil(delay, 0)));
}

void TimerManager::arm(Timer* timer, Time delay, int intervalMs) {
  // A timer armed elsewhere, or waiting in the expired queue, is detached first; one in this heap
  // is only re-sorted below.
  if (timer->manager_ && (timer->manager_ != this || !isListed(timer)))
    timer->manager_->removeTimer(timer);
  timer->interval_ = intervalMs;
  timer->expiry_ = clock_() + delay;
  timer->order_ = nextOrder_++;
  if (timer->manager_) {
    // Already listed here: move it to its new place.
    resift(static_cast<size_t>(timer->heapIndex_));
    return;
  }
  push(timer);
  timer->manager_ = this;
}

void TimerManager::removeTimer(Timer* timer) {
  if (timer->manager_ != this) return;
  if (isListed(timer))
    unlink(timer);
  else
    expired_.remove(timer);
  timer->manager_ = nullptr;
}

void TimerManager::requeueExpired() {
  // Back to front, each ahead of its equals, so that they keep their order
  // and come before timers armed during the pass.
  while (!expired_.empty()) {
    // With A, B, C waiting and frontOrder_ at 0, C gets -1, B -2 and A -3, so among equal expiries
    // A still fires first.
    Timer* t = expired_.popBack();
    t->order_ = --frontOrder_;
    push(t);
  }
}

// Returns -1 with no timer in the heap, the milliseconds to the next expiry when none is due, and
// 0 after a pass.
int TimerManager::processTimers() {
  if (heap_.empty()) return -1;
  Time now = clock_();
  int64_t ms = msUntil(heap_.front()->expiry_, now);
  if (ms > 0) return static_cast<int>(ms);

  expired_.clear();
  while (!heap_.empty() && heap_.front()->expiry_ <= now) {
    Timer* t = heap_.front();
    unlink(t);
    expired_.push(t);
  }

  while (!expired_.empty()) {
    Timer* t = expired_.popFront();
    // Cleared before the call, so the callback can arm the timer anew or destroy it. If it throws,
    // its own timer is not requeued.
    t->manager_ = nullptr;
    bool again;
    try {
      again = t->callback_->handleTimeout(t);
    } catch (...) {
      // The timers still due were not called: keep them armed for the next pass.
      requeueExpired();
      throw;
    }
    // `t` may be gone after a false result; after a true one the callback's
    // own arming, if any, stands.
    if (!again || t->manager_) continue;
    Time step = static_cast<Time>(t->interval_) * kTimeUnitsPerMs;
    Time expiry = t->expiry_ + step;
    Time cur = clock_();
    // With a 10 ms interval and an expiry at 100, a call at 103 gives 110; at 125 that slot has
    // passed, so the next is 135.
    if (expiry <= cur) expiry = cur + step;
    t->expiry_ = expiry;
    t->order_ = nextOrder_++;
    push(t);
    t->manager_ = this;
  }
  return 0;
}

int TimerManager::getTimeout(Time* nowOut) const {
  Time now = clock_();
  if (nowOut) *nowOut = now;
  if (heap_.empty()) return -1;
  int64_t ms = msUntil(heap_.front()->expiry_, now);
  if (ms < 0) return 0;
  return static_cast<int>(ms);
}

int TimerManager::roundUpMs(Time units) {
  // A getTimeoutUnits() result of -1, meaning no timers, passes through unchanged; 15000 units
  // become 2 ms.
  if (units < 0) return -1;
  return static_cast<int>(msUntil(units, 0));
}

Time TimerManager::getTimeoutUnits() const {
  if (heap_.empty()) return -1;
  Time left = heap_.front()->expiry_ - clock_();
  return left < 0 ? 0 : left;
}

Time TimerManager::monoNow() {
  // A thread without a manager falls back to the plain clock, where current() would assert.
  TimerManager* m = currentOrNull();
  return m ? m->now() : getMonoTime();
}

}  // namespace plat
