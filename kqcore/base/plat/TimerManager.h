// The timers of one thread. Every thread that runs an event loop owns one
// (the loop creates it); it becomes the thread's current manager, so that
// Timer::start on that thread arms timers here. Managers nest per thread: a
// nested loop makes a second one, and destroying it restores the previous.
//
// Nothing here is locked: a manager, its timers and their callbacks belong to
// one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kqcore/base/plat/Time.h"
#include "kqcore/base/plat/Timer.h"

namespace plat {

class TimerManager {
 public:
  // Becomes the calling thread's current manager. A second top-level manager
  // on one thread (nested false) is a fatal assertion.
  explicit TimerManager(bool nested = false);
  // Disarms every timer it holds (none is called) and restores the previous
  // manager. Must be the thread's current manager.
  virtual ~TimerManager();

  TimerManager(const TimerManager&) = delete;
  TimerManager& operator=(const TimerManager&) = delete;

  // The calling thread's current manager; a fatal assertion when it has none.
  static TimerManager* current();
  static TimerManager* currentOrNull();

  // Arms the timer here with expiry now + ms, after every timer with the
  // same expiry (taking it off any manager it was armed on first).
  void addTimer(Timer* timer, int ms);
  // The same with expiry now + delay (100-ns units, at least 0).
  void addTimerIn(Timer* timer, Time delay);
  // Takes the timer out of the heap or the queue of the running pass and
  // clears its manager.
  void removeTimer(Timer* timer);

  // Runs the due timers: -1 when none is armed, the milliseconds until the
  // first expiry when none is due, 0 after a pass that called timers.
  // The due timers are chosen with one clock reading; timers armed during the
  // pass wait for the next one. When a callback throws, the exception leaves
  // at once and the due timers not yet called stay armed, first in line for
  // the next pass.
  int processTimers();

  // -1 when no timer is armed; else the milliseconds until the first expiry,
  // rounded up and clamped to 0..2147483647. `now` receives the clock reading.
  int getTimeout(Time* now = nullptr) const;
  // The same unrounded, in 100-ns units (0 when a timer is due).
  Time getTimeoutUnits() const;
  // getTimeoutUnits' value as getTimeout gives it.
  static int roundUpMs(Time units);

  // True when no timer is armed here.
  bool empty() const { return heap_.empty() && expired_.empty(); }

  // The monotonic clock of arming and of passes; a test may put in its own.
  using Clock = Time (*)();
  void setClock(Clock clock) noexcept { clock_ = clock; }
  // A reading of that clock.
  Time now() const { return clock_(); }
  // The monotonic time as the calling thread's timers see it: its current
  // manager's clock, or getMonoTime without a manager. Code that paces
  // itself by timers reads this, so that one test clock drives both.
  static Time monoNow();

 private:
  // Ring buffer of the timers taken out of the heap in the running pass. The
  // capacity is a power of two; it grows to 8 when fewer than 4 are held, else
  // to the next power of two above the count, and never shrinks.
  class ExpiredQueue {
   public:
    ExpiredQueue() = default;
    ~ExpiredQueue() { delete[] items_; }
    ExpiredQueue(const ExpiredQueue&) = delete;
    ExpiredQueue& operator=(const ExpiredQueue&) = delete;

    bool empty() const { return read_ == write_; }
    uint64_t size() const { return write_ - read_; }
    Timer* at(uint64_t i) const { return items_[(read_ + i) & mask_]; }
    void push(Timer* t) {
      if (size() == capacity_) grow();
      items_[write_++ & mask_] = t;
    }
    Timer* popFront() { return items_[read_++ & mask_]; }
    Timer* popBack() { return items_[--write_ & mask_]; }
    // Removes `t` when queued; the entries behind it move up by one.
    bool remove(Timer* t);
    void clear() { read_ = write_ = 0; }

   private:
    void grow();

    uint64_t capacity_ = 0;
    uint64_t mask_ = 0;
    uint64_t read_ = 0;
    uint64_t write_ = 0;
    Timer** items_ = nullptr;
  };

  // The armed timers form a binary min-heap on (expiry, order); order grows
  // with every arming, so equal expiries fire first-in first-out.
  static bool firesBefore(const Timer* a, const Timer* b) {
    return a->expiry_ < b->expiry_ || (a->expiry_ == b->expiry_ && a->order_ < b->order_);
  }
  bool isListed(const Timer* t) const { return t->heapIndex_ >= 0; }
  void place(Timer* t, size_t i) {
    heap_[i] = t;
    t->heapIndex_ = static_cast<int>(i);
  }
  void siftUp(size_t i);
  void siftDown(size_t i);
  // Restores the heap after the key of the timer at i changed.
  void resift(size_t i);
  // Lists a timer whose expiry and order are set.
  void arm(Timer* timer, Time delay, int intervalMs);
  void push(Timer* t);
  void unlink(Timer* t);
  void requeueExpired();

  TimerManager* previous_;
  Clock clock_ = &getMonoTime;
  std::vector<Timer*> heap_;
  // Order of the next arming; requeued timers take orders below every
  // other, counting down from -1.
  int64_t nextOrder_ = 0;
  int64_t frontOrder_ = 0;
  ExpiredQueue expired_;
};

}  // namespace plat
