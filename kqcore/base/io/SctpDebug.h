// The chunk-by-chunk trace of one SCTP owner (association, listener) on
// "SctpDebug": lines "=>"/"->" open a nested block, "<" closes one, and every
// line carries the logger's address so that one association's lines match.
#pragma once

#include <cstdarg>

namespace io {

class SctpDebug {
 public:
  // Takes the current `_SctpLogging`.
  SctpDebug();
  explicit SctpDebug(int level) : level_(level) {}

  int level() const { return level_; }
  // Owners call this only when the line's level does not exceed level().
  void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void vlog(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  // The line goes out only when `level` does not exceed the owner's level.
  void logAt(int ownerLevel, int level, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

 private:
  int indentation_ = 0;
  int level_;
};

}  // namespace io
