/*
 * Counts a burst's events and decides, by the time of the last logged one, which the caller logs.
 */
#include "kqcore/base/plat/LogBurst.h"

namespace plat {

bool LogBurst::addAt(Time now, uint64_t count) {
  bool first = count_ == 0;
  count_ += count;
  if (!first || now - logged_ < kTimeUnitsPerSec) return false;
  // Left alone by an unlogged burst, so close bursts cannot put off the next line for good.
  logged_ = now;
  return true;
}

uint64_t LogBurst::end() {
  uint64_t n = count_;
  count_ = 0;
  return n;
}

}  // namespace plat
