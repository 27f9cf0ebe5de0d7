// The second factor through the server program: `Authentication` set to
// "SystemAuth+Duo", a 5.0 viewer that logs in with a real test account
// (under a PAM service of the test's own) and then answers the method
// prompt, and the fake second-factor service on a loopback address of its
// own, trusted through the trust store beside the server copy (a data
// directory of the program), never the machine's. Accounts and files are
// removed again; every process is stopped by its pid.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/libs/sysauth/unix/TestAccounts_test.h"
#include "libs/intText/duo/DuoFake_test.h"
#include "libs/qorSvr/RunProgram_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "libs/qorSvr/V5Logon_test.h"
#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/InteractiveText.h"
#include "tools/v5client/Session.h"

namespace qorSvr {
namespace {

using intText::test::DuoFake;
using sysauth::test::run;

const char kAccountPassword[] = "Corr3ct horse!";

// A 5.0 viewer: the password step with `user`, then method 2 answered from
// `answers` (-itanswer forms).
using Logon = ScriptedLogon;

Logon logon(int fd, const std::string& user, const std::vector<std::string>& answers) {
  return scriptedLogon(fd, user, kAccountPassword, answers);
}

class DuoServeTest : public ::testing::Test {
 protected:
  DuoServeTest() {
    base_ = "kqdu" + std::to_string(getpid());
    group_ = base_ + "g";
    push_ = base_ + "p";
    deny_ = base_ + "d";
    choice_ = base_ + "c";
    service_ = base_ + "pam";
    if (geteuid() != 0) return;
    sysauth::test::removeStaleTestAccounts("kqdu");
    ready_ = run("groupadd " + group_);
    // The push account is outside the group: it may only view.
    for (const std::string* u : {&push_, &deny_, &choice_})
      ready_ = ready_ && run("useradd -M -N " + (u == &push_ ? "" : "-G " + group_ + " ") + *u) &&
               sysauth::test::setPassword(*u, kAccountPassword);
    std::ofstream pam("/etc/pam.d/" + service_);
    pam << "auth required pam_unix.so nodelay\naccount required pam_unix.so\n";
    pam.close();
    ready_ = ready_ && pam.good() && copy_.ok() && besideServer();
    fake_ = std::make_unique<DuoFake>(
        std::vector<std::string>{push_ + "=push", deny_ + "=pushdeny", choice_ + "=three"});
  }
  ~DuoServeTest() override {
    if (geteuid() != 0) return;
    for (const std::string* u : {&push_, &deny_, &choice_}) run("userdel -f " + *u);
    run("groupdel " + group_);
    unlink(("/etc/pam.d/" + service_).c_str());
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "test accounts and port 443 need root";
    ASSERT_TRUE(ready_) << "test accounts, PAM service or program copy not made";
    ASSERT_TRUE(fake_->ok()) << "fake service not started";
    // The server's data directory holds the test CA as its trust store.
    ASSERT_TRUE(fake_->writeTrustStore(copy_.dir()));
    if (x_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  }

  bool besideServer() {
    std::string path = copy_.dir() + "/ktvqpamhelper";
    std::ofstream out(path, std::ios::binary);
    out << readFile(KTVQPAMHELPER_PATH);
    out.close();
    return out.good() && chmod(path.c_str(), 0755) == 0;
  }

  // The group gets every right, the push account only viewing: the second
  // factor (full rights of its own) must not widen that.
  std::vector<std::string> settings(const std::string& keyFile, const char* deviceChoice) const {
    return {"Authentication=SystemAuth+Duo",
            "Encryption=RA4_128",
            "SecurityTypes=RA2",
            "PamApplicationName=" + service_,
            "Permissions=%" + group_ + ":f," + push_ + ":v",
            "RsaPrivateKeyFile=" + keyFile,
            "RsaModulusBits=1024",
            "BlacklistThreshold=100",
            "StartUI=0",
            "Log=*:stderr:100",
            "DuoCredentials=" + fake_->credentials(),
            std::string("DuoDeviceChoice=") + deviceChoice};
  }

  std::string base_, group_, push_, deny_, choice_, service_;
  bool ready_ = false;
  ServerCopy copy_;
  std::unique_ptr<DuoFake> fake_;
  Xvfb x_;
};

TEST_F(DuoServeTest, PushAllowsDenyRefusesAndTheSecretStaysHidden) {
  RunProgram keys;
  Server server(x_, {}, freePort(), settings(keys.dir() + "/private.key", "BestDevice"),
                copy_.path());
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();

  // Push to the first phone, approved.
  Logon ok = logon(server.connect(), push_, {"choice=0", "passcode="});
  EXPECT_EQ(ok.result, "ok") << ok.report << server.run.err();
  EXPECT_NE(ok.report.find("itelement 1 choice choice label \"Choose Duo method:\" items "
                           "\"Duo Push to iOS (XXX-XXX-1111)\""),
            std::string::npos)
      << ok.report;
  // Denied on the phone: refused, with the service's words in the log.
  Logon denied = logon(server.connect(), deny_, {"choice=0", "passcode="});
  EXPECT_NE(denied.result.find("An authentication error occurred"), std::string::npos)
      << denied.result;
  EXPECT_NE(denied.report.find("itcomplete"), std::string::npos) << denied.report;
  // Still serving.
  EXPECT_EQ(logon(server.connect(), push_, {"choice=0", "passcode="}).result, "ok");

  ASSERT_TRUE(server.run.waitForStderr("Duo denies access")) << server.run.err();
  std::string err = server.run.err();
  EXPECT_NE(err.find("Granting access to " + push_ + ", Duo permits access"), std::string::npos)
      << err;
  EXPECT_NE(err.find("Denying access to " + deny_ +
                     ", Duo denies access ('Login request denied by the fake.')"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Duo authentication failed"), std::string::npos) << err;
  // The first step's rights, not the second factor's.
  EXPECT_NE(err.find("as " + push_ + " (v permissions)"), std::string::npos) << err;
  EXPECT_EQ(err.find("as " + push_ + " (f permissions)"), std::string::npos) << err;
  // The call named the viewer's address and went out signed.
  std::vector<std::string> calls = fake_->requests();
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls[0].find("ipaddr=127.0.0.1&username=" + push_), std::string::npos) << calls[0];
  for (const std::string& c : calls)
    EXPECT_NE(c.find("\"verdict\": \"ok\""), std::string::npos) << c;

  // The key shows neither in the log nor through the control channel.
  RunProgram get;
  get.env = {{"DISPLAY", x_.name()}};
  get.start(copy_.path(), {"-virtual", "-getconfig", "DuoCredentials"});
  EXPECT_EQ(get.wait(60), 0) << get.err();
  EXPECT_EQ(get.out(), "DuoCredentials=***\n");
  EXPECT_NE(err.find("set DuoCredentials(string) to ***"), std::string::npos) << err;
  EXPECT_EQ(err.find(intText::test::kDuoSkey), std::string::npos);
  EXPECT_EQ(server.terminate(), 0) << server.run.err();
}

// The method prompt lists the best device per method, or every device's
// own methods; the passcode typed there logs in.
TEST_F(DuoServeTest, DeviceChoiceOffersTheMethodsOfTheSetting) {
  const struct {
    const char* setting;
    const char* items;
    int passcodeChoice;
  } cases[] = {
      {"BestDevice",
       "items \"Duo Push to iOS (XXX-XXX-1111)\",\"Text me at iOS (XXX-XXX-1111)\","
       "\"Call me at XXX-XXX-2222\",\"Enter passcode\" ",
       3},
      {"AllDevices",
       "items \"Duo Push to iOS (XXX-XXX-1111)\",\"Text me at iOS (XXX-XXX-1111)\","
       "\"Call me at XXX-XXX-2222\",\"Duo Push to Tablet\",\"Enter passcode\" ",
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    RunProgram keys;
    Server server(x_, {}, freePort(), settings(keys.dir() + "/private.key", c.setting),
                  copy_.path());
    ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();
    Logon l = logon(server.connect(), choice_,
                    {"choice=" + std::to_string(c.passcodeChoice), "passcode=123456"});
    EXPECT_EQ(l.result, "ok") << l.report << server.run.err();
    EXPECT_NE(l.report.find(c.items), std::string::npos) << l.report;
    std::string cond = "condition \"!(choice=" + std::to_string(c.passcodeChoice) + ")|passcode\"";
    EXPECT_NE(l.report.find(cond), std::string::npos) << l.report;
    EXPECT_NE(l.report.find("itelement 1 edit passcode label \"Passcode:\" echo 1"),
              std::string::npos)
        << l.report;
    EXPECT_EQ(server.terminate(), 0) << server.run.err();
  }
}

}  // namespace
}  // namespace qorSvr
