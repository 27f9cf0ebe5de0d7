// RA2 logins with a real test account through the "SystemAuth" verifier: PAM
// runs in a `ktvqpamhelper` child under a PAM service of the test's own, and
// the connection's loop keeps serving other viewers while it works. The
// account and the service are removed again, also when a test fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/os/TestProgramCopy.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/kqauth/TestSupport_test.h"
#include "kqcore/libs/rfbsec/Ra2TestClient_test.h"
#include "kqcore/libs/rfbsec/SSecTypeRA2.h"
#include "kqcore/libs/rfbsec/ScriptedViewer_test.h"
#include "kqcore/libs/sysauth/SecurityPrincipal.h"
#include "kqcore/libs/sysauth/unix/TestAccounts_test.h"
#include "kqcore/libs/sysauth/unix/UnixSession.h"
#include "kqcore/libs/sysauth/unix/UserPasswdCheck.h"

namespace rfbsec {
namespace {

using test::str32;
using test::str8;
using test::u16;
using test::u32;
using test::u8;

const char kPassword[] = "Corr3ct horse!";
const char kBadPassword[] = "Either the username was not recognised, or the password was incorrect";

using sysauth::test::run;
using sysauth::test::setPassword;

// Makes one account and one PAM service per test and points the process-wide verifier settings at
// them. The constructor cannot use fatal assertions, so it records success in ready_ and SetUp()
// reports it. Without root, both constructor and destructor leave the system and those settings
// alone.
class SystemAuthLoginTest : public ::testing::Test {
 protected:
  SystemAuthLoginTest() : helper_(KTVQPAMHELPER_PATH, os::TestProgramCopy::rootTrustedBase()) {
    kqauth::test::useEnglishAndAllLetters();
    test::serverKey();
    test::viewerKey();
    // The process id keeps concurrent runs apart: process 1234 gets the user kqra1234u and the
    // service file /etc/pam.d/kqra1234pam. The shared prefix is what the stale-account removal
    // looks for.
    std::string base = "kqra" + std::to_string(getpid());
    user_ = base + "u";
    service_ = "/etc/pam.d/" + base + "pam";
    if (geteuid() != 0) return;
    sysauth::test::removeStaleTestAccounts("kqra");
    ready_ = helper_.ok() && run("useradd -M -N " + user_) && setPassword(user_, kPassword) &&
             writeService(false);
    sysauth::setPrincipalText("*:d");
    sysauth::pamApplicationNameParam().setParam((base + "pam").c_str(), plat::kPriorityDefault);
    sysauth::UserPasswdVerifierUnix::instance().setHelperPath(helper_.path().c_str());
  }
  ~SystemAuthLoginTest() override {
    if (geteuid() != 0) return;
    // The settings outlive the fixture, so they are put back here, while helper_ and its path
    // still exist.
    sysauth::UserPasswdVerifierUnix::instance().setHelperPath(nullptr);
    sysauth::pamApplicationNameParam().resetToDefault(false);
    sysauth::setPrincipalText("");
    run("userdel -f " + user_);
    unlink(service_.c_str());
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "test accounts need root";
    ASSERT_TRUE(ready_) << "test account or PAM service not made";
  }

  // When slow, the password step first sleeps 3 s, as a delay module would.
  bool writeService(bool slow) {
    // Opening truncates the file, so a second call replaces the service rather than adding to it.
    // The sleep line comes first and therefore delays the password check, while nodelay drops the
    // pause pam_unix makes after a failure. The flush makes the result cover write errors too.
    std::ofstream pam(service_);
    if (slow) pam << "auth required pam_exec.so quiet /bin/sleep 3\n";
    pam << "auth required pam_unix.so nodelay\naccount required pam_unix.so\n";
    return bool(pam.flush());
  }

  os::TestProgramCopy helper_;
  std::string user_, service_;
  bool ready_ = false;
};

// One viewer that has chosen RA2 (5) at 3.8 and exchanged keys.
struct Ra2Login {
  // The members are built in declaration order, so the session and the type's factory exist before
  // the client and this handshake. The server announces 4.1, the viewer answers 3.8, and the offer
  // is a list of one type, 5. On return the server is waiting for credentials.
  Ra2Login() : client(s, 5) {
    s.registry.secTypes = {5};
    s.expect("RFB 004.001\n");
    s.send("RFB 003.008\n");
    s.expect(u8(1) + u8(5));
    s.send(u8(5));
    client.keyExchange();
    EXPECT_EQ(client.open(), u8(1)) << "mask: user name and password";
  }
  void sendCredentials(const std::string& user, const std::string& password) {
    s.send(client.seal(str8(user) + str8(password)));
  }

