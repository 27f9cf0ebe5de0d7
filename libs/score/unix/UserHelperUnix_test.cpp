/*
 * Checks how launch parameters are prepared, without starting a process. The first test needs root
 * and the second an ordinary user, so one of the two is skipped in every run. SessionVars plays
 * the desktop session and counts how often it is asked for variables. The desktop user and the
 * server mode are global state, which the fixture puts back after each test.
 */
#include "libs/score/unix/UserHelperUnix.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "libs/score/DesktopUser.h"
#include "libs/score/ServerMode.h"

namespace score {
namespace {

struct SessionVars : UserHelperUnix::Callback {
  void adjustLaunchParams(os::LaunchParams& p) override {
    calls++;
    p.env[plat::String("DISPLAY")] = plat::String(":7");
  }
  int calls = 0;
};

class UserHelperUnixTest : public ::testing::Test {
 protected:
  UserHelperUnixTest() {
    params.args.emplace_back("/bin/true");
    params.env[plat::String("LANG")] = plat::String("C");
  }
  ~UserHelperUnixTest() override {
    resetDesktopUid();
    setServerMode(kModeUser);
  }
  SessionVars vars;
  UserHelperUnix helper{&vars};
  os::LaunchParams params;
};

// Run as root, a helper for another desktop user becomes that user with only
// the session's environment and no inherited descriptors.
TEST_F(UserHelperUnixTest, RootLaunchesAsTheDesktopUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    ServerMode mode;
    uint32_t uid;  // kNoDesktopUid: none
    bool switched;
    unsigned setuid;
  };
  // Root switches when the desktop user is somebody else, as with 1000, or in service mode, where
  // uid 0 is used if there is no desktop user. Rows that do not switch expect the parameters'
  // untouched defaults.
  const Case cases[] = {
      {kModeVirtual, 1000, true, 1000},
      {kModeUser, 0, false, 0},
      {kModeUser, kNoDesktopUid, false, 0},
      {kModeService, kNoDesktopUid, true, 0},
  };
  for (const Case& c : cases) {
    setServerMode(c.mode);
    resetDesktopUid();
    if (c.uid != kNoDesktopUid) setDesktopUid(c.uid);
    int before = vars.calls;
    os::LaunchParams p = helper.prepare(params);
    EXPECT_EQ(p.clearEnv, c.switched) << c.mode << " " << c.uid;
    EXPECT_EQ(p.setuidUid, c.setuid);
    EXPECT_EQ(p.closeFrom, c.switched ? 3 : -1);
    // The session is asked exactly once per switched launch, and not at all otherwise.
    EXPECT_EQ(vars.calls - before, c.switched ? 1 : 0);
    if (c.switched) {
      EXPECT_STREQ(p.env[plat::String("PATH")].c_str(), std::getenv("PATH"));
      // The caller's own variables survive; clearEnv concerns what would be inherited.
      EXPECT_STREQ(p.env[plat::String("LANG")].c_str(), "C");
    }
  }
}

TEST_F(UserHelperUnixTest, WithoutRootOnlyTheOwnUser) {
  if (geteuid() == 0) GTEST_SKIP() << "needs an unprivileged user";
  os::LaunchParams p = helper.prepare(params);  // no desktop user yet
  EXPECT_FALSE(p.clearEnv);
  setDesktopUid(geteuid());
  // The own user needs no switch, so the field keeps its default 0, which does not mean root here.
  EXPECT_EQ(helper.prepare(params).setuidUid, 0u);
  // Any uid but the own one will do; it need not exist, as nothing is launched.
  setDesktopUid(geteuid() + 1);
  EXPECT_THROW(helper.prepare(params), plat::AssertionFail);
}

TEST_F(UserHelperUnixTest, EnvironmentOnlyInServiceMode) {
  EXPECT_TRUE(helper.getEnvironment().empty());
  setServerMode(kModeService);
  plat::StringMap env = helper.getEnvironment();
  EXPECT_STREQ(env[plat::String("DISPLAY")].c_str(), ":7");
}

}  // namespace
}  // namespace score
