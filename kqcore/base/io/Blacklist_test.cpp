/*
 * Runs sequences of attempts and endings against a settable clock and checks both the decisions
 * and the log lines, which show the length of each block. The fixture sets threshold 5 and timeout
 * 10 s before each test and removes both settings afterwards, because the parameters are shared by
 * all lists.
 */
#include "kqcore/base/io/Blacklist.h"

#include <gtest/gtest.h>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace {

plat::LogSrc testLog("BlacklistTest");

// File-level because the list takes its clock as a plain function pointer, which cannot carry
// state.
plat::Time now = 0;
plat::Time fakeNow() {
  return now;
}

constexpr plat::Time kSec = plat::kTimeUnitsPerSec;

class BlacklistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    now = 1000 * kSec;
    list.setClock(fakeNow);
    io::Blacklist::thresholdParam().setParam(5, plat::kPriorityPreference);
    io::Blacklist::timeoutParam().setParam(10, plat::kPriorityPreference);
  }
  void TearDown() override {
    io::Blacklist::thresholdParam().unsetParam(plat::kPriorityPreference, true);
    io::Blacklist::timeoutParam().unsetParam(plat::kPriorityPreference, true);
  }
  void fail(const char* host, int times) {
    for (int i = 0; i < times; i++) {
      // A failed ASSERT leaves only this helper, not the test that called it.
      ASSERT_FALSE(list.connectAttempt(host));
      list.authFailed(host);
    }
  }
  int logged(const char* text) {
    return iotest::CaptureDest::instance().count("BlacklistTest", text);
  }

  iotest::ScopedLog log{"BlacklistTest:iotest:110"};
  io::Blacklist list{testLog};
};

TEST_F(BlacklistTest, BlockDoubles) {
  const char* h = "192.0.2.1";
  fail(h, 4);
  EXPECT_FALSE(list.isBlacklisted(h));
  EXPECT_FALSE(list.connectAttempt(h));  // the fifth goes through and starts the block
  EXPECT_TRUE(list.isBlacklisted(h));
  EXPECT_EQ(logged("initialising blacklist timeout for 192.0.2.1 to 10s"), 1);
  list.authFailed(h);
  now += 9 * kSec;
  EXPECT_TRUE(list.connectAttempt(h));
  EXPECT_TRUE(list.connectAttempt(h));
  EXPECT_EQ(logged("rejecting blacklisted connection: 192.0.2.1"), 1);
  EXPECT_EQ(logged("192.0.2.1 still blacklisted: 1s remaining"), 1);
  now += 1 * kSec;
  EXPECT_FALSE(list.connectAttempt(h));  // the block has run out: one through, 20 s next
  EXPECT_EQ(logged("increasing blacklist timeout for 192.0.2.1 to 20s"), 1);
  EXPECT_EQ(logged("blacklist timeout expired for 192.0.2.1"), 1);
  list.authFailed(h);
  now += 19 * kSec;
  EXPECT_TRUE(list.connectAttempt(h));
  now += 1 * kSec;
  EXPECT_FALSE(list.connectAttempt(h));
  EXPECT_EQ(logged("increasing blacklist timeout for 192.0.2.1 to 40s"), 1);
}

TEST_F(BlacklistTest, ClosingOrSucceedingClears) {
  const char* h = "192.0.2.2";
  fail(h, 4);
  EXPECT_FALSE(list.connectAttempt(h));
  // Four marks and one open attempt made 5; the close brings the sum back to 4, below the
  // threshold.
  list.connectionClosed(h);  // the fifth ended without authenticating
  EXPECT_FALSE(list.isBlacklisted(h));

  const char* g = "192.0.2.3";
  fail(g, 4);
  EXPECT_FALSE(list.connectAttempt(g));
  // One attempt is still open, so the entry survives without marks; the close further down erases
  // it together with its grown timeout.
  list.authSucceeded(g);
  EXPECT_EQ(logged("cleared from blacklist: 192.0.2.3"), 1);
  EXPECT_FALSE(list.isBlacklisted(g));
  list.connectionClosed(g);  // forgotten: a new block starts at 10 s again
  fail(g, 4);
  EXPECT_FALSE(list.connectAttempt(g));
  EXPECT_EQ(logged("initialising blacklist timeout for 192.0.2.3 to 10s"), 2);
}

