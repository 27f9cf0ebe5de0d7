#include "kqcore/base/plat/TimerManager.h"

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
  while (head_) {
    Timer* t = head_;
    unlink(t);
    t->manager_ = nullptr;
  }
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

void TimerManager::unlink(Timer* t) {
  if (t->prev_)
    t->prev_->next_ = t->next_;
  else
    head_ = t->next_;
  if (t->next_)
    t->next_->prev_ = t->prev_;
  else
    tail_ = t->prev_;
  t->next_ = t->prev_ = nullptr;
}

void TimerManager::insertAfterEqual(Timer* t) {
  // New timers usually expire last, so the walk starts at the tail; the place
  // found is the same as from the head.
  Timer* after = tail_;
  while (after && after->expiry_ > t->expiry_) after = after->prev_;
  t->prev_ = after;
  t->next_ = after ? after->next_ : head_;
  if (t->next_)
    t->next_->prev_ = t;
  else
    tail_ = t;
  if (after)
    after->next_ = t;
  else
    head_ = t;
}

void TimerManager::insertBeforeEqual(Timer* t) {
  Timer* before = head_;
  while (before && before->expiry_ < t->expiry_) before = before->next_;
  t->next_ = before;
  t->prev_ = before ? before->prev_ : tail_;
  if (t->prev_)
    t->prev_->next_ = t;
  else
    head_ = t;
  if (before)
    before->prev_ = t;
  else
    tail_ = t;
}

void TimerManager::addTimer(Timer* timer, int ms) {
  if (timer->manager_) timer->manager_->removeTimer(timer);
  timer->interval_ = ms;
  timer->expiry_ = getMonoTime() + static_cast<Time>(ms) * kTimeUnitsPerMs;
  timer->manager_ = this;
  insertAfterEqual(timer);
}

void TimerManager::removeTimer(Timer* timer) {
  if (timer->manager_ != this) return;
  if (isListed(timer))
    unlink(timer);
  else
    expired_.remove(timer);
  timer->manager_ = nullptr;
}

void TimerManager::requeueExpired() noexcept {
  // Back to front, each ahead of its equals, so that they keep their order
  // and come before timers armed during the pass.
  while (!expired_.empty()) insertBeforeEqual(expired_.popBack());
}

int TimerManager::processTimers() {
  if (!head_) return -1;
  Time now = getMonoTime();
  int64_t ms = msUntil(head_->expiry_, now);
  if (ms > 0) return static_cast<int>(ms);

  expired_.clear();
  while (head_ && head_->expiry_ <= now) {
    Timer* t = head_;
    unlink(t);
    expired_.push(t);
  }

  while (!expired_.empty()) {
    Timer* t = expired_.popFront();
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
    Time cur = getMonoTime();
    if (expiry <= cur) expiry = cur + step;
    t->expiry_ = expiry;
    t->manager_ = this;
    insertAfterEqual(t);
  }
  return 0;
}

int TimerManager::getTimeout(Time* nowOut) const {
  if (!head_) {
    if (nowOut) *nowOut = getMonoTime();
    return -1;
  }
  Time now = getMonoTime();
  if (nowOut) *nowOut = now;
  int64_t ms = msUntil(head_->expiry_, now);
  if (ms < 0) return 0;
  return static_cast<int>(ms);
}

}  // namespace plat
