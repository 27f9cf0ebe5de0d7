// RADIUS as the second step of a logon through the server program:
// `Authentication=SystemAuth+Radius` with a test account of the test's own
// (PAM) and the real freeradius, a 5.0 reference viewer answering the
// RADIUS prompts: the password step, the challenge with the server's text,
// the desktop; a wrong code refused with the server's text; a silent first
// server passed over for the second; and the secret kept out of the log and
// of -getconfig. The account and PAM service are removed again; every
// process is stopped by its pid.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/plat/ObfuscatedPasswd.h"
#include "kqcore/libs/sysauth/unix/TestAccounts_test.h"
#include "libs/intText/radius/FreeRadius_test.h"
#include "libs/qorSvr/RunProgram_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "libs/qorSvr/V5Logon_test.h"
#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/InteractiveText.h"
#include "tools/v5client/Session.h"

namespace qorSvr {
namespace {

const char kAccountPassword[] = "Corr3ct horse!";
const char kRadiusPassword[] = "radius pass 9";
const char kCode[] = "246810";
const char kSecret[] = "e2e-radius-secret";

// A 5.0 viewer: the account's password for the first step, the scripted
// answers for the RADIUS prompts, then the desktop; with the prompts it saw.
using Logon = ScriptedLogon;

Logon logon(int fd, const std::string& user, const std::vector<std::string>& answers) {
  return scriptedLogon(fd, user, kAccountPassword, answers);
}

class RadiusServeTest : public ::testing::Test {
 protected:
  RadiusServeTest() {
    std::string base = "kqrd" + std::to_string(getpid());
    user_ = base + "u";
    service_ = base + "pam";
    if (geteuid() != 0) return;
    sysauth::test::removeStaleTestAccounts("kqrd");
    ready_ = sysauth::test::run("useradd -M -N " + user_) &&
             sysauth::test::setPassword(user_, kAccountPassword);
    std::ofstream pam("/etc/pam.d/" + service_);
    pam << "auth required pam_unix.so nodelay\naccount required pam_unix.so\n";
    pam.close();
    ready_ =
        ready_ && pam.good() && copy_.ok() && copy_.addBeside("ktvqpamhelper", KTVQPAMHELPER_PATH);
    radius_ = std::make_unique<intText::test::FreeRadius>(
        kSecret, std::vector<intText::test::RadiusUser>{{user_, kRadiusPassword, kCode}});
    plat::MBuf<unsigned char> stored;
    plat::obfuscatePassword(stored, kSecret);
    storedSecret_ = plat::binToHex(stored.length(), stored.data()).c_str();
  }
  ~RadiusServeTest() override {
    radius_.reset();
    if (geteuid() != 0) return;
    sysauth::test::run("userdel -f " + user_);
    unlink(("/etc/pam.d/" + service_).c_str());
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "test accounts need root";
    ASSERT_TRUE(ready_) << "test account, PAM service or program copy not made";
    if (!radius_->whyNot().empty()) GTEST_SKIP() << radius_->whyNot();
    if (x_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  }

  // A control command to the running virtual-mode server; its output.
  std::string controlOutput(const std::vector<std::string>& args) {
    RunProgram run;
    run.env = {{"DISPLAY", x_.name()}};
    std::vector<std::string> all = {"-virtual"};
    all.insert(all.end(), args.begin(), args.end());
    run.start(copy_.path(), all);
    EXPECT_EQ(run.wait(60), 0) << run.err();
    return run.out();
  }

  std::vector<std::string> settings(const std::string& keyFile, const std::string& servers) const {
    return {"Authentication=SystemAuth+Radius",
            "Encryption=RA4_128",
            "SecurityTypes=RA2",
            "PamApplicationName=" + service_,
            "Permissions=" + user_ + ":f",
            "RsaPrivateKeyFile=" + keyFile,
            "RsaModulusBits=1024",
            "BlacklistThreshold=100",
            "StartUI=0",
            "RadiusServer=" + servers,
            "RadiusSecret=" + storedSecret_,
            "RadiusTimeout=1"};
  }

  std::string user_, service_, storedSecret_;
  bool ready_ = false;
  std::unique_ptr<intText::test::FreeRadius> radius_;
  ServerCopy copy_;
  Xvfb x_;
};

TEST_F(RadiusServeTest, PasswordThenChallengeThenTheDesktop) {
  RunProgram keys;
  Server server(x_, {}, freePort(), settings(keys.dir() + "/private.key", radius_->endpoint()),
                copy_.path());
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();

  Logon ok = logon(
      server.connect(), user_,
      {std::string("radius_password=") + kRadiusPassword, std::string("radius_response=") + kCode});
  EXPECT_EQ(ok.result, "ok") << ok.report << server.run.err() << radius_->log();
  // The password step asks for the RADIUS password alone; the challenge
  // shows the server's text as the answer's label.
  EXPECT_NE(ok.report.find("itelement 1 edit radius_password label \"RADIUS password:\" echo 0"),
            std::string::npos)
      << ok.report;
  EXPECT_EQ(ok.report.find("itelement 1 edit username"), std::string::npos) << ok.report;
  EXPECT_NE(ok.report.find("itelement 2 edit radius_response label \"" +
                           std::string(intText::test::FreeRadius::kChallengeText) + "\" echo 0"),
            std::string::npos)
      << ok.report;

  // The server closes with the RADIUS server's text, and the viewer is
  // told it: the answer was wrong, not that something failed.
  Logon wrong =
      logon(server.connect(), user_,
            {std::string("radius_password=") + kRadiusPassword, "radius_response=111111"});
  EXPECT_EQ(wrong.result, "Wrong code");
  EXPECT_NE(wrong.report.find("itelement 2 edit radius_response"), std::string::npos);
  Logon badPassword =
      logon(server.connect(), user_, {"radius_password=not it", "radius_response=x"});
  EXPECT_EQ(badPassword.result, "Access denied");
  EXPECT_EQ(badPassword.report.find("itelement 2"), std::string::npos) << "no challenge";
  std::string closes = server.run.err();
  EXPECT_NE(closes.find("Closing: [AuthFailure] Wrong code"), std::string::npos) << closes;
  EXPECT_NE(closes.find("Closing: [AuthFailure] Access denied"), std::string::npos) << closes;

  // Neither the log nor the control channel shows the secret.
  std::string shown = controlOutput({"-getconfig", "RadiusSecret"});
  EXPECT_EQ(shown, "RadiusSecret=***\n");
  std::string err = server.run.err();
  EXPECT_EQ(err.find(kSecret), std::string::npos);
  EXPECT_EQ(err.find(storedSecret_), std::string::npos);
  EXPECT_EQ(err.find(kRadiusPassword), std::string::npos);
  EXPECT_EQ(server.terminate(), 0) << err;
}

TEST_F(RadiusServeTest, ASilentFirstServerIsPassedOverForTheSecond) {
  int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &alen);
  std::string servers =
      "127.0.0.1::" + std::to_string(ntohs(a.sin_port)) + "," + radius_->endpoint();
  RunProgram keys;
  Server server(x_, {}, freePort(), settings(keys.dir() + "/private.key", servers), copy_.path());
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();
  Logon ok = logon(
      server.connect(), user_,
      {std::string("radius_password=") + kRadiusPassword, std::string("radius_response=") + kCode});
  EXPECT_EQ(ok.result, "ok") << ok.report << server.run.err();
  char buf[4096];
  EXPECT_GT(recv(silent, buf, sizeof buf, MSG_DONTWAIT), 20) << "the first server was asked";
  close(silent);
  EXPECT_EQ(server.terminate(), 0) << server.run.err();
}

}  // namespace
}  // namespace qorSvr
