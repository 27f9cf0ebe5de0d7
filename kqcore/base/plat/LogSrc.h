// Named log sources and the `Log` parameter.
//
// Every piece of code logs through a statically stored LogSrc named after its
// class or file. The string parameter `Log` ("<log>:<target>:<level>[,...]",
// the log name a "*" pattern matched ignoring case, the target a LogDest name)
// decides which sources reach which destinations and up to which level; a
// message of level L passes a limit M when L <= M. Levels: 0 error, 10 status,
// 30 info, 100 debug, 110 verbose.
//
// Until setLoggingInitialised runs, every message is formatted and whatever no
// route takes waits in the early-message store (LogDestMem, at most 500) to be
// replayed into the "*" routes. Text is escaped with "~" (control characters
// and invalid UTF-8) before it reaches any destination.
//
// Any thread may log. Routes are rebuilt under a process-wide lock that
// writers take shared, so a rebuild never races with a message.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <map>

#include "kqcore/base/plat/String.h"

namespace plat {

class LogDest;
class StringParameter;

class LogSrc {
 public:
  static constexpr int kError = 0;
  static constexpr int kStatus = 10;
  static constexpr int kInfo = 30;
  static constexpr int kDebug = 100;
  static constexpr int kVerbose = 110;

  // `name` is stored, not copied (a literal). Joins the registry.
  explicit LogSrc(const char* name);
  // Only empties the routes; the source stays in the registry and keeps
  // working (silently) for code that logs from static destructors.
  virtual ~LogSrc();
  LogSrc(const LogSrc&) = delete;
  LogSrc& operator=(const LogSrc&) = delete;

  const char* getName() const noexcept { return name_; }
  int getThreshold() const noexcept { return threshold_.load(std::memory_order_relaxed); }
  // Whether a message of `level` would be formatted at all.
  bool enabled(int level) const noexcept {
    return !loggingInitialised() || level <= getThreshold();
  }

  void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void status(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void info(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void verbose(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Formats and writes without the threshold check.
  void vlog(int level, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
  // Each non-empty line of the formatted text becomes its own message.
  void writeLines(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Writes an already formatted text (escaped here).
  void write(int level, const char* text);

  // threshold = max over the routes of min(destination level, route level);
  // -1 without routes.
  virtual void updateThreshold();
  static void updateAllThresholds();
  // Rebuilds every route from `Log`, then replays stored messages.
  static void applyLogParam();
  // Replays the early-message store into the enabled "*" routes of `Log` and
  // drops what every such route has received.
  static void replayStoredMessages();
  // Marks logging initialised (idempotent): replays, then empties the store.
  static void setLoggingInitialised();
  static bool loggingInitialised() noexcept;
  // The names of all sources, wrapped for the usage text, in one write.
  static void printNames(int width, FILE* out);
  // The `Log` parameter.
  static StringParameter& logParam();
  // The source of that name (exact case), or null.
  static LogSrc* find(const char* name);

  // The route level to `dest`, or -1 when there is none.
  int routeLevel(const LogDest* dest) const;

 private:
  void writeLocked(int level, const char* text);
  void formatAndWrite(int level, const char* format, va_list args)
      __attribute__((format(printf, 3, 0)));

  const char* name_;
  std::atomic<int> threshold_;
  // Never freed, so that a source stays usable after its destructor ran.
  std::map<LogDest*, int>* dests_;
  LogSrc* next_;
  bool constructed_;
};

// One parsed element of `Log`.
struct LogParamElement {
  String text;
  String pattern;
  String target;
  int level = -1;
  LogDest* dest = nullptr;

  // Parses `element` (not null). True when it names an existing destination;
  // bad elements are reported on standard error.
  bool parse(const char* element);
};

}  // namespace plat
