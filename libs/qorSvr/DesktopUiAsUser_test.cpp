// Run as root, the server starts the user interface and the query dialog as
// the desktop user: the real programs, launched through the server's user
// helper for a test account on a private Xvfb, must come up as that account
// (its uid, gid and groups) and answer on their channel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/os/TestProgramCopy.h"
#include "kqcore/base/os/User.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/libs/sysauth/unix/TestAccounts_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "libs/score/DesktopUser.h"
#include "libs/score/ServerMode.h"
#include "libs/score/unix/UserHelperUnix.h"

namespace qorSvr {
namespace {

using sysauth::test::run;

// The value of one line of /proc/<pid>/status, tabs as spaces.
std::string statusLine(pid_t pid, const std::string& key) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("\n" + key + ":\t");
  if (at == std::string::npos) return {};
  at += key.size() + 3;
  std::string value = status.substr(at, status.find('\n', at) - at);
  for (char& c : value)
    if (c == '\t') c = ' ';
  while (!value.empty() && value.back() == ' ') value.pop_back();
  return value;
}

class DesktopUiAsUserTest : public ::testing::Test,
                            private score::UserHelperUnix::Callback,
                            private score::UserHelperCallback {
 protected:
  DesktopUiAsUserTest() {
    base_ = "kqui" + std::to_string(getpid());
    group_ = base_ + "g";
    user_ = base_ + "u";
    if (geteuid() != 0) return;
    sysauth::test::removeStaleTestAccounts("kqui");
    ready_ = run("groupadd " + group_) && run("useradd -M -N -G " + group_ + " " + user_);
    if (!ready_) return;
    os::lookupUser(account_, true, user_.c_str(), 0);
    os::lookupGroup(groupInfo_, group_.c_str(), 0);
  }
  ~DesktopUiAsUserTest() override {
    score::resetDesktopUid();
    score::setServerMode(modeBefore_);
    if (geteuid() != 0) return;
    run("userdel -f " + user_);
    run("groupdel " + group_);
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a launch as another account needs root";
    ASSERT_TRUE(ready_) << "test account not made";
    ASSERT_TRUE(ui_.ok());
    if (x_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  }

  // The program launched as the server launches it for the desktop user, or
  // an empty transport.
  os::LaunchIoPtr launch(const std::vector<std::string>& args) {
    score::setServerMode(score::kModeVirtual);
    score::setDesktopUid(uint32_t(account_.pw.pw_uid));
    os::LaunchParams params;
    params.args.emplace_back(ui_.path().c_str());
    for (const std::string& a : args) params.addArg(a.c_str());
    score::UserHelperUnix helper(this);
    try {
      helper.launch(this, params);
    } catch (const plat::Exception& e) {
      ADD_FAILURE() << e.str();
    }
    return std::move(io_);
  }

  // Timers and descriptors of the launch, for this test only.
  io::FdSelectManager loop_;
  os::TestProgramCopy ui_{KTVQSERVERUI_PATH, os::TestProgramCopy::rootTrustedBase()};
  Xvfb x_;
  std::string base_, group_, user_;
  bool ready_ = false;
  os::UserInfo account_;
  os::GroupInfo groupInfo_;

 private:
  void adjustLaunchParams(os::LaunchParams& params) override {
    params.env[plat::String("DISPLAY")] = plat::String(x_.name().c_str());
  }
  void launched(score::UserHelper*, os::LaunchIoPtr& io) override { io_ = std::move(io); }
  void launchFailed(score::UserHelper*, const plat::Exception& e) override {
    ADD_FAILURE() << e.str();
  }

  score::ServerMode modeBefore_ = score::serverMode();
  os::LaunchIoPtr io_;
};

struct Quiet : io::MsgIpc::Callback {
  void ipcClosed(io::MsgIpc*) override {}
};

struct Names : io::MsgIpc::Reader {
  bool readMsg(const char* name, rdr::InStream&, io::MsgIpc*) override {
    got.emplace_back(name);
    return true;
  }
  std::vector<std::string> got;
};

TEST_F(DesktopUiAsUserTest, StatusWindowAndQueryDialogRunAsTheDesktopUser) {
  struct Case {
    std::vector<std::string> args;
    // What the program sends once it runs: at start, or when the query it
    // was given times out.
    const char* answer;
  } cases[] = {
      {{"virtual"}, "uiStarted"},
      {{"-QueryConnectApp", "virtual"}, "result"},
  };
  std::string uid = std::to_string(account_.pw.pw_uid);
  std::string gid = std::to_string(account_.pw.pw_gid);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    os::LaunchIoPtr io = launch(c.args);
    ASSERT_TRUE(io);
    io->setTimeout(60000);
    Quiet quiet;
    Names names;
    io::MsgIpc channel(&quiet, "Ui", true);
    channel.addReader(c.answer, &names);
    channel.ioAccept(io.release());
    if (std::string(c.answer) == "result") {
      rdr::FramedOutStream& os = channel.writeMsg("start");
      os.writeString8("viewer");
      os.writeString8("");
      os.writeU16(1);
      os.writeU32(0);
      os.writeString8("");
      os.writeU8(0);
      os.endMsg(true);
    }
    try {
      channel.waitForMsg(c.answer);
    } catch (const plat::Exception& e) {
      ADD_FAILURE() << "no " << c.answer << ": " << e.str();
      continue;
    }
    pid_t pid = findProgram(ui_.path());
    ASSERT_GT(pid, 0);
    EXPECT_EQ(statusLine(pid, "Uid"), uid + " " + uid + " " + uid + " " + uid);
    EXPECT_EQ(statusLine(pid, "Gid"), gid + " " + gid + " " + gid + " " + gid);
    std::string groups = " " + statusLine(pid, "Groups") + " ";
    EXPECT_NE(groups.find(" " + std::to_string(groupInfo_.gr.gr_gid) + " "), std::string::npos)
        << groups;
    EXPECT_EQ(groups.find(" 0 "), std::string::npos) << groups;
    // Its channel gone, it ends by itself. Asked by its pid: a process of
    // the same program, such as the leak checker's helper at its exit, is
    // not it.
    channel.close(false);
    for (int i = 0; i < 300 && !processEnded(pid); i++) sleepMs(100);
    EXPECT_TRUE(processEnded(pid));
  }
}

}  // namespace
}  // namespace qorSvr
