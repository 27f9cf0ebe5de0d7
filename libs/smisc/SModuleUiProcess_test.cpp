#include "libs/smisc/SModuleUiProcess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/loc/LocaleSetter.h"
#include "libs/score/DesktopUser.h"
#include "libs/score/MissingHelperNotice_test.h"
#include "libs/score/TestCore_test.h"

namespace smisc {
namespace {

struct UiCore : score::TestCore {
  void uiConnected(bool connected) override { uiStates.push_back(connected); }
  std::vector<bool> uiStates;
};

class UiProcessTest : public ::testing::Test {
 protected:
  UiProcessTest() { core.uiIpc = &ui; }
  ~UiProcessTest() override { score::resetDesktopUid(); }

  // Runs the loop until the core has quit or the time is up.
  void runUntilQuit(int seconds) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
         core.quits == 0 && std::chrono::steady_clock::now() < end;)
      mgr.processEvents(100);
  }

  io::FdSelectManager mgr;
  io::MsgIpc ui{nullptr, "Ui"};
  UiCore core;
};

TEST_F(UiProcessTest, UserChangeRestartsSoonAndTellsTheCoreTheUiIsGone) {
  SModuleUiProcess module(&core);
  EXPECT_FALSE(module.isRestartPending());
  module.desktopUserChanged(&core);
  EXPECT_TRUE(module.isRestartPending());
  EXPECT_EQ(module.restartDelay(), SModuleUiProcess::kUserChangeDelayMs);
  EXPECT_EQ(core.uiStates, std::vector<bool>{false});
}

TEST_F(UiProcessTest, WithoutADesktopUserNothingStarts) {
  SModuleUiProcess module(&core);
  module.desktopUserChanged(&core);
  runUntilQuit(2);
  EXPECT_EQ(core.quits, 0);
  EXPECT_FALSE(module.isRestartPending());
}

// This test program has no ktvqserverui beside it: the server goes on
// without its user interface, told once in the log and by a status event.
TEST_F(UiProcessTest, MissingProgramTurnsOffTheUserInterfaceAlone) {
  iotest::ScopedLog log{"*:iotest:100"};
  loc::LocaleSetter english{"en_US"};
  score::StatusEventDb events(&ui, false);
  core.eventDb = &events;
  score::setDesktopUid(uint32_t(getuid()));
  SModuleUiProcess module(&core);
  for (int i = 0; i < 2; i++) {
    module.desktopUserChanged(&core);
    ASSERT_TRUE(iotest::runUntil(mgr, [&] { return !module.isRestartPending(); }));
  }
  EXPECT_EQ(core.quits, 0);
  EXPECT_EQ(score::test::missingHelperNotice(events, "ktvqserverui", "the user interface"), "");
}

// A launch that fails waits 5000 ms; a user interface that started and
// then went away is started again after 2000 ms.
TEST_F(UiProcessTest, RestartDelaysFollowWhatHappened) {
  SModuleUiProcess module(&core);
  module.launchCallback()->launchFailed(nullptr, plat::Exception("cannot start"));
  EXPECT_TRUE(module.isRestartPending());
  EXPECT_EQ(module.restartDelay(), SModuleUiProcess::kFailDelayMs);
  EXPECT_EQ(SModuleUiProcess::kFailDelayMs, 5000);

  int fds[2];
  iotest::socketPair(fds);
  os::LaunchIoPtr io(new io::FdIo(fds[0], true, false));
  module.launchCallback()->launched(nullptr, io);
  EXPECT_TRUE(ui.isConnected());
  ::close(fds[1]);
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       ui.isConnected() && std::chrono::steady_clock::now() < end;)
    mgr.processEvents(50);
  EXPECT_FALSE(ui.isConnected());
  EXPECT_TRUE(module.isRestartPending());
  EXPECT_EQ(module.restartDelay(), SModuleUiProcess::kGoneDelayMs);
  EXPECT_EQ(SModuleUiProcess::kGoneDelayMs, 2000);
  EXPECT_EQ(SModuleUiProcess::kUserChangeDelayMs, 500);
}

// The module's destructor must not reach a channel that went first.
TEST_F(UiProcessTest, ChannelDestroyedFirstIsNotTouchedAgain) {
  auto channel = std::make_unique<io::MsgIpc>(nullptr, "Ui");
  core.uiIpc = channel.get();
  auto module = std::make_unique<SModuleUiProcess>(&core);
  channel.reset();
  module.reset();
}

TEST(UiServerName, IsTheExecutableNameWithoutDirectory) {
  plat::String name = SModuleUiProcess::serverName();
  EXPECT_EQ(std::string(name.c_str()), "smisc_tests");
}

}  // namespace
}  // namespace smisc
