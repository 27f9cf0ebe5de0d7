/*
 * Routes messages from named log sources to destinations as the `Log` parameter directs, a
 * comma-separated list of pattern:destination:level elements. Sources link themselves into a
 * global list, and each keeps a map from destination to level and a threshold derived from it. A
 * change of the parameter rebuilds the maps under the exclusive route lock, replays stored
 * messages and then refreshes the thresholds. Formatted text ends in write(), which passes it
 * under the shared lock to the enabled destinations whose route admits the level, or to LogDestMem
 * when none does. Once logging is initialised, a source with no routes drops its messages instead.
 */
#include "kqcore/base/plat/LogSrc.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <vector>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/FatalHooks.h"
#include "kqcore/base/plat/LogDest.h"
#include "kqcore/base/plat/LogDestMem.h"
#include "kqcore/base/plat/Thread.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/plat/Utf8.h"

namespace plat {

namespace {

constexpr int kFormatBufSize = 4096;

// Constant-initialised: sources register from any static initialiser.
std::atomic<LogSrc*> logSrcRegistryHead{nullptr};
std::atomic<bool> initialised{false};

// Writers hold the route lock shared, the rebuild exclusive. The depth lets a
// thread that already holds it (a destination that logs, a replay) go on
// without locking again.
std::shared_mutex& routeLock() {
  // Allocated on first use and not deleted, so that sources in static initialisers and destructors
  // can still lock it.
  static std::shared_mutex* m = new std::shared_mutex;
  return *m;
}
thread_local int routeDepth = 0;

class RouteLock {
 public:
  // The old depth is 0 only for the outermost object on a thread, and that one alone locks and
  // later unlocks. The mode of a nested object has no effect: the outer one's stays in force.
  explicit RouteLock(bool exclusive) : locked_(routeDepth++ == 0), exclusive_(exclusive) {
    if (!locked_) return;
    if (exclusive_)
      routeLock().lock();
    else
      routeLock().lock_shared();
  }
  ~RouteLock() {
    if (locked_) {
      if (exclusive_)
        routeLock().unlock();
      else
        routeLock().unlock_shared();
    }
    routeDepth--;
  }
  // A copy would unlock the mutex and lower the depth a second time.
  RouteLock(const RouteLock&) = delete;
  RouteLock& operator=(const RouteLock&) = delete;

 private:
  bool locked_;
  bool exclusive_;
};

// Lets plain ASCII text go out without a copy. The '~' counts too because it is the escape
// character, so a literal one must be told apart from an escape; tabs, newlines and non-ASCII
// bytes count as well.
bool needsEscape(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++)
    if (*p < 0x20 || *p == '~' || *p >= 0x7f) return true;
  return false;
}

// ---- Hooks of the lower platform code ----

LogSrc* assertionSrc = nullptr;
LogSrc* threadingSrc = nullptr;

void logAssertion(const char* text) {
  assertionSrc->write(0, text);
}

void logThreading(int level, const char* text) {
  if (threadingSrc->enabled(level)) threadingSrc->write(level, text);
}

std::atomic<bool> hooksInstalled{false};

// Run by the first LogSrc constructed, so that any program that logs also
// routes assertion failures and thread lifecycle lines.
void installHooks() {
  // The flag must be set before the two sources are made, since their constructors call this
  // function again and would otherwise recurse without end.
  if (hooksInstalled.exchange(true)) return;
  assertionSrc = new LogSrc("Assertion");
  threadingSrc = new LogSrc("Threading");
  // Set only after both pointers are assigned, because the hooks use them without a null check.
  setAssertionLogHook(logAssertion);
  setThreadLogHook(logThreading);
}

[[maybe_unused]] const bool hooksAtStart = (installHooks(), true);

class LogParameterChangedCallback : public ParameterChangedCallback {
 public:
  explicit LogParameterChangedCallback(StringParameter* p) : param_(p) {
    param_->addCallback(this);
  }
  ~LogParameterChangedCallback() override { param_->removeCallback(this); }
  void parameterChanged(ConfigParameter*, int) override { LogSrc::applyLogParam(); }

 private:
  StringParameter* param_;
};

// Creates the parameter and its callback during static initialisation, without waiting for the
// first caller of logParam().
[[maybe_unused]] StringParameter& logParamAtStart = LogSrc::logParam();

// The parsed elements of the `Log` value last applied, for sources made later.
struct AppliedRoute {
  String pattern;
  LogDest* dest;
  int level;
};

std::vector<AppliedRoute>& appliedRoutes() {
  static std::vector<AppliedRoute>* routes = new std::vector<AppliedRoute>;
  return *routes;
}

// The pieces of the current `Log` value.
std::vector<String> logElements() {
  // An empty value yields one empty piece and "a,,b" yields three; parse() rejects the empty ones
  // without a message. The last piece has no comma and passes -1 as its length.
  std::vector<String> out;
  const char* v = LogSrc::logParam().getValue().c_str();
  for (const char* p = v;;) {
    const char* comma = std::strchr(p, ',');
    out.push_back(strDup(p, comma ? int(comma - p) : -1));
    if (!comma) break;
    p = comma + 1;
  }
  return out;
}

}  // namespace

