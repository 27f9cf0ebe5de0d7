/*
 * Exercises how LogSrc parses `Log`, picks routes, escapes text and keeps early messages, using a
 * destination that records lines in memory. Tests set `Log` through setLog, write through sources
 * built at static initialisation and compare what SrcCapture collected. That capture is one object
 * shared by the tests, so the fixture empties it before each test and withdraws the `Log` value
 * afterwards. Scenarios that need a fresh logging state run in child processes, where a nonzero
 * exit code tells which step of the scenario function failed.
 */
#include "kqcore/base/plat/LogSrc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/FatalHooks.h"
#include "kqcore/base/plat/LogDest.h"
#include "kqcore/base/plat/LogDestFile.h"
#include "kqcore/base/plat/LogDestMem.h"
#include "kqcore/base/plat/Mutex.h"
#include "kqcore/base/plat/Thread.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace plat {
namespace {

struct Line {
  int level;
  std::string src;
  std::string text;
  bool operator==(const Line&) const = default;
};

// Messages may arrive from several threads at once, so write appends under the mutex. Tests read
// `lines` directly, which needs either that mutex or no other thread logging.
class SrcCapture : public LogDest {
 public:
  explicit SrcCapture(const char* name = "srccap") : LogDest(name) {}
  void write(int level, const char* src, const char* text) override {
    Lock l(mutex_);
    lines.push_back({level, src, text});
  }
  bool isEnabled() override { return enabled; }
  std::vector<Line> lines;
  bool enabled = true;
  Mutex mutex_;
};

// The object is never deleted, so routes that point to it stay valid while static destructors run.
SrcCapture& cap() {
  static SrcCapture* c = new SrcCapture;
  return *c;
}
// Forces the destination into existence before main, so that `srccap` can be named as a target
// from the start.
[[maybe_unused]] SrcCapture& capAtStart = cap();

// The names share a prefix so that `LogTest*` matches all three, while `logtestpre*` matches only
// the last.
LogSrc alpha("LogTestAlpha");
LogSrc beta("LogTestBeta");
LogSrc prefixed("LogTestPrefixOne");

void setLog(const char* value) {
  if (value)
    LogSrc::logParam().setParam(value, 10);
  else
    LogSrc::logParam().unsetParam(10, true);
}

class LogSrcTest : public ::testing::Test {
 protected:
  void SetUp() override { cap().lines.clear(); }
  void TearDown() override { setLog(nullptr); }
  // Filtering by source keeps lines of other sources, which a "*" route also delivers, out of a
  // comparison.
  std::vector<Line> from(const char* src) {
    std::vector<Line> out;
    for (auto& l : cap().lines)
      if (l.src == src) out.push_back(l);
    return out;
  }
};

TEST_F(LogSrcTest, BadElementsAreReportedAndSkipped) {
  // The level must be present, non-negative, in range and free of trailing characters. An empty
  // target or an empty element is refused without a report.
  struct Case {
    const char* element;
    const char* message;  // null: ignored silently
  };
  const Case cases[] = {
      {"LogTestAlpha:srccap", "Failed to parse log param element: 'LogTestAlpha:srccap'\n"},
      {"a:srccap:", "Failed to parse log param element: 'a:srccap:'\n"},
      {"a:srccap:-1", "Failed to parse log param element: 'a:srccap:-1'\n"},
      {"a:srccap:5x", "Failed to parse log param element: 'a:srccap:5x'\n"},
      {"a:srccap:99999999999", "Failed to parse log param element: 'a:srccap:99999999999'\n"},
      {"a:nosuchdest:10", "No LogDest found: 'nosuchdest'\n"},
      {"a::10", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    LogParamElement e;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(e.parse(c.element));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message ? c.message : "");
  }
  // Both the routing and the replay pass parse: each report appears twice, and
  // the good element still applies.
  ::testing::internal::CaptureStderr();
  // The blank before 7 is accepted, whereas the trailing x of `5x` above is not.
  setLog("LogTestAlpha:srccap,LogTestAlpha:srccap: 7");
  std::string err = ::testing::internal::GetCapturedStderr();
  const std::string msg = "Failed to parse log param element: 'LogTestAlpha:srccap'\n";
  EXPECT_EQ(err, msg + msg);
  EXPECT_EQ(alpha.routeLevel(&cap()), 7);
}

TEST_F(LogSrcTest, GoodElementParts) {
  LogParamElement e;
  // A plus sign is allowed before the level. The pattern and target keep their spelling, yet
  // SRCCAP still finds `srccap`, so the destination lookup ignores case.
  ASSERT_TRUE(e.parse("Log*:SRCCAP:+30"));
  EXPECT_STREQ(e.pattern, "Log*");
  EXPECT_STREQ(e.target, "SRCCAP");
  EXPECT_EQ(e.level, 30);
  EXPECT_EQ(e.dest, &cap());
}

TEST_F(LogSrcTest, LaterElementWinsPerSourceAndDestination) {
  // Both elements match LogTestPrefixOne and the second sets 100; LogTestAlpha matches only the
  // first and stays at 30.
  setLog("*:srccap:30,logtestpre*:srccap:100");
  EXPECT_EQ(prefixed.routeLevel(&cap()), 100);
  EXPECT_EQ(alpha.routeLevel(&cap()), 30);
  EXPECT_EQ(prefixed.getThreshold(), 100);
  // With the order reversed the general "*" comes last and lowers the route to 30: position
  // decides, not how specific a pattern is.
  setLog("logtestpre*:srccap:100,*:srccap:30");
  EXPECT_EQ(prefixed.routeLevel(&cap()), 30);
  // Routes are rebuilt rather than merged, so LogTestAlpha loses the one it had and its threshold
  // falls to -1.
  setLog("LogTestBeta:srccap:10");
  EXPECT_EQ(alpha.routeLevel(&cap()), -1);
  EXPECT_EQ(alpha.getThreshold(), -1);
  EXPECT_EQ(beta.getThreshold(), 10);
}

TEST_F(LogSrcTest, SourceMadeAfterLogIsAppliedIsRouted) {
  setLog("LogTestLate*:srccap:30");
  // Construction happens here, after `Log` was set, so the constructor itself has to pick up the
  // routes. The object is static because the registry keeps a source even after its destructor
  // ran.
  static LogSrc late("LogTestLateOne");
  EXPECT_EQ(late.routeLevel(&cap()), 30);
  EXPECT_EQ(late.getThreshold(), 30);
  late.info("routed");
  EXPECT_EQ(from("LogTestLateOne"), (std::vector<Line>{{30, "LogTestLateOne", "routed"}}));
}

TEST_F(LogSrcTest, LevelsRouteAndTextIsEscaped) {
  setLog("LogTestAlpha:srccap:30");
  alpha.info("at %d", 30);
  // Level 31 is just above the limit of 30, so this line must be absent below.
  alpha.log(31, "too detailed");
  alpha.error("a~b\nc");
  alpha.status("bad \xff byte");
  alpha.writeLines(10, "one\n\ntwo\n");
  std::vector<Line> got = from("LogTestAlpha");
  // A tilde is doubled, a newline (0x0A) becomes `~^J`, and byte 0xFF becomes `~M^?`, that is 0x7F
  // with the high bit marked. The blank line given to writeLines yields no message.
  std::vector<Line> want = {{30, "LogTestAlpha", "at 30"},
                            {0, "LogTestAlpha", "a~~b~^Jc"},
                            {10, "LogTestAlpha", "bad ~M^? byte"},
                            {10, "LogTestAlpha", "one"},
                            {10, "LogTestAlpha", "two"}};
  EXPECT_EQ(got, want);

  // A text of 5000 characters arrives cut to 4095.
  std::string longText(5000, 'x');
  alpha.error("%s", longText.c_str());
  EXPECT_EQ(cap().lines.back().text.size(), 4095u);
}

TEST_F(LogSrcTest, DisabledDestinationIsSkipped) {
  setLog("LogTestAlpha:srccap:30");
  // The route stays in place; only isEnabled keeps the message away. The flag must be set back
  // because later tests use the same capture.
  cap().enabled = false;
  alpha.error("nobody");
  cap().enabled = true;
  EXPECT_TRUE(from("LogTestAlpha").empty());
}

TEST_F(LogSrcTest, StoreKeepsFiveHundredAndAMarker) {
  LogDestMem& store = LogDestMem::instance();
  store.clear();
  // Even numbers get level 10 and odd ones level 100. The first 500 are kept, 250 of each level,
  // and one marker stands for the rest, giving 501 entries.
  for (int i = 0; i < 600; i++) store.write(i % 2 ? 100 : 10, "S", std::to_string(i).c_str());
  ASSERT_EQ(store.size(), 501);
  LogDestMem::Entry last = store.entries().back();
  EXPECT_EQ(last.level, 0);
  EXPECT_STREQ(last.srcName, "LogDestMem");
  EXPECT_STREQ(last.text, "Too many messages, discarding further ones");

  store.replay(cap(), 30);
  // Limit 30 lets through the 250 entries of level 10 and the marker of level 0, framed by a start
  // and a finish line: 253 in all.
  ASSERT_EQ(cap().lines.size(), 250u + 1 + 2);
  EXPECT_EQ(cap().lines.front(), (Line{30, "LogDestMem", "Start replaying stored messages"}));
  EXPECT_EQ(cap().lines[1], (Line{10, "S", "0"}));
  EXPECT_EQ(cap().lines[2], (Line{10, "S", "2"}));
  EXPECT_EQ(cap().lines[cap().lines.size() - 2].text, "Too many messages, discarding further ones");
  EXPECT_EQ(cap().lines.back(), (Line{30, "LogDestMem", "Finished replaying stored messages"}));

  // Drops what a limit of 30 covers, the marker included, and leaves the 250 entries of level 100.
  // A replay with nothing to deliver writes no frame lines either.
  store.discard(30);
  EXPECT_EQ(store.size(), 250);
  cap().lines.clear();
  store.replay(cap(), 30);
  EXPECT_TRUE(cap().lines.empty());
  store.clear();
}

TEST_F(LogSrcTest, PrintNamesListsEverySource) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  LogSrc::printNames(40, f);
  // The stream must be closed before `buf` and `len` are read, as closing brings them up to date;
  // the buffer is then the caller's to free.
  fclose(f);
  std::string out(buf, len);
  free(buf);
  EXPECT_EQ(out.substr(0, 2), "  ");
  EXPECT_EQ(out.back(), '\n');
  EXPECT_NE(out.find("LogTestAlpha"), std::string::npos);
  // A comma followed by a newline and two blanks shows that the list was wrapped and the next line
  // indented.
  EXPECT_NE(out.find(",\n  "), std::string::npos);
  EXPECT_NE(out.find("ConfigParameter"), std::string::npos);
}

