/*
 * Tests the application shell by playing the agent over a socket pair. Messages written at the
 * agent's end reach the shell when the event loop runs, and the tests then check the stored uid,
 * the X authority path and the status events. A small feature with a counting module shows how
 * often the core announced a desktop user.
 */
#include "libs/smisc/ServerApp.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/libs/kqauth/TestSupport_test.h"
#include "libs/score/DesktopUser.h"
#include "libs/score/SFeature.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/SModule.h"
#include "libs/score/ServerMode.h"
#include "libs/score/StatusEventDb.h"

namespace smisc {
namespace {

// The count belongs to the fixture, so a test can read it without reaching the module the feature
// created.
struct UserModule : score::SModule {
  UserModule(score::SModuleMgr* core, int* count) : SModule(core), count(count) {}
  void desktopUserChanged(score::SModuleMgr*) override { ++*count; }
  int* count;
};

struct UserFeature : score::SFeature {
  UserFeature(score::SFeatureManager* mgr, int* count) : SFeature("User", mgr), count(count) {
    setEnabled(true);
  }
  score::SModule* createModule(score::SModuleMgr* core) override {
    return new UserModule(core, count);
  }
  int* count;
};

// The shell with a stand-in agent program that is never started, and the
// agent's end of the channel "Agent".
class ServerAppTest : public ::testing::Test {
 protected:
  // The mode must be set before the shell is made, because makeAgentMgr() chooses by it. Joining
  // the feature manager directly, instead of calling start(), creates the modules but leaves the
  // agent program unstarted.
  void build(score::ServerMode mode) {
    kqauth::test::useEnglishAndAllLetters();
    score::setServerMode(mode);
    score::resetDesktopUid();
    app = std::make_unique<ServerApp>(std::vector<plat::String>{plat::String("/bin/false")});
    app->core().joinFeatureManager();
    int fds[2];
    iotest::socketPair(fds);
    app->desktop().channel().ioAccept(new io::FdIo(fds[0], true, false));
    agent.ioAccept(new io::FdIo(fds[1], true, false));
  }
  // The shell goes first, while the loop and the feature manager still exist, and the loop then
  // gets a few rounds to finish. Mode and uid are global state and are reset for the next test.
  ~ServerAppTest() override {
    app.reset();
    for (int i = 0; i < 5; i++) mgr.processEvents(0);
    score::setServerMode(score::kModeUser);
    score::resetDesktopUid();
  }
  void settle() {
    for (int i = 0; i < 10; i++) mgr.processEvents(5);
  }
  void sendUid(int32_t uid, const char* xauth) {
    rdr::FramedOutStream& os = agent.writeMsg("desktopUidChanged");
    os.writeU32(0xABCD);  // high half, ignored
    // A negative id travels as its unsigned pattern: -5 is sent as 4294967291 and readMsg() casts
    // it back to -5.
    os.writeU32(uint32_t(uid));
    os.writeString8(xauth);
    os.endMsg(true);
    settle();
  }
  void sendCaptureBroken(uint8_t broken) {
    rdr::FramedOutStream& os = agent.writeMsg("captureBroken");
    os.writeU8(broken);
    os.endMsg(true);
    settle();
  }

  // Members are destroyed in reverse order, so the feature goes before the counter and the manager
  // it points to.
  io::FdSelectManager mgr{true};
  score::SFeatureManager featureMgr;
  int announced = 0;
  UserFeature feature{&featureMgr, &announced};
  io::MsgIpc agent{nullptr, "Agent"};
  std::unique_ptr<ServerApp> app;
};

TEST_F(ServerAppTest, TheAgentReportsTheDesktopUser) {
  build(score::kModeVirtual);
  struct Case {
    int32_t reported;
    const char* xauth;
    uint32_t stored;
    int announcements;
    const char* xauthority;
  };
  // The rows run in order against one shell, so the announcement counts add up. 499 is below the
  // minimum of 500 and becomes no user, which raises the count from 1 to 2; the final -1 leaves it
  // at 5 because -5 had already stored no user.
  const Case cases[] = {
      {1000, "/run/a", 1000, 1, "/run/a"},
      {1000, "/run/b", 1000, 1, "/run/b"},  // same user: only the path
      {499, "", score::kNoDesktopUid, 2, nullptr},
      {0, "/root/x", 0, 3, "/root/x"},
      {500, "", 500, 4, nullptr},
      {-5, "", score::kNoDesktopUid, 5, nullptr},  // no real account
      {-1, "", score::kNoDesktopUid, 5, nullptr},
  };
  for (const Case& c : cases) {
    sendUid(c.reported, c.xauth);
    EXPECT_EQ(score::getDesktopUid(), c.stored) << c.reported;
    EXPECT_EQ(announced, c.announcements) << c.reported;
    EXPECT_STREQ(app->getXAuthority(), c.xauthority) << c.reported;
  }
  EXPECT_FALSE(score::hasDesktopUid());
}

TEST_F(ServerAppTest, UserModeKeepsItsOwnDesktopUser) {
  build(score::kModeUser);
  // User mode drops the report after reading it, so neither uid nor path is stored.
  sendUid(1000, "/run/a");
  EXPECT_FALSE(score::isDesktopUidSet());
  EXPECT_EQ(announced, 0);
  EXPECT_EQ(app->getXAuthority(), nullptr);

  // Agent restarts announce the desktop user once.
  for (bool running : {true, false, true}) app->agentStateChanged(app->getAgentMgr(), running);
  EXPECT_EQ(announced, 1);
}

TEST_F(ServerAppTest, TheServiceFollowsTheAgent) {
  build(score::kModeUser);
  // Switching after build() keeps the user agent manager in the shell, while agentStateChanged()
  // reads the mode at each call and takes the service path.
  score::setServerMode(score::kModeService);
  score::setDesktopUid(1000);
  app->agentStateChanged(app->getAgentMgr(), false);
  EXPECT_FALSE(score::hasDesktopUid());
  app->agentStateChanged(app->getAgentMgr(), true);
  // Both the stop and the start are announced, unlike in user mode.
  EXPECT_EQ(announced, 2);
}

TEST_F(ServerAppTest, BrokenCaptureIsOneStatusEvent) {
  build(score::kModeVirtual);
  score::StatusEventDb* events = app->core().getStatusEventDb();
  sendCaptureBroken(1);
  // Repeating the report must not add a second event.
  sendCaptureBroken(1);
  EXPECT_EQ(events->root().children().size(), 1u);
  std::unique_ptr<score::StatusEvent> ev = events->getEvent("CaptureBroken");
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->severity, 1u);
  EXPECT_EQ(ev->recovery, 3u);
  EXPECT_STREQ(ev->resolver.c_str(), "expert/CaptureMethod");
  EXPECT_STREQ(ev->title.c_str(), "Polling for screen updates");
  sendCaptureBroken(0);
  EXPECT_EQ(events->getEvent("CaptureBroken"), nullptr);
}

}  // namespace
}  // namespace smisc
