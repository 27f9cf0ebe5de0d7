// System accounts through a whole PAM conversation with the server program
// (`Authentication=InteractiveSystemAuth`, auth method 2 at 5.0): a PAM
// service of the test's own asks the password, then a one-time code of
// pam_oath, and changes an expired password through its change prompts. The
// reference viewer answers from a script and reports every prompt it was
// shown. The server runs as root with a helper per conversation, and as an
// unprivileged account beside the root coprocess. Accounts and files are
// removed again, also when a test fails; every process is stopped by its
// pid.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/libs/sysauth/unix/TestAccounts_test.h"
#include "libs/qorSvr/RunProgram_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "libs/qorSvr/V5Logon_test.h"
#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/InteractiveText.h"
#include "tools/v5client/Session.h"

namespace qorSvr {
namespace {

using sysauth::test::run;
using sysauth::test::setPassword;

const char kPassword[] = "Corr3ct horse!";
const char kNewPassword[] = "N3w battery staple";
const char kSecret[] = "3132333435363738393031323334353637383930";

// What the viewer was shown, and how the logon ended: "ok" with the
// desktop, else the error.
struct Logon : ScriptedLogon {
  // The labels and texts of the prompts, in order, one a line.
  std::string shown() const {
    std::string out;
    size_t at = 0;
    while ((at = report.find("itelement ", at)) != std::string::npos) {
      size_t end = report.find('\n', at);
      std::string line = report.substr(at, end - at);
      for (const char* key : {" label \"", " text \""}) {
        size_t k = line.find(key);
        if (k == std::string::npos) continue;
        k += std::strlen(key);
        out += line.substr(k, line.find('"', k) - k) + "\n";
        break;
      }
      at = end;
    }
    return out;
  }
};

// A 5.0 viewer answering method 2 from `answers` ("ID=VALUE").
Logon logon(int fd, const std::vector<std::string>& answers) {
  return {scriptedLogon(fd, "", "", answers)};
}

class InteractiveServeTest : public ::testing::Test {
 protected:
  InteractiveServeTest() {
    std::string base = "kqiv" + std::to_string(getpid());
    user_ = base + "u";
    expired_ = base + "e";
    runner_ = base + "r";
    home_ = "/tmp/" + base + "home";
    service_ = base + "pam";
    if (geteuid() != 0) return;
    sysauth::test::removeStaleTestAccounts("kqiv");
    oathFile_ = copy_.dir() + "/users.oath";
    ready_ = run("useradd -M -N " + user_) && run("useradd -M -N " + expired_) &&
             setPassword(user_, kPassword) && setPassword(expired_, kPassword) &&
             run("chage -d 0 " + expired_) && run("useradd -m -N -d " + home_ + " " + runner_);
    std::ofstream(oathFile_) << "HOTP " << user_ << " - " << kSecret << "\nHOTP " << expired_
                             << " - " << kSecret << "\n";
    chmod(oathFile_.c_str(), 0600);
    ready_ = ready_ && sysauth::test::writeOneTimeCodeService(service_, oathFile_) && copy_.ok() &&
             besideServer("ktvqpamhelper", KTVQPAMHELPER_PATH) &&
             besideServer("ktvqrootcoproc", KTVQROOTCOPROC_PATH);
  }
  ~InteractiveServeTest() override {
    if (geteuid() != 0) return;
    for (const std::string* u : {&user_, &expired_, &runner_}) run("userdel -f " + *u);
    unlink(("/etc/pam.d/" + service_).c_str());
    run("rm -rf " + home_);
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "test accounts need root";
    ASSERT_TRUE(ready_) << "test accounts, PAM service or program copy not made";
    if (x_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  }

  bool besideServer(const std::string& name, const std::string& from) {
    std::string path = copy_.dir() + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out << readFile(from);
    out.close();
    return out.good() && chmod(path.c_str(), 0755) == 0;
  }
  std::vector<std::string> settings(const std::string& keyFile) const {
    return {"Authentication=InteractiveSystemAuth",
            "Encryption=RA4_128",
            "PamApplicationName=" + service_,
            "Permissions=" + user_ + ":f," + expired_ + ":v",
            "RsaPrivateKeyFile=" + keyFile,
            "RsaModulusBits=1024",
            "BlacklistThreshold=100",
            "StartUI=0"};
  }
  // The root coprocess running the server as the runner account, with
  // `own` settings of the coprocess's own; the server's port once the agent
  // is there, 0 when it is not.
  int startCoprocess(RunProgram& coprocess, bool rootSecurity,
                     const std::vector<std::string>& own = {}) {
    chmod(coprocess.dir().c_str(), 0755);
    int port = freePort();
    std::vector<std::string> args = {"-user",
                                     runner_,
                                     "-keyfile",
                                     coprocess.dir() + "/keys/root.key",
                                     "RsaModulusBits=1024",
                                     "PamApplicationName=" + service_,
                                     "Log=*:stderr:30"};
    args.insert(args.end(), own.begin(), own.end());
    args.insert(args.end(), {"--", copy_.path(), "-virtual", "RfbPort=" + std::to_string(port),
                             "localhost=1", "Log=*:stderr:30"});
    std::vector<std::string> server = settings(home_ + "/private.key");
    // The server's own service name is not the one the coprocess uses.
    server[2] = "PamApplicationName=other";
    server.emplace_back(rootSecurity ? "RootSecurity=1" : "RootSecurity=0");
    args.insert(args.end(), server.begin(), server.end());
    coprocess.env = {{"DISPLAY", x_.name()}};
    coprocess.start(copy_.dir() + "/ktvqrootcoproc", args);
    return coprocess.waitForStderr("agent connected") ? port : 0;
  }
  static std::function<int()> connector(int port) {
    return [port] { return refviewer::connectTcp("127.0.0.1:" + std::to_string(port), 2000); };
  }
  std::string nextCode() { return sysauth::test::oneTimeCode(kSecret, counter_++); }
  // The script of a logon through the stack's two questions.
  std::vector<std::string> answers(const std::string& user, const std::string& password,
                                   const std::string& code) {
    return {"username=" + user, "p0=" + password, "p1=" + code};
  }

  // The whole story on one server: the prompts in order and the desktop, a
  // wrong code refused, an expired password changed and then used.
  void expectLogons(const std::function<int()>& connect, const std::function<std::string()>& log) {
    Logon good = logon(connect(), answers(user_, kPassword, nextCode()));
    EXPECT_EQ(good.result, "ok") << good.report << log();
    EXPECT_EQ(good.shown(), "Username:\nPassword:\nOne-time password (OATH) for `" + user_ + "':\n")
        << good.report;

    // Refused after both questions, the stack saying nothing of which
    // answer was wrong; before initialisation a 5.0 viewer learns only that
    // authentication failed, the log has the refusal.
    Logon wrongCode = logon(connect(), answers(user_, kPassword, "000000"));
    EXPECT_EQ(wrongCode.shown(), good.shown());
    EXPECT_NE(wrongCode.result.find("An authentication error occurred"), std::string::npos)
        << wrongCode.result;
    // The viewer may hear of the refusal before the line is written.
    const std::string refusal =
        "([AuthFailure] Either the username was not recognised, or the password was incorrect)";
    for (auto end = Clock::now() + std::chrono::seconds(30);
         log().find(refusal) == std::string::npos && Clock::now() < end;)
      sleepMs(100);
    EXPECT_NE(log().find(refusal), std::string::npos) << log();

    // After the login's two questions: the account rules' notice and the
    // stack's own (m2, m3) with the current password (p4), then the new
    // one twice.
    std::vector<std::string> change = answers(expired_, kPassword, nextCode());
    change.insert(change.end(), {std::string("p4=") + kPassword, std::string("p5=") + kNewPassword,
                                 std::string("p6=") + kNewPassword});
    Logon changed = logon(connect(), change);
    std::string shown = changed.shown();
    EXPECT_NE(shown.find("New password:"), std::string::npos) << changed.report;
    EXPECT_NE(shown.find("Retype new password:"), std::string::npos) << changed.report;
    EXPECT_EQ(changed.result, "ok") << changed.report;
    EXPECT_EQ(logon(connect(), answers(expired_, kNewPassword, nextCode())).result, "ok") << log();
  }

  std::string user_, expired_, runner_, home_, service_, oathFile_;
  int counter_ = 0;
  bool ready_ = false;
  ServerCopy copy_;
  Xvfb x_;
};

TEST_F(InteractiveServeTest, TheStacksPromptsLeadToTheDesktop) {
  RunProgram keys;
  Server server(x_, {}, freePort(), settings(keys.dir() + "/private.key"), copy_.path());
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();
  expectLogons([&] { return server.connect(); }, [&] { return server.run.err(); });
  std::string err = server.run.err();
  EXPECT_NE(err.find("as " + user_ + " (f permissions)"), std::string::npos) << err;
  EXPECT_EQ(err.find(kPassword), std::string::npos);
  EXPECT_EQ(err.find(kNewPassword), std::string::npos);
  EXPECT_EQ(server.terminate(), 0) << err;
}

// Without ktvqpamhelper beside the server a conversation cannot start: that
// logon is refused with the reason in the log, and a classic password still
// logs in on the same server.
TEST_F(InteractiveServeTest, AMissingHelperRefusesTheConversationAndPasswordsStillLogIn) {
  ASSERT_EQ(unlink((copy_.dir() + "/ktvqpamhelper").c_str()), 0);
  // The classic password in a file of its own: a command line is no place
  // for it.
  RunProgram dir;
  std::string conf = dir.dir() + "/server.conf";
  std::ofstream(conf) << "Password=" << svr::convertStoredPassword(kConfigPassword, true).c_str()
                      << "\n";
  ASSERT_EQ(chmod(conf.c_str(), 0600), 0);
  std::vector<std::string> args = settings(dir.dir() + "/private.key");
  args[0] = "Authentication=InteractiveSystemAuth,TvqAuth";
  args.insert(args.end(), {"-tvqconfigfile", conf});
  Server server(x_, {}, freePort(), args, copy_.path());
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();
  for (int i = 0; i < 2; i++) {
    Logon refused = logon(server.connect(), answers(user_, kPassword, nextCode()));
    EXPECT_NE(refused.result, "ok") << refused.report;
    EXPECT_TRUE(server.run.waitForStderr("ktvqpamhelper does not exist or is not executable", 30))
        << server.run.err();
    EXPECT_EQ(v5Logon(server.connect(), "", kConfigPassword), "ok") << server.run.err();
  }
  EXPECT_EQ(server.terminate(), 0) << server.run.err();
}

// The server as an unprivileged account: its conversations run in the
// coprocess while the server runs the 5.0 phase itself, and with
// `RootSecurity` the whole phase runs there with the coprocess's key.
TEST_F(InteractiveServeTest, AnUnprivilegedServerConversesThroughTheCoprocess) {
  for (bool rootSecurity : {false, true}) {
    SCOPED_TRACE(rootSecurity ? "RootSecurity" : "conversations only");
    // Expired again: the first round changed its password.
    ASSERT_TRUE(setPassword(expired_, kPassword) && run("chage -d 0 " + expired_));
    RunProgram coprocess;
    int port = startCoprocess(coprocess, rootSecurity);
    ASSERT_NE(port, 0) << coprocess.err();
    EXPECT_NE(coprocess.err().find("Coprocess on fd"), std::string::npos) << coprocess.err();
    expectLogons(connector(port), [&] { return coprocess.err(); });
    std::string err = coprocess.err();
    EXPECT_EQ(err.find("Using root coprocess for security phase") != std::string::npos,
              rootSecurity)
        << err;
    EXPECT_NE(err.find("as " + user_ + " (f permissions)"), std::string::npos) << err;
    EXPECT_EQ(err.find(kPassword), std::string::npos);
    EXPECT_EQ(err.find(kNewPassword), std::string::npos);
    coprocess.signal(SIGTERM);
    EXPECT_EQ(coprocess.wait(60), 0) << err;
  }
}

// A conversation refused in a relayed phase counts as a failed check: with
// the coprocess's own threshold of one failure its refusal is answered once
// the user's delay is over, and the user logs in afterwards.
TEST_F(InteractiveServeTest, TheCoprocessAnswersFailedConversationsLate) {
  RunProgram coprocess;
  int port = startCoprocess(coprocess, true, {"BlacklistThreshold=1", "BlacklistTimeout=2"});
  ASSERT_NE(port, 0) << coprocess.err();
  auto sent = Clock::now();
  Logon refused = logon(connector(port)(), answers(user_, kPassword, "000000"));
  EXPECT_NE(refused.result.find("An authentication error occurred"), std::string::npos)
      << refused.result;
  EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(1500));
  EXPECT_EQ(logon(connector(port)(), answers(user_, kPassword, nextCode())).result, "ok")
      << coprocess.err();
  coprocess.signal(SIGTERM);
  EXPECT_EQ(coprocess.wait(60), 0) << coprocess.err();
}

}  // namespace
}  // namespace qorSvr