  test::TestKeys keys;
  test::Session s{std::vector<int>{}};
  SSecTypeRA2Factory factory{&s.registry, &sysauth::UserPasswdVerifierUnix::instance(), &keys};
  test::Ra2Client client;
};

// ServerInit of the scripted desktop (64x32, "desk") at the start of `msg`.
void expectDesktop(const std::string& msg) {
  // The message is 4 bytes of size, 16 of pixel format and 8 for the length and text of the name,
  // 28 in total. The size check comes first because substr(20) throws on a shorter string. The
  // pixel format is not compared, and extra bytes after the name fail the last check.
  ASSERT_GE(msg.size(), 4u + 16u + 8u);
  EXPECT_EQ(msg.substr(0, 4), u16(64) + u16(32));
  EXPECT_EQ(msg.substr(20), str32("desk"));
}

TEST_F(SystemAuthLoginTest, AccountLogsInOverRA2AndAWrongPasswordIsRefused) {
  {
    // The inner scope ends this login before the refused ones begin.
    Ra2Login login;
    login.sendCredentials(user_, kPassword);
    EXPECT_EQ(login.client.open(), u32(0));
    EXPECT_STREQ(login.s.owner->conn.getSession()->getUserName(), user_.c_str());
    login.s.send(login.client.seal(u8(1)));
    expectDesktop(login.client.open());
  }
  for (const char* wrong : {"wrong", ""}) {
    SCOPED_TRACE(wrong);
    Ra2Login login;
    login.sendCredentials(user_, wrong);
    // At 3.8 a failed SecurityResult carries a reason, so the client sees 1 and the text, then the
    // close. Both passwords must give the same answer.
    EXPECT_EQ(login.client.open(), u32(1) + str32(kBadPassword));
    login.s.expectClosed();
  }
}

// A second viewer, with the None type, on the same loop as a Session.
struct NoneViewer {
  explicit NoneViewer(io::FdSelectManager& mgr) : mgr(mgr) {
    registry.secTypes = {1};
    int fds[2];
    iotest::socketPair(fds);
    viewerFd = fds[1];
    owner = std::make_unique<test::Owner>(new io::FdIo(fds[0], true, false), &registry);
    owner->conn.framebuffer = rfb::Rect(0, 0, 64, 32);
    owner->conn.name = plat::String("desk");
    owner->conn.start();
  }
  ~NoneViewer() {
    // The server side goes first, so it does not see its peer hang up during teardown.
    owner.reset();
    close(viewerFd);
  }
  // Only writes to the socket; the server handles the bytes when the loop next runs, as in take().
  void send(const std::string& bytes) {
    ASSERT_EQ(::write(viewerFd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  std::string take(size_t n) {
    // Waiting runs the shared loop, so the slow login's connection can progress here as well.
    // Bytes beyond n stay in got for the next call, and if the wait fails the shorter remainder is
    // returned.
    EXPECT_TRUE(iotest::runUntil(
        mgr, [&] { return iotest::readAvailable(viewerFd, got), got.size() >= n; },
        iotest::kDeadlineMs, 10));
    std::string out = got.substr(0, std::min(n, got.size()));
    got.erase(0, out.size());
    return out;
  }

  io::FdSelectManager& mgr;
  SSecTypeFactoryMgr registry;
  SSecTypeNoneFactory none{&registry, &kqauth::SSessionAnonFactory::instance()};
  std::unique_ptr<test::Owner> owner;
  int viewerFd = -1;
  std::string got;
};

TEST_F(SystemAuthLoginTest, SlowCheckLeavesOtherViewersServed) {
  // The service must be rewritten before the credentials are sent, since they start the check that
  // reads it.
  ASSERT_TRUE(writeService(true));
  Ra2Login slow;
  slow.sendCredentials(user_, kPassword);
  // The whole handshake of another viewer runs while PAM still sleeps.
  NoneViewer other(slow.s.mgr);
  EXPECT_EQ(other.take(12), "RFB 004.001\n");
  other.send("RFB 003.008\n");
  EXPECT_EQ(other.take(2), u8(1) + u8(1));
  other.send(u8(1));
  EXPECT_EQ(other.take(4), u32(0));
  other.send(u8(1));
  expectDesktop(other.take(4 + 16 + 4 + 4));
  // No session yet shows that the other handshake finished while the check was still pending. This
  // relies on that handshake taking less than the 3 s sleep.
  EXPECT_EQ(slow.s.owner->conn.getSession(), nullptr) << "the slow check answered first";
  // Now the delayed result is awaited, showing that the slow login still succeeds after the other
  // viewer was served.
  EXPECT_EQ(slow.client.open(), u32(0));
  ASSERT_NE(slow.s.owner->conn.getSession(), nullptr);
  EXPECT_STREQ(slow.s.owner->conn.getSession()->getUserName(), user_.c_str());
}

}  // namespace
}  // namespace rfbsec