// ---- LogParamElement ----

bool LogParamElement::parse(const char* element) {
  text = String(element);
  pattern = String();
  target = String();
  level = -1;
  dest = nullptr;
  if (!element || !*element) return false;
  // For "*:file:30" the colons are at 1 and 6, giving pattern "*", target "file" and level 30. All
  // after the second colon must be a number, so "a:b:c:3" fails.
  const char* c1 = std::strchr(element, ':');
  const char* c2 = c1 ? std::strchr(c1 + 1, ':') : nullptr;
  bool ok = c2 != nullptr;
  long v = -1;
  if (ok) {
    const char* lt = c2 + 1;
    char* end = nullptr;
    // strtol sets errno only on failure, so an old ERANGE would reject a good level. The INT_MAX
    // test is still needed where long is wider than int.
    errno = 0;
    v = std::strtol(lt, &end, 10);
    ok = end != lt && *end == '\0' && errno != ERANGE && v >= 0 && v <= INT_MAX;
  }
  if (!ok) {
    std::fprintf(stderr, "Failed to parse log param element: '%s'\n", element);
    return false;
  }
  pattern = strDup(element, int(c1 - element));
  target = strDup(c1 + 1, int(c2 - c1 - 1));
  level = int(v);
  if (target.empty()) return false;
  dest = LogDest::find(target);
  if (!dest) {
    std::fprintf(stderr, "No LogDest found: '%s'\n", target.c_str());
    return false;
  }
  return true;
}

// ---- LogSrc ----

LogSrc::LogSrc(const char* name)
    : name_(name),
      threshold_(INT_MAX),
      dests_(new std::map<LogDest*, int>),
      next_(nullptr),
      constructed_(true) {
  installHooks();
  // Lock-free push onto the list head. A failed exchange loads the current head into next_, so the
  // loop needs no body.
  next_ = logSrcRegistryHead.load();
  while (!logSrcRegistryHead.compare_exchange_weak(next_, this)) {
  }
  // A source made after `Log` was applied (a function-local one) takes the
  // routes in force instead of waiting for the next change of `Log`.
  RouteLock l(true);
  for (const AppliedRoute& r : appliedRoutes())
    if (wildcardMatch(r.pattern, name_, false)) (*dests_)[r.dest] = r.level;
  // With no matching route the threshold stays at INT_MAX, whereas updateThreshold() would compute
  // -1 from the empty map.
  if (!dests_->empty()) updateThreshold();
}

LogSrc::~LogSrc() {
  RouteLock l(true);
  dests_->clear();
}

bool LogSrc::loggingInitialised() noexcept {
  return initialised.load(std::memory_order_acquire);
}

StringParameter& LogSrc::logParam() {
  static StringParameter param("Log", LocDesc("plat_param_log"), "");
  static LogParameterChangedCallback callback(&param);
  return param;
}

LogSrc* LogSrc::find(const char* name) {
  for (LogSrc* s = logSrcRegistryHead.load(); s; s = s->next_)
    if (std::strcmp(s->name_, name) == 0) return s;
  return nullptr;
}

int LogSrc::routeLevel(const LogDest* dest) const {
  RouteLock l(false);
  auto it = dests_->find(const_cast<LogDest*>(dest));
  return it == dests_->end() ? -1 : it->second;
}

#define PLAT_LOG_AT(fn, lvl)                 \
  void LogSrc::fn(const char* format, ...) { \
    if (!enabled(lvl)) return;               \
    va_list args;                            \
    va_start(args, format);                  \
    formatAndWrite(lvl, format, args);       \
    va_end(args);                            \
  }
PLAT_LOG_AT(error, kError)
PLAT_LOG_AT(status, kStatus)
PLAT_LOG_AT(info, kInfo)
PLAT_LOG_AT(debug, kDebug)
PLAT_LOG_AT(verbose, kVerbose)
#undef PLAT_LOG_AT

void LogSrc::log(int level, const char* format, ...) {
  if (!enabled(level)) return;
  va_list args;
  va_start(args, format);
  formatAndWrite(level, format, args);
  va_end(args);
}

void LogSrc::vlog(int level, const char* format, va_list args) {
  formatAndWrite(level, format, args);
}

void LogSrc::formatAndWrite(int level, const char* format, va_list args) {
  char buf[kFormatBufSize];
  buf[0] = '\0';
  bufVAppendf(buf, sizeof buf, format, args);
  write(level, buf);
}

