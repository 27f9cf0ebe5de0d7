// A condition variable that waits with a plat::Mutex. The waiter holds the
// mutex exactly once (a recursive hold is released only one level).
#pragma once

#include <pthread.h>

#include "kqcore/base/plat/Mutex.h"

namespace plat {

class Condition {
 public:
  explicit Condition(Mutex* mutex);
  ~Condition();

  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  // Waits until signalled; the caller holds the mutex. Only -1 (no time-out)
  // is supported: any other value is a fatal assertion. Returns true.
  bool wait(int timeoutMs = -1);
  void signal();
  void broadcast();

 private:
  Mutex* mutex_;
  pthread_cond_t cond_;
};

}  // namespace plat
