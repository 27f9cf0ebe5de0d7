// The early-message store: the unnamed destination that keeps the messages no
// route took (before logging is initialised, or whose routes are disabled), at
// most 500 plus one marker, for replay into the "*" routes of `Log`.
#pragma once

#include <vector>

#include "kqcore/base/plat/LogDest.h"
#include "kqcore/base/plat/Mutex.h"
#include "kqcore/base/plat/String.h"

namespace plat {

class LogDestMem : public LogDest {
 public:
  static constexpr int kCapacity = 500;

  struct Entry {
    int level;
    String srcName;
    String text;
  };

  // Made on first use; kept until the process ends (logging may happen from
  // static destructors).
  static LogDestMem& instance();

  // Stores a copy; the 501st message becomes the marker "Too many messages,
  // discarding further ones", later ones are dropped, and so is anything that
  // arrives during a replay.
  void write(int level, const char* srcName, const char* text) override;
  bool isEnabled() override { return true; }

  // Writes the entries of level <= maxLevel to `dest` in arrival order,
  // framed by "Start replaying stored messages" and "Finished replaying
  // stored messages" (at maxLevel); nothing when none qualifies. Entries stay.
  void replay(LogDest& dest, int maxLevel);
  // Removes the entries of level <= maxLevel.
  void discard(int maxLevel);
  void clear();

  int size();
  std::vector<Entry> entries();

 private:
  LogDestMem() : LogDest(nullptr) {}

  Mutex mutex_;
  std::vector<Entry> entries_;
  bool replaying_ = false;
};

}  // namespace plat
