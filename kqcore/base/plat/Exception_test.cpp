/*
 * Checks the exact texts and type words of the exception family, the cutting of long texts, and
 * the assertion macros in their throwing, warning and fatal forms. Plain functions serve as hooks:
 * some record or print markers, others throw or fail again. Fatal assertions run as death tests in
 * a child process, where the order of the markers on stderr shows which reporting steps ran. Hooks
 * set in this process are reset by the test that set them.
 */
#include "kqcore/base/plat/Exception.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/FatalHooks.h"
#include "kqcore/base/plat/String.h"

namespace plat {
namespace {

TEST(ExceptionTest, TextIsCutOnUtf8Boundary) {
  std::string ascii(300, 'a');
  EXPECT_EQ(std::string(Exception(ascii.c_str()).str()), ascii.substr(0, 255));
  // The two-byte character would end at byte 256, one past the limit of 255, so it is dropped
  // whole and 254 bytes remain.
  std::string mixed = std::string(254, 'b') + "\xC3\xA9";
  EXPECT_EQ(std::string(Exception(mixed.c_str()).str()), mixed.substr(0, 254));
  // Here 253 + 2 is exactly 255, so nothing is cut.
  std::string exact = std::string(253, 'c') + "\xC3\xA9";
  EXPECT_EQ(std::string(Exception(exact.c_str()).str()), exact);

  // Formatted text follows the same rule: 250 + 3 fits, but the second three-byte character would
  // reach 256 and is left out.
  ExceptionFmt fmt("%s%s", std::string(250, 'd').c_str(), "\xE2\x82\xAC\xE2\x82\xAC");
  EXPECT_EQ(std::string(fmt.str()), std::string(250, 'd') + "\xE2\x82\xAC");

  Exception e(nullptr);
  EXPECT_STREQ(e.str(), "");
  // The type holds 63 bytes; 62 + 2 is one too many, so the last character goes.
  e.setType((std::string(62, 't') + "\xC3\xA9").c_str());
  EXPECT_EQ(std::string(e.type()), std::string(62, 't'));
}

TEST(ExceptionTest, BuildingInSteps) {
  Exception e(0, "open %s", "x");
  // Each append returns the exception itself, which allows chaining. appendDetailf supplies the ":
  // ".
  e.appendf(" failed").appendDetailf("code %d", 3);
  EXPECT_STREQ(e.str(), "open x failed: code 3");
  EXPECT_STREQ(e.type(), "");
  char shown[Exception::kDisplaySize];
  e.display(shown, sizeof(shown));
  EXPECT_STREQ(shown, "open x failed: code 3");
  e.setType("Kind");
  e.display(shown, sizeof(shown));
  EXPECT_STREQ(shown, "[Kind] open x failed: code 3");
}

TEST(ExceptionTest, SystemExceptionTable) {
  // Covers a normal error, error zero, an empty and a null message, which get no separator, and a
  // number the system does not know.
  struct Case {
    const char* message;
    int err;
    const char* text;
    const char* type;
  } cases[] = {
      {"select", 4, "select: Interrupted system call (4)", "System-4"},
      {"x", 0, "x: Success (0)", "System-0"},
      {"", 2, "No such file or directory (2)", "System-2"},
      {nullptr, 0, "Success (0)", "System-0"},
      {"odd", 99999, "odd: Unknown error (99999)", "System-99999"},
  };
  for (const Case& c : cases) {
    SystemException e(c.message, c.err);
    EXPECT_STREQ(e.str(), c.text);
    EXPECT_STREQ(e.type(), c.type);
    EXPECT_EQ(e.getErrno(), c.err);
  }
  SystemExceptionFmt f("fileOpenFd(%s)", 2, "/x");
  EXPECT_STREQ(f.str(), "fileOpenFd(/x): No such file or directory (2)");
  EXPECT_STREQ(f.type(), "System-2");
  // The errno suffix survives only while it fits; the text stays bounded.
  std::string longMsg(250, 'm');
  // The message and ": " take 252 bytes, which leaves 3 for the error text, so the closing "(4)"
  // is lost.
  SystemException cut(longMsg.c_str(), 4);
  EXPECT_EQ(std::string(cut.str()).substr(0, 250), longMsg);
  EXPECT_LE(std::string(cut.str()).size(), 255u);
}

TEST(ExceptionTest, ErrnoIsReadBeforeOrAfterFormatting) {
  errno = EBADF;
  // Formatting an empty string leaves errno alone, so EBADF (9) is still there when it is read.
  StdlibException s("fmt%s", "");
  EXPECT_STREQ(s.type(), "System-9");

  EXPECT_NO_THROW(checkSysCall(0, "never"));
  // Positive results, such as byte counts or descriptors, are successes too.
  EXPECT_NO_THROW(checkSysCall(17, "never"));
  errno = EBADF;
  try {
    checkSysCall(-1, "close(%d)", 7);
    ADD_FAILURE() << "no exception";
  } catch (const SystemException& e) {
    EXPECT_STREQ(e.str(), "close(7): Bad file descriptor (9)");
    EXPECT_STREQ(e.type(), "System-9");
  }
}

TEST(ExceptionTest, OtherMembers) {
  ProtocolError p("bad length");
  EXPECT_STREQ(p.str(), "Protocol error: bad length");
  EXPECT_STREQ(p.type(), "ProtocolError");
  ProtocolError q("%d bytes", 5);
  EXPECT_STREQ(q.str(), "Protocol error: 5 bytes");
  TimedOut t;
  EXPECT_STREQ(t.str(), "Timed out");
  EXPECT_STREQ(t.type(), "TimedOut");
  AssertionFail a("findLen", "kqcore/base/plat/DString", 109);
  EXPECT_STREQ(a.str(), "Assertion 'findLen' failed at kqcore/base/plat/DString:109");
  EXPECT_STREQ(a.type(), "AssertionFail");
  EXPECT_EQ(a.line(), 109);
  // A handler for the base catches every member by reference.
  try {
    throw ProtocolError("x");
  } catch (const Exception& e) {
    EXPECT_STREQ(e.type(), "ProtocolError");
  }
}

TEST(AssertTest, SourcePathIsRelativeWithoutExtension) {
  // constexpr makes the path be computed at compile time, so this also proves that the function
  // can run there.
  static constexpr auto p1 = detail::makeSrcPath("/work/main/kqcore/base/plat/DString.cpp");
  EXPECT_STREQ(p1.s, "kqcore/base/plat/DString");
  // "kqcore/" occurs twice and the last one starts the result.
  static constexpr auto p2 = detail::makeSrcPath("/a/kqcore/x/kqcore/base/io/Fd.h");
  EXPECT_STREQ(p2.s, "kqcore/base/io/Fd");
  // Without "kqcore/" this path shrinks to its file name, and just the last extension is removed.
  static constexpr auto p3 = detail::makeSrcPath("/elsewhere/file.v2.cpp");
  EXPECT_STREQ(p3.s, "file.v2");
  // Here the directory stays, although the path has no "kqcore/" either.
  static constexpr auto p4 = detail::makeSrcPath("bench/x_bench.cpp");
  EXPECT_STREQ(p4.s, "bench/x_bench");
}

TEST(AssertTest, ThrownForm) {
  int line = 0;
  try {
    // The assertion must stay on the very next line, because the expected text contains this line
    // number.
    line = __LINE__ + 1;
    PLAT_ASSERT_THROW(1 + 1 == 3);
    ADD_FAILURE() << "no exception";
  } catch (const AssertionFail& e) {
    EXPECT_EQ(
        std::string(e.str()),
        "Assertion '1 + 1 == 3' failed at kqcore/base/plat/Exception_test:" + std::to_string(line));
    EXPECT_STREQ(e.expr(), "1 + 1 == 3");
  }
  EXPECT_NO_THROW(PLAT_ASSERT_THROW(true));
}

// Global because the log hook is a plain function pointer and cannot carry state of its own.
std::vector<std::string> logged;

void recordLog(const char* text) {
  logged.push_back(text);
}

TEST(AssertTest, WarningFormLogsAndContinues) {
  setAssertionLogHook(recordLog);
  logged.clear();
  int x = 4;
  PLAT_ASSERT_WARN(x != 4);
  PLAT_ASSERT_WARN(x == 4);
  // Reset before the checks, so that a failing ASSERT cannot leave the hook installed for later
  // tests.
  setAssertionLogHook(nullptr);
  ASSERT_EQ(logged.size(), 1u);
  // rfind with position 0 tests for a prefix; the line number after it is left open.
  EXPECT_EQ(
      logged[0].rfind("Warning: Assertion 'x != 4' failed at kqcore/base/plat/Exception_test:", 0),
      0u);
  testing::internal::CaptureStderr();
  // With no hook installed the warning goes to stderr instead.
  PLAT_ASSERT_WARN(x != 4);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Warning: Assertion 'x != 4'"),
            std::string::npos);
}

void stderrLog(const char* text) {
  std::fprintf(stderr, "LOG<%s>\n", text);
}
void twoFrames(std::vector<String>& lines) {
  lines.push_back(String(" 1 frameOne"));
  lines.push_back(String(" 2 frameTwo"));
}
void flushMark() {
  std::fprintf(stderr, "FLUSHED\n");
}
void throwingLog(const char*) {
  throw Exception("log failed");
}
// Fails a second assertion from inside the report of the first, while the fatal flag is already
// set.
void reenteringLog(const char*) {
  std::fprintf(stderr, "REENTER\n");
  PLAT_ASSERT(!"second failure");
}

TEST(AssertDeathTest, FatalPrintsAndAborts) {
  // The threadsafe style runs the test binary again for each death test, so the flag that fatal
  // sets for good starts out clear in each child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int x = 1;
  EXPECT_EXIT(PLAT_ASSERT(x == 2), testing::KilledBySignal(SIGABRT),
              "^Assertion 'x == 2' failed at kqcore/base/plat/Exception_test:[0-9]+\n");
  // "<null>" is literal text; the macro's argument fills the %s, and the message follows the
  // location after ": ".
  EXPECT_EXIT(
      PLAT_ASSERT_MSG(x == 2, "Default value <null> for %s not allowed", "Log"),
      testing::KilledBySignal(SIGABRT),
      "Assertion 'x == 2' failed at [^:]+:[0-9]+: Default value <null> for Log not allowed");
}

TEST(AssertDeathTest, FatalUsesHooksInOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The hooks are installed inside the statement under test, hence in the child process, and the
  // parent's hooks stay as they were.
  auto withHooks = [](AssertionLogFn log) {
    setAssertionLogHook(log);
    setStackTraceHook(twoFrames);
    setIpcLogFlushHook(flushMark);
    PLAT_ASSERT(false);
  };
  // The expected order is the plain text on stderr, the logged text, the two trace lines and then
  // the flush.
  EXPECT_EXIT(withHooks(stderrLog), testing::KilledBySignal(SIGABRT),
              "Assertion 'false' failed at [^\n]+\nLOG<Assertion 'false' failed at [^\n]+>\n"
              "LOG<stacktrace:  1 frameOne>\nLOG<stacktrace:  2 frameTwo>\nFLUSHED\n");
  // An exception from a hook is swallowed and the remaining steps skipped.
  EXPECT_EXIT(withHooks(throwingLog), testing::KilledBySignal(SIGABRT),
              "^Assertion 'false' failed at [^\n]+\n$");
  // A failure while reporting aborts at once, printing nothing more.
  EXPECT_EXIT(withHooks(reenteringLog), testing::KilledBySignal(SIGABRT),
              "^Assertion 'false' failed at [^\n]+\nREENTER\n$");
}

}  // namespace
}  // namespace plat