void LogSrc::writeLines(int level, const char* format, ...) {
  if (!enabled(level)) return;
  char buf[kFormatBufSize];
  buf[0] = '\0';
  va_list args;
  va_start(args, format);
  bufVAppendf(buf, sizeof buf, format, args);
  va_end(args);
  // Each line is written separately, as write() would escape the newlines. Empty lines are
  // skipped: "a\n\nb\n" gives two messages, "a" and "b".
  for (char* p = buf; *p;) {
    char* nl = std::strchr(p, '\n');
    if (nl) *nl = '\0';
    if (*p) write(level, p);
    if (!nl) break;
    p = nl + 1;
  }
}

void LogSrc::write(int level, const char* text) {
  // Catches a static source used by another static initialiser before its own constructor has run,
  // when its zeroed memory still reads false here.
  if (!constructed_) {
    AssertionFail::fatal(AssertionFail("constructed", "kqcore/base/plat/LogSrc", __LINE__));
  }
  if (!text) text = "";
  RouteLock l(false);
  writeLocked(level, text);
}

void LogSrc::writeLocked(int level, const char* text) {
  // Before initialisation a source without routes goes on to the store below, so its message can
  // be replayed.
  if (dests_->empty() && loggingInitialised()) return;
  String escaped;
  if (needsEscape(text)) {
    escaped = escapeNonPrintable(text, '~');
    text = escaped.c_str();
  }
  bool written = false;
  for (auto& [dest, routeLvl] : *dests_) {
    // A disabled destination does not count as written, so a message whose matching routes are all
    // disabled is stored.
    if (routeLvl >= level && dest->isEnabled()) {
      dest->write(level, name_, text);
      written = true;
    }
  }
  if (!written) LogDestMem::instance().write(level, name_, text);
}

void LogSrc::updateThreshold() {
  int t = -1;
  {
    RouteLock l(false);
    // A route passes no more than its destination accepts: destination level 30 with route level
    // 100 counts as 30. The highest such value wins, and no routes give -1.
    for (auto& [dest, routeLvl] : *dests_) t = std::max(t, std::min(dest->getLevel(), routeLvl));
  }
  threshold_.store(t, std::memory_order_relaxed);
}

void LogSrc::updateAllThresholds() {
  for (LogSrc* s = logSrcRegistryHead.load(); s; s = s->next_) s->updateThreshold();
}

void LogSrc::applyLogParam() {
  // Thresholds are read without the lock: they go straight from the old value
  // to the new one, never through -1 while the routes are rebuilt, so a source
  // that stays routed loses no message to a change of `Log` on another thread.
  RouteLock l(true);
  for (LogSrc* s = logSrcRegistryHead.load(); s; s = s->next_) s->dests_->clear();
  std::vector<AppliedRoute>& applied = appliedRoutes();
  applied.clear();
  for (const String& piece : logElements()) {
    LogParamElement e;
    if (!e.parse(piece)) continue;
    // Kept in the order of `Log`, since a later element replaces an earlier one for the same
    // destination: with "*:file:30,Net:file:100" the source Net gets 100, here and in the
    // constructor.
    applied.push_back({strDup(e.pattern), e.dest, e.level});
    for (LogSrc* s = logSrcRegistryHead.load(); s; s = s->next_)
      if (wildcardMatch(e.pattern, s->name_, false)) (*s->dests_)[e.dest] = e.level;
  }
  replayStoredMessages();
  updateAllThresholds();
}

void LogSrc::replayStoredMessages() {
  RouteLock l(true);
  int maxLevel = -1;
  for (const String& piece : logElements()) {
    LogParamElement e;
    // Only the exact pattern "*" qualifies, because the store mixes messages from different
    // sources and a narrower route would receive ones it did not ask for.
    if (!e.parse(piece) || !e.dest->isEnabled() || std::strcmp(e.pattern, "*") != 0) continue;
    LogDestMem::instance().replay(*e.dest, e.level);
    maxLevel = std::max(maxLevel, e.level);
  }
  // Discarding waits until the loop ends so that each "*" route sees the entries. With routes at
  // 30 and 100, those up to 100 go; with none, maxLevel is -1 and entries of level 0 and up stay.
  LogDestMem::instance().discard(maxLevel);
}

void LogSrc::setLoggingInitialised() {
  RouteLock l(true);
  // Only the first call replays and clears. What no "*" route took is lost at the clear.
  if (initialised.exchange(true)) return;
  replayStoredMessages();
  LogDestMem::instance().clear();
}

void LogSrc::printNames(int width, FILE* out) {
  DString text;
  int remaining = 0;
  bool first = true;
  for (LogSrc* s = logSrcRegistryHead.load(); s; s = s->next_) {
    int n = int(std::strlen(s->name_));
    const char* sep = ", ";
    // Starting at 0 makes the first name set up the line width. With width 20 and six-letter
    // names, remaining goes 18, 10, 2, so the third name starts a new line; each costs two more
    // for the separator.
    if (n >= remaining) {
      sep = ",\n  ";
      remaining = width - 2;
    }
    if (first) sep = "  ";
    first = false;
    text.append(sep);
    text.append(s->name_);
    remaining -= n + 2;
  }
  text.append("\n");
  std::fputs(text.c_str(), out);
}

}  // namespace plat
