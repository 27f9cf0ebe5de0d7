// One-shot and periodic timers of the calling thread's event loop.
//
// A Timer is a plain record that its owner embeds. start() arms it on the
// calling thread's current TimerManager; when it expires, the loop of that
// thread calls Callback::handleTimeout, whose true result re-arms it with the
// same interval on a fixed cadence (missed expiries are not made up). A timer
// is only ever called on the thread that armed it. Destroying a timer stops it.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/Time.h"

namespace plat {

class TimerManager;

class Timer {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    // True asks for the timer to be re-armed with the same interval. A
    // callback that destroys `timer` must return false.
    virtual bool handleTimeout(Timer* timer) = 0;
  };

  // `callback` must not be null.
  explicit Timer(Callback* callback);
  ~Timer();

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // (Re-)arms the timer on the calling thread's current manager; 0 or less
  // fires at the next pass. A thread without a manager is a fatal assertion.
  void start(int ms);
  // Arms it `delay` 100-ns units from now, finer than a millisecond (a
  // sender's pacing); the interval is the delay rounded up to milliseconds.
  void startIn(Time delay);
  // Disarms it (also when it waits to be called in the running pass).
  void stop();

  // True while armed or waiting to be called.
  bool isArmed() const { return manager_ != nullptr; }
  // Expiry minus now, in 100-ns units; meaningful while armed.
  Time getRemaining() const;
  // The milliseconds given to the last start.
  int getInterval() const { return interval_; }
  Time getExpiry() const { return expiry_; }
  Callback* getCallback() const { return callback_; }
  TimerManager* getManager() const { return manager_; }

 private:
  friend class TimerManager;

  // Place in the manager's heap; -1 when not listed there.
  int heapIndex_ = -1;
  // Breaks ties of equal expiries: lower fires first.
  int64_t order_ = 0;
  Time expiry_ = 0;
  int interval_ = 0;
  Callback* callback_;
  TimerManager* manager_ = nullptr;
};

}  // namespace plat
