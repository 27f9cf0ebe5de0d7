// One log line a burst: events of one kind that follow each other until
// something ends them (a send that goes out, a connection let in without
// closing another) are counted, and only the first of a burst is to be
// logged, at most once a second when bursts follow closely. The owner logs;
// this only says when and how many. Not thread-safe.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/Time.h"

namespace io {

class BurstLog {
 public:
  // `count` more events at `now` (a monotonic time); true when the line of
  // their burst is due.
  bool add(plat::Time now, uint64_t count = 1) {
    bool due = false;
    if (count_ == 0 && now - logged_ >= plat::kTimeUnitsPerSec) {
      logged_ = now;
      due = true;
    }
    count_ += count;
    return due;
  }
  bool inBurst() const noexcept { return count_ != 0; }
  // Ends the burst; how many events it had (0: none was going on).
  uint64_t end() noexcept {
    uint64_t n = count_;
    count_ = 0;
    return n;
  }

 private:
  uint64_t count_ = 0;
  // When a burst was last logged (at first long enough ago).
  plat::Time logged_ = -plat::kTimeUnitsPerSec;
};

}  // namespace io
