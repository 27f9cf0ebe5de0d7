// Log destinations: where the messages of log sources are written. Named
// destinations ("file", "stderr", "syslog", "ipc") join a process-wide
// registry in their constructor and never leave it; the `Log` parameter names
// them. Destinations are statically stored objects; their write may be called
// from any thread.
#pragma once

#include <cstdio>

namespace plat {

class LogDest {
 public:
  static constexpr int kNoLimit = 2147483647;

  // `name` is kept, not copied; null makes an unnamed destination that is not
  // in the registry.
  explicit LogDest(const char* name);
  virtual ~LogDest() = default;
  LogDest(const LogDest&) = delete;
  LogDest& operator=(const LogDest&) = delete;

  // `text` is already escaped.
  virtual void write(int level, const char* srcName, const char* text) = 0;
  virtual bool isEnabled() { return true; }

  const char* getName() const noexcept { return name_; }
  // The destination's own limit (only the forwarding destination sets one).
  int getLevel() const noexcept { return level_; }

  // The newest destination of that name, ignoring case, or null.
  static LogDest* find(const char* name);
  // "  %s\n" for every destination, newest first.
  static void printNames(FILE* out);

 protected:
  void setLevel(int level) noexcept { level_ = level; }

 private:
  const char* name_;
  LogDest* next_ = nullptr;
  int level_ = kNoLimit;
};

}  // namespace plat