// The scenarios below need a process in which logging is not initialised yet
// (or must be initialised), so each runs in a fresh child process.
class LogSrcDeathTest : public LogSrcTest {
 protected:
  void SetUp() override {
    LogSrcTest::SetUp();
    // This style runs the test binary again for the child, instead of only forking, so nothing
    // that earlier tests did to the logging state is inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

// Stored messages other than the "set Log" lines of the scenario itself.
int stored() {
  int n = 0;
  for (auto& e : LogDestMem::instance().entries())
    if (strcmp(e.srcName, "ConfigParameter") != 0) n++;
  return n;
}

// Follows three messages from the store to the capture. Each check returns its own number, so the
// exit code tells which step broke.
int earlyMessagesScenario() {
  LogDestMem::instance().clear();
  alpha.status("early status");
  alpha.debug("early debug");
  beta.info("early info");
  if (stored() != 3) return 2;
  // A pattern other than "*" routes but never replays.
  setLog("LogTestBeta:srccap:30");
  if (!cap().lines.empty() || stored() != 3) return 3;
  // The "*" route triggers the replay: levels 10 and 30 pass the limit of 30, level 100 does not.
  setLog("*:srccap:30");
  std::vector<Line> want = {{30, "LogDestMem", "Start replaying stored messages"},
                            {10, "LogTestAlpha", "early status"},
                            {30, "LogTestBeta", "early info"},
                            {30, "LogDestMem", "Finished replaying stored messages"}};
  if (cap().lines != want) return 4;
  if (stored() != 1) return 5;  // the debug message waits
  // The waiting debug message still fails the limit, so the last replay adds no lines and the
  // store is then emptied, losing that message.
  LogSrc::setLoggingInitialised();
  if (LogDestMem::instance().size() != 0 || cap().lines.size() != 4) return 6;
  alpha.debug("late debug");  // above the threshold: dropped before formatting
  setLog("LogTestBeta:srccap:30");
  alpha.error("no route");  // silent once initialised
  if (cap().lines.size() != 4 || LogDestMem::instance().size() != 0) return 7;
  return 0;
}

TEST_F(LogSrcDeathTest, EarlyMessagesAreStoredAndReplayed) {
  EXPECT_EXIT(std::exit(earlyMessagesScenario()), ::testing::ExitedWithCode(0), "");
}

TEST_F(LogSrcDeathTest, AssertionFailuresAreLoggedOnAssertion) {
  // The pattern asks for the program name, process id and source name, which proves that the text
  // went through the log route. It stops before the line number, so moving the code does not
  // matter.
  EXPECT_DEATH(
      {
        initStderrLogDest("logtest");
        setLog("Assertion:stderr:0");
        PLAT_ASSERT(1 == 2);
      },
      "logtest\\[[0-9]+\\]: Assertion: Assertion '1 == 2' failed at kqcore/base/plat/LogSrc_test");
}

int threadLinesScenario() {
  // Both hooks must already be in place before the scenario sets anything up.
  if (!threadLogHook() || !assertionLogHook()) return 2;
  setLog("Threading:srccap:100");
  { Thread t("hookedThread", nullptr); }
  if (cap().lines.empty()) return 3;
  const Line& first = cap().lines.front();
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  if (first.src != "Threading" || first.level != 100 ||
      first.text.rfind("created   hookedThread ", 0) != 0)
    return 4;
  return 0;
}

TEST_F(LogSrcDeathTest, ThreadLifecycleLinesUseThreading) {
  EXPECT_EXIT(std::exit(threadLinesScenario()), ::testing::ExitedWithCode(0), "");
}

// Threads keep logging while another thread changes `Log` over and over: no
// message of a source that stays routed is lost, and each thread's messages
// arrive in order.
int routeChangeScenario() {
  [[maybe_unused]] static SrcCapture* other = new SrcCapture("srccap2");
  setLog("LogTestAlpha:srccap:30");
  // Initialising before the threads start keeps stored messages from being replayed into the
  // capture during the run.
  LogSrc::setLoggingInitialised();
  cap().lines.clear();
  constexpr int kWriters = 4;
  constexpr int kMessages = 3000;
  // Every value keeps LogTestAlpha on srccap and changes the other routes.
  const char* values[] = {
      "LogTestAlpha:srccap:30,*:srccap2:10",
      "*:srccap2:100,LogTestAlpha:srccap:10",
      "LogTest*:srccap:20,LogTestBeta:srccap2:0",
      "LogTestAlpha:srccap:30",
  };
  std::atomic<int> running{kWriters};
  std::thread changer([&] {
    // Keeps changing `Log` while writers run, but at least 50 times if they finish early and at
    // most 100000 times.
    for (int i = 0; i < 100000 && (running.load() > 0 || i < 50); i++) setLog(values[i % 4]);
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([w, &running] {
      for (int i = 0; i < kMessages; i++) {
        // Status has level 10, and the four values limit this source to 30, 10, 20 and 30 on
        // `srccap`, so the message passes under each of them.
        alpha.status("w%d %d", w, i);
        beta.info("noise %d", i);
      }
      running--;
    });
  }
  for (auto& t : writers) t.join();
  changer.join();

  // Holds the number expected next from each writer. Writers may interleave, but a gap or swap
  // within one writer's numbers is a failure.
  std::vector<int> next(kWriters, 0);
  Lock l(cap().mutex_);
  for (const Line& line : cap().lines) {
    if (line.src != "LogTestAlpha") continue;
    int w = -1, i = -1;
    if (sscanf(line.text.c_str(), "w%d %d", &w, &i) != 2 || w < 0 || w >= kWriters) return 2;
    if (i != next[w]) return 3;  // lost or out of order
    next[w]++;
  }
  // Messages lost at the end leave no gap, so the totals are checked too.
  for (int n : next)
    if (n != kMessages) return 4;
  return 0;
}

TEST_F(LogSrcDeathTest, LogChangesWhileThreadsLog) {
  EXPECT_EXIT(std::exit(routeChangeScenario()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace plat
