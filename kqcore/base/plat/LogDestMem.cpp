/*
 * Buffers log messages in memory and later copies them to another destination. write() fills the
 * list up to a fixed limit, replay() reads it without changing it, and discard() and clear() empty
 * it. They share one mutex and a flag that keeps a running replay from growing the list it walks.
 */
#include "kqcore/base/plat/LogDestMem.h"

#include <algorithm>

namespace plat {

LogDestMem& LogDestMem::instance() {
  static LogDestMem* store = new LogDestMem;
  return *store;
}

void LogDestMem::write(int level, const char* srcName, const char* text) {
  Lock l(mutex_);
  int n = int(entries_.size());
  if (replaying_ || n > kCapacity) return;
  // The marker makes the size 501, so the check above drops what follows. Its level 0 lets it pass
  // a replay at 0 or higher.
  if (n == kCapacity)
    entries_.push_back(
        {0, String("LogDestMem"), String("Too many messages, discarding further ones")});
  else
    entries_.push_back({level, String(srcName), String(text)});
}

void LogDestMem::replay(LogDest& dest, int maxLevel) {
  Lock l(mutex_);
  struct Restore {
    bool& flag;
    bool old;
    ~Restore() { flag = old; }
  } restore{replaying_, replaying_};
  // If dest logs back into this store, an append could invalidate the loop's iterators. Saving the
  // old value keeps the flag set when a nested replay ends.
  replaying_ = true;
  bool started = false;
  for (const Entry& e : entries_) {
    if (e.level > maxLevel) continue;
    if (!started) {
      dest.write(maxLevel, "LogDestMem", "Start replaying stored messages");
      started = true;
    }
    dest.write(e.level, e.srcName.c_str(), e.text.c_str());
  }
  if (started) dest.write(maxLevel, "LogDestMem", "Finished replaying stored messages");
}

void LogDestMem::discard(int maxLevel) {
  Lock l(mutex_);
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [maxLevel](const Entry& e) { return e.level <= maxLevel; }),
                 entries_.end());
}

void LogDestMem::clear() {
  Lock l(mutex_);
  entries_.clear();
}

int LogDestMem::size() {
  Lock l(mutex_);
  return int(entries_.size());
}

std::vector<LogDestMem::Entry> LogDestMem::entries() {
  Lock l(mutex_);
  std::vector<Entry> copy;
  for (const Entry& e : entries_) copy.push_back({e.level, e.srcName, e.text});
  return copy;
}

}  // namespace plat
