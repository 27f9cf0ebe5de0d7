/*
 * Checks the syslog destination without writing to the system log: a sink collects what would have
 * been sent, and the tests compare priority, source and text. One destination object is shared by
 * the fixture's tests, so SetUp and TearDown reset its sink, enabled state and facility around
 * each of them. The parsing of facilities and the building of the ident are tested as plain
 * functions, without the fixture.
 */
#include "kqcore/base/os/LogDestSyslog.h"

#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <type_traits>
#include <vector>

#include "kqcore/base/os/User.h"

namespace os {
namespace {

struct Written {
  int priority;
  std::string src;
  std::string text;
};
// Global because a Sink is a plain function pointer and cannot carry captured state.
std::vector<Written> written;

void capture(int priority, const char* src, const char* text) {
  written.push_back({priority, src, text});
}

// The destination list keeps every destination for good: only a heap object
// that is never destroyed can be one.
static_assert(!std::is_destructible_v<LogDestSyslog>);

// Destinations stay registered for good, so there is one for all tests.
LogDestSyslog& dest() {
  static LogDestSyslog* d = new LogDestSyslog("os_tests", false);
  return *d;
}

class LogDestSyslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink is installed before the destination is enabled, and TearDown disables before
    // restoring the default, so no test message slips through to syslog().
    LogDestSyslog::setSink(capture);
    written.clear();
    dest().setEnabled(true);
  }
  void TearDown() override {
    dest().setEnabled(false);
    LogDestSyslog::setSink(nullptr);
    // Puts the facility back to its default even when a test stopped early at a failed assertion.
    syslogFacilityParam().unsetParam(10, true);
  }
};

TEST_F(LogDestSyslogTest, LevelsMapToPriorities) {
  struct Case {
    int level;
    int priority;
  } cases[] = {
      {-5, LOG_ERR},   {0, LOG_ERR},     {1, LOG_WARNING}, {5, LOG_WARNING},
      {6, LOG_NOTICE}, {10, LOG_NOTICE}, {11, LOG_INFO},   {30, LOG_INFO},
      {31, LOG_DEBUG}, {100, LOG_DEBUG}, {110, LOG_DEBUG},
  };
  for (const Case& c : cases) {
    written.clear();
    dest().write(c.level, "Src", "text");
    ASSERT_EQ(written.size(), 1u) << c.level;
    // The facility sits in the bits above the three severity bits, so or-ing joins them: level 5
    // gives LOG_WARNING (4) | LOG_USER (8) = 12.
    EXPECT_EQ(written[0].priority, c.priority | LOG_USER) << c.level;
    EXPECT_EQ(written[0].src, "Src");
    EXPECT_EQ(written[0].text, "text");
  }
}

TEST_F(LogDestSyslogTest, DisabledWritesNothing) {
  dest().setEnabled(false);
  EXPECT_FALSE(dest().isEnabled());
  dest().write(0, "Src", "dropped");
  EXPECT_TRUE(written.empty());
  // Disabling does not unregister the destination, and the lookup ignores case.
  EXPECT_EQ(plat::LogDest::find("SYSLOG"), &dest());
}

TEST_F(LogDestSyslogTest, FacilityFollowsTheParameter) {
  EXPECT_EQ(dest().getFacility(), LOG_USER);
  ASSERT_TRUE(syslogFacilityParam().setParam("LOCAL3", 10));
  // local3 is facility number 19, and 19 * 8 = 152; with LOG_NOTICE (5) the priority below becomes
  // 157.
  EXPECT_EQ(dest().getFacility(), 152);
  dest().write(10, "Src", "t");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].priority, 152 | LOG_NOTICE);
  syslogFacilityParam().unsetParam(10, true);
  EXPECT_EQ(dest().getFacility(), LOG_USER);
}

// Zero is both a valid code and the answer for bad text. "12" is refused as no multiple of 8,
// "1024" as above 1016, and "8x" for its trailing letter.
TEST(SyslogFacilityTest, NamesAndNumbers) {
  struct Case {
    const char* text;
    int code;
  } cases[] = {
      {"user", 8},     {"LOCAL3", 152}, {"local3", 152}, {"Daemon", 24},  {"authpriv", 80},
      {"local7", 184}, {"16", 16},      {"0", 0},        {"1016", 1016},  {"12", 0},
      {"1024", 0},     {"-8", 0},       {"8x", 0},       {"security", 0}, {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parseSyslogFacility(c.text), c.code) << c.text;
}

TEST(SyslogIdentTest, ApplicationPidAndAccount) {
  UserInfo u;
  std::string name = getUserNameOr(u, getuid(), "?");
  EXPECT_EQ(std::string(makeSyslogIdent("ktvqserver-x11", 4242, getuid()).c_str()),
            "ktvqserver-x11[4242," + name + "]");
  // Relies on uid 4000000 having no account on the machine running the test.
  EXPECT_STREQ(makeSyslogIdent("app", 1, 4000000).c_str(), "app[1,<euid-4000000>]");
}

}  // namespace
}  // namespace os
