// A server running as root launches only an agent program that root alone
// can change: the program and every directory above it owned by root and
// writable by nobody else, checked when the path is resolved and again at
// every launch.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "kqcore/base/os/AppLoop.h"
#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/base/os/TestProgramCopy.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/libs/svr/AgentMgrLauncher.h"
#include "kqcore/libs/svr/AgentParams.h"
#include "kqcore/libs/svr/RecordingServer_test.h"
#include "kqcore/libs/svr/SDesktopAgent.h"
#include "kqcore/libs/svr/ServerFixture_test.h"

namespace svr {
namespace {

using test::RecordingServer;
using test::runUntil;

constexpr uid_t kNobody = 65534;

struct Breakage {
  const char* name;
  std::function<int(const os::TestProgramCopy&)> apply;  // 0 on success
  // What the refusal names as unsafe: the copy's directory, or the program.
  bool directory;
};

const Breakage kBreakages[] = {
    {"program writable by others",
     [](const os::TestProgramCopy& c) { return chmod(c.path().c_str(), 0757); }, false},
    {"program writable by its group",
     [](const os::TestProgramCopy& c) { return chmod(c.path().c_str(), 0775); }, false},
    {"program not root's",
     [](const os::TestProgramCopy& c) { return chown(c.path().c_str(), kNobody, 0); }, false},
    {"directory writable by others",
     [](const os::TestProgramCopy& c) { return chmod(c.dir().c_str(), 0777); }, true},
    {"directory not root's",
     [](const os::TestProgramCopy& c) { return chown(c.dir().c_str(), kNobody, 0); }, true},
};

class AgentTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the check applies to root only";
    if (std::string(os::TestProgramCopy::rootTrustedBase()) == "/tmp")
      GTEST_SKIP() << "no directory here is root's alone";
  }

  // The fake agent copied where root trusts it; _AgentExe names it.
  std::unique_ptr<os::TestProgramCopy> freshCopy() {
    auto c = std::make_unique<os::TestProgramCopy>(SVR_FAKE_AGENT,
                                                   os::TestProgramCopy::rootTrustedBase());
    EXPECT_TRUE(c->ok());
    return c;
  }
  static std::string fileName(const os::TestProgramCopy& c) {
    return c.path().substr(c.path().rfind('/') + 1);
  }
  static std::string resolveError(const os::TestProgramCopy& c) {
    try {
      resolveAgentExe(c.dir().c_str());
      return "";
    } catch (const plat::Exception& e) {
      return e.str();
    }
  }

  os::AppLoop loop;
  os::TestLogCapture::Route route{"AgentMgrLauncher:oscap:100,SDesktopAgent:oscap:100"};
};

TEST_F(AgentTrustTest, UntrustedProgramIsRefusedAtResolveAndLaunch) {
  for (const Breakage& b : kBreakages) {
    SCOPED_TRACE(b.name);
    auto copy = freshCopy();
    test::ScopedParam exe(agentExeParam(), fileName(*copy).c_str());
    EXPECT_EQ(resolveError(*copy), "");
    ASSERT_EQ(b.apply(*copy), 0);
    // The program, what makes it unsafe and what to do.
    EXPECT_EQ(resolveError(*copy), "Refusing to run " + copy->path() +
                                       " as root: accounts other than root may change " +
                                       (b.directory ? copy->dir() : copy->path()) +
                                       "; move the programs to a directory that only root can "
                                       "change, as every directory above it");

    // A manager given the path before it changed does not launch it.
    int failures = os::TestLogCapture::instance().count("Starting agent failed");
    RecordingServer server;
    AgentMgrUser mgr;
    SDesktopAgent desktop(&mgr);
    mgr.setArguments({plat::String(copy->path().c_str()), plat::String("ok")});
    desktop.start(&server);
    mgr.start(false);
    EXPECT_EQ(os::TestLogCapture::instance().count("Starting agent failed"), failures + 1);
    EXPECT_EQ(mgr.agentPid(), -1);
    EXPECT_TRUE(mgr.restartPending());
    mgr.stop();
  }
}

TEST_F(AgentTrustTest, RelaunchChecksAgain) {
  auto copy = freshCopy();
  RecordingServer server;
  AgentMgrUser mgr;
  SDesktopAgent desktop(&mgr);
  mgr.setArguments({plat::String(copy->path().c_str()), plat::String("ok")});
  desktop.start(&server);
  mgr.start(false);
  ASSERT_TRUE(runUntil([&] { return mgr.agentPid() > 0; }));
  pid_t first = mgr.agentPid();
  // Changed while running: the agent that dies is not started again.
  ASSERT_EQ(chmod(copy->dir().c_str(), 0777), 0);
  ::kill(first, SIGKILL);
  ASSERT_TRUE(
      runUntil([&] { return os::TestLogCapture::instance().count("Starting agent failed") > 0; }));
  EXPECT_EQ(mgr.agentPid(), -1);
  mgr.stop();
}

}  // namespace
}  // namespace svr
