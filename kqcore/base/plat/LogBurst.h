// Events that come in bursts (lost datagrams, refused answers, connections
// closed for room), logged once a burst rather than once each: the caller
// logs the first event of a burst, and no more than one first event a second
// when bursts follow closely; the burst's count is there when it ends. One
// thread, no locks.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/Time.h"

namespace plat {

class LogBurst {
 public:
  // Counts `count` events; true when the caller logs them (the first of a
  // burst, the last burst logged a second or more ago).
  bool add(uint64_t count = 1) { return addAt(getMonoTime(), count); }
  // The same at the monotonic time `now`.
  bool addAt(Time now, uint64_t count = 1);
  // Ends the burst and gives the events it held (0 outside a burst).
  uint64_t end();
  bool inBurst() const noexcept { return count_ != 0; }

 private:
  uint64_t count_ = 0;
  Time logged_ = -kTimeUnitsPerSec;
};

}  // namespace plat