TEST_F(BlacklistTest, HostsShareEntries) {
  fail("127.0.0.1", 2);
  fail("127.9.9.9", 1);
  fail("[::1]", 1);
  // The failures above add up to four marks under one key, so this attempt is the fifth and starts
  // the block.
  EXPECT_FALSE(list.connectAttempt("127.0.0.5"));
  EXPECT_TRUE(list.isBlacklisted("[::1]"));
  list.connectionClosed("127.0.0.1");

  fail("[2001:db8:0:1::5]", 4);
  EXPECT_FALSE(list.connectAttempt("[2001:db8:0:1::6]"));
  EXPECT_TRUE(list.isBlacklisted("[2001:db8:0:1::5]"));
  // The fourth group lies within the first 64 bits, so this is another prefix and another entry.
  EXPECT_FALSE(list.isBlacklisted("[2001:db8:0:2::5]"));
  EXPECT_FALSE(list.isBlacklisted("192.0.2.4"));
}

TEST_F(BlacklistTest, ThresholdZeroDisables) {
  io::Blacklist::thresholdParam().setParam(0, plat::kPriorityPreference);
  // The marks climb to 20, but a zero threshold is tested before the sum.
  for (int i = 0; i < 20; i++) {
    EXPECT_FALSE(list.connectAttempt("192.0.2.5"));
    list.authFailed("192.0.2.5");
  }
  EXPECT_FALSE(list.isBlacklisted("192.0.2.5"));
}

// The doubling stops at 24 hours: without a cap the block would grow past a
// day after 14 blocks and the 64-bit time would overflow after some 60.
TEST_F(BlacklistTest, TimeoutIsCapped) {
  const char* h = "192.0.2.6";
  fail(h, 4);
  const plat::Time day = io::Blacklist::kMaxTimeout;
  ASSERT_FALSE(list.connectAttempt(h));  // the first block
  list.authFailed(h);
  for (int block = 1; block < 80; block++) {
    SCOPED_TRACE(block);
    // A day is at least as long as any block here, so one attempt passes on every turn. The
    // lengths go 20 s, 40 s and so on to 81920 s at turn 13; turns 14 to 79 log 86400 s, 66 times,
    // which meets the minimum of 60 below.
    now += day;
    ASSERT_FALSE(list.connectAttempt(h));  // the block ran out; the next starts
    list.authFailed(h);
  }
  // The last block began at the current time and lasts exactly a day, so one time unit earlier it
  // must still reject.
  now += day - 1;
  EXPECT_TRUE(list.connectAttempt(h));
  now += 1;
  EXPECT_FALSE(list.connectAttempt(h));
  EXPECT_GE(logged("increasing blacklist timeout for 192.0.2.6 to 86400s"), 60);
}

TEST_F(BlacklistTest, LargerConfiguredTimeoutKept) {
  // More than the cap of 86400 s, so the timeout is neither doubled nor cut down and the second
  // block is as long as the first.
  io::Blacklist::timeoutParam().setParam(200000, plat::kPriorityPreference);
  const char* h = "192.0.2.7";
  fail(h, 4);
  EXPECT_FALSE(list.connectAttempt(h));
  list.authFailed(h);
  now += 200000 * kSec;
  EXPECT_FALSE(list.connectAttempt(h));
  EXPECT_EQ(logged("increasing blacklist timeout for 192.0.2.7 to 200000s"), 1);
}

TEST(BlacklistDeathTest, EndWithoutAttempt) {
  io::Blacklist list(testLog);
  EXPECT_DEATH(list.connectionClosed("192.0.2.9"), "i != blm.end\\(\\)");
  // The death check above ran its statement in a child process, so the list is still empty here.
  // The first failure leaves an entry with one mark and no open attempt; the second finds that
  // entry and stops at the count instead of the lookup.
  EXPECT_DEATH(
      {
        list.connectAttempt("192.0.2.9");
        list.authFailed("192.0.2.9");
        list.authFailed("192.0.2.9");
      },
      "i->second.ready > 0");
}

}  // namespace
