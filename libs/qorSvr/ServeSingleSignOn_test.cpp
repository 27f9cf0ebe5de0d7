// Kerberos single sign-on through the server program, against a realm of the
// test's own (krb5kdc on loopback, the server's keytab through KRB5_KTNAME,
// the viewer's ticket from kinit): SSO_256 at 3.8 with the RA2 test client
// and the reference viewer's initiator, method 4 at 5.0 with the reference
// viewer, with and without StopSsoIfAuthPackageFails; a viewer without a
// matching package falls back to user name and password; delegated
// credentials land in the user's own cache, and a link placed there in
// advance is not followed. Accounts and files go again; every process is
// stopped by its pid.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/os/User.h"
#include "kqcore/libs/sysauth/unix/TestAccounts_test.h"
#include "libs/qorSvr/Ra2Wire_test.h"
#include "libs/qorSvr/RunProgram_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "libs/qorSvr/ServerCopy_test.h"
#include "libs/sso/unix/TestKdc_test.h"
#include "tools/refviewer/KerberosInitiator.h"

namespace qorSvr {
namespace {

using ra2wire::ra2Be;
using ra2wire::ra2Str8;
using ra2wire::ra2U16;
using ra2wire::ra2U32;
using ra2wire::ra2U8;
using sysauth::test::run;
using sysauth::test::setPassword;

// Starts the server program against a private Kerberos realm and judges each logon by what the
// viewer was told, what the server logged and, for delegation, what lies at the cache path. The
// fixture makes the realm, one account and a PAM service once for the suite; settings() points
// servers at them. Sso38Viewer speaks the 3.8 exchange in process and finds its ticket through the
// KRB5CCNAME that suite setup exports, while the 5.0 test runs the viewer program as a child with
// its own environment. The coprocess test walks the first steps of login() by hand to time one
// server answer.
const char kAccountPassword[] = "S1ngle sign-on!";
constexpr int kSso256 = 131;

// A 3.8 viewer choosing SSO_256: the RA2 key exchange, then the SSO
// exchange with the viewer's own initiator inside the protected stream.
class Sso38Viewer {
 public:
  explicit Sso38Viewer(int fd) : wire(fd), client(wire, kSso256), stream(wire, client) {}

  // "kerberos" or "password" with the desktop seen, or what went wrong.
  std::string login(const refviewer::KerberosOptions& kerberos, const std::string& user,
                    const std::string& password) {
    // An RFB version message is exactly 12 bytes, so nothing of the type list that follows is
    // consumed here.
    if (!wire.ok() || wire.take(12).rfind("RFB ", 0) != 0) return "no server";
    wire.send("RFB 003.008\n");
    std::string count = wire.take(1);
    if (count.size() != 1) return "no security types";
    // The cast keeps a count above 127 from turning negative where char is signed. A count of 0
    // leaves the list empty and ends in "SSO_256 not offered".
    std::string offered = wire.take(uint8_t(count[0]));
    if (offered.find(char(kSso256)) == std::string::npos) return "SSO_256 not offered";
    wire.send(ra2U8(kSso256));
    client.keyExchange();
    if (stream.read(1) != ra2U8(1)) return "no SSO version";
    stream.write(ra2U8(1));
    // The package count goes first, then one string per package. For {"Kerberos"} these are the
    // bytes silentCoprocess() writes by hand after the version byte.
    std::string list = ra2U32(uint32_t(kerberos.packages.size()));
    for (const std::string& p : kerberos.packages) list += ra2Str8(p);
    stream.write(list);
    std::string how = "password";
    // Attempts until one succeeds or the server asks for the password.
    for (int length; (length = uint8_t(stream.read(1)[0])) != 0;) {
      // These bytes must be consumed to stay in step, but their content is not needed: the tests
      // offer one package at a time.
      stream.read(size_t(length));
      std::string principal;
      // A flag of 0 means a principal follows as a length byte and its text; with any other value
      // the principal stays empty. The inner read runs first, as it supplies the outer one's size.
      if (stream.read(1) == ra2U8(0)) principal = stream.read(uint8_t(stream.read(1)[0]));
      if (attempt(kerberos, principal)) {
        how = "kerberos";
        break;
      }
    }
    // Credentials go out only after the zero byte. After a successful attempt the server's next
    // message is already the result, so nothing may be sent here.
    if (how == "password") stream.write(ra2Str8(user) + ra2Str8(password));
    uint32_t result = stream.readU32();
    // A refusal carries a reason with a 32-bit length. Returning it as the outcome makes a failed
    // comparison print the server's own words.
    if (result != 0) return stream.read(stream.readU32());
    int bytesPerPixel = 4;
    if (!ra2wire::ra2Desktop(stream, kWidth, kHeight, &bytesPerPixel) ||
        !ra2wire::ra2Update(stream, bytesPerPixel))
      return "no desktop";
    return how;
  }

  // Members are built in the order declared here: client takes wire, and stream takes both, so
  // this order must stay.
  ra2wire::SocketWire wire;
  rfbsec::test::Ra2Client client;
  ra2wire::Ra2Stream stream;

 private:
  // Runs one token exchange to its end. The server closes it with a length of 0 for success or
  // 0xFFFF for failure, and after a failure login() goes on to the next round.
  bool attempt(const refviewer::KerberosOptions& kerberos, const std::string& principal) {
    refviewer::KerberosInitiator initiator(kerberos, principal);
    std::vector<uint8_t> reply, token;
    // The first step has no server reply to work on; it yields the token that opens the exchange.
    initiator.step(reply, token);
    for (;;) {
      stream.write(ra2U16(int(token.size())) + std::string(token.begin(), token.end()));
      // Keeps reading while the initiator has nothing to send. A last server token may complete
      // its side and leave token empty; the next length read is then the verdict, not a cue to
      // send.
      for (;;) {
        uint32_t length = ra2Be(stream.read(2));
        if (length == 0) return true;
        // Tested before the value is used as a size, so a real token can be at most 65534 bytes
        // long.
        if (length == 0xFFFF) return false;
        std::string bytes = stream.read(length);
        reply.assign(bytes.begin(), bytes.end());
        initiator.step(reply, token);
        if (!token.empty()) break;
      }
    }
  }
};

class SsoServeTest : public ::testing::Test {
 protected:
  // Names carry the process id: pid 4321 gives the account kqsn4321u and the service kqsn4321pam.
  // An early return leaves ready_ false, and without root kdc_ stays null, which is why SetUp()
  // tests for root before it touches kdc_.
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    sysauth::test::removeStaleTestAccounts("kqsn");
    base_ = "kqsn" + std::to_string(getpid());
    user_ = base_ + "u";
    service_ = base_ + "pam";
    kdc_ = new sso::test::TestKdc;
    if (!kdc_->ok()) return;
    std::string d = kdc_->dir();
    std::ofstream pam("/etc/pam.d/" + service_);
    pam << "auth required pam_unix.so nodelay\naccount required pam_unix.so\n";
    pam.close();
    spool_ = d + "/spool";
    mkdir(spool_.c_str(), 01777);
    // mkdir's mode is cut by the umask (01777 under 022 becomes 01755), so it is set again to let
    // every account create files in the spool.
    chmod(spool_.c_str(), 01777);
    // The chain stops at the first failure and its order matters: the password needs the account,
    // and kinit needs the keytab written with the user's principal. The PAM file is closed
    // beforehand so that good() also covers the final flush.
    ready_ = pam.good() && run("useradd -M -N " + user_) && setPassword(user_, kAccountPassword) &&
             kdc_->addPrincipal(sso::test::TestKdc::servicePrincipal(), d + "/server.keytab") &&
             kdc_->addPrincipal(user_, d + "/user.keytab") &&
             kdc_->kinit(user_, d + "/user.keytab", "FILE:" + d + "/user.cc") &&
             !kdc_->libraryLink().empty();
    setenv("KRB5CCNAME", ("FILE:" + d + "/user.cc").c_str(), 1);
  }
  static void TearDownTestSuite() {
    // The names are set before anything is created, so this also runs after a setup that stopped
    // halfway; the command's result is ignored.
    if (!user_.empty()) run("userdel -f " + user_);
    if (!service_.empty()) unlink(("/etc/pam.d/" + service_).c_str());
    delete kdc_;
    kdc_ = nullptr;
    unsetenv("KRB5CCNAME");
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "test accounts need root";
    if (!kdc_->ok()) GTEST_SKIP() << kdc_->error();
    // A missing prerequisite of the machine skips the test, but a realm, account or service that
    // could not be made is a failure.
    ASSERT_TRUE(ready_) << "realm, account or PAM service not made";
    if (x_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    rfbsec::test::viewerKey();
  }

  std::vector<std::string> settings(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> s = {"Authentication=SingleSignOn,SystemAuth",
                                  "Encryption=AlwaysOn",
                                  "SecurityTypes=SSO_256,RA2",
                                  "PamApplicationName=" + service_,
                                  "Permissions=" + user_ + ":f",
                                  "RsaPrivateKeyFile=" + keys_.dir() + "/private.key",
                                  "RsaModulusBits=1024",
                                  "StartUI=0",
                                  "_SsoLibPath=" + kdc_->dir() + "/ssolib",
                                  "KerberosCacheName=FILE:" + spool_ + "/krb5cc_$UID"};
    // Extras come last. silentCoprocess() repeats SecurityTypes and Encryption this way and counts
    // on the later value taking effect.
    s.insert(s.end(), extra.begin(), extra.end());
    return s;
  }
  std::vector<std::pair<std::string, std::string>> serverEnv() const {
    return {{"KRB5_CONFIG", kdc_->conf()},
            {"KRB5_KTNAME", "FILE:" + kdc_->dir() + "/server.keytab"}};
  }
  static refviewer::KerberosOptions kerberos(bool delegate, const std::string& package) {
    refviewer::KerberosOptions k;
    k.library = kdc_->dir() + "/ssolib";
    k.delegate = delegate;
    k.packages = {package};
    return k;
  }
  // Must name the same file as KerberosCacheName in settings(), with $UID as the decimal user id:
  // krb5cc_1005 for uid 1005.
  std::string cachePath() const {
    os::UserInfo account;
    os::lookupUser(account, true, user_.c_str(), 0);
    return spool_ + "/krb5cc_" + std::to_string(account.pw.pw_uid);
  }
  uid_t uid() const {
    os::UserInfo account;
    os::lookupUser(account, true, user_.c_str(), 0);
    return account.pw.pw_uid;
  }

  void silentCoprocess();

  static sso::test::TestKdc* kdc_;
  static std::string base_, user_, service_, spool_;
  static bool ready_;
  // Never started; only its directory is used, to hold the server's private key.
  RunProgram keys_;
  Xvfb x_;
};

sso::test::TestKdc* SsoServeTest::kdc_ = nullptr;
std::string SsoServeTest::base_, SsoServeTest::user_, SsoServeTest::service_, SsoServeTest::spool_;
bool SsoServeTest::ready_ = false;

TEST_F(SsoServeTest, KerberosAtVersion38WithPasswordFallBack) {
  Server server(x_, {}, freePort(), settings(), {}, serverEnv());
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();
  std::string cache = cachePath();
  // Nothing may be left at the path, so that the file found below can only come from this logon.
  unlink(cache.c_str());

  {
    Sso38Viewer v(server.connect());
    // The password is empty, so this logon cannot succeed by way of the fallback.
    EXPECT_EQ(v.login(kerberos(true, "Kerberos"), user_, ""), "kerberos") << server.run.err();
  }
  struct stat st {};
  // lstat looks at the entry itself; stat would report on whatever a link points to.
  ASSERT_EQ(lstat(cache.c_str(), &st), 0) << server.run.err();
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, uid()) << "the delegated credentials are the user's";
  EXPECT_NE(server.run.err().find("Mapped principal \"" + user_ + "@" + sso::test::TestKdc::kRealm +
                                  "\" to user \"" + user_ + "\""),
            std::string::npos);

  // Without a package the server knows: user name and password.
  {
    Sso38Viewer v(server.connect());
    EXPECT_EQ(v.login(kerberos(false, "NTLM"), user_, kAccountPassword), "password");
  }

  // A link the user placed at the cache path is not followed: saving fails
  // that attempt, and the password follows.
  unlink(cache.c_str());
  // The known content shows whether anything was written or truncated through the link.
  std::string target = kdc_->dir() + "/victim";
  std::ofstream(target) << "keep";
  ASSERT_EQ(symlink(target.c_str(), cache.c_str()), 0);
  // lchown gives the link itself to the user, where chown would change the target's owner. The
  // group id of -1 leaves the group as it is.
  ASSERT_EQ(lchown(cache.c_str(), uid(), uid_t(-1)), 0);
  {
    Sso38Viewer v(server.connect());
    EXPECT_EQ(v.login(kerberos(true, "Kerberos"), user_, kAccountPassword), "password");
  }
  EXPECT_EQ(readFile(target), "keep");
  // The entry must still be a link: the server has neither replaced nor removed it.
  ASSERT_EQ(lstat(cache.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(server.run.err().find("symbolic link"), std::string::npos) << server.run.err();
  unlink(cache.c_str());
}

TEST_F(SsoServeTest, MethodFourAtVersion50) {
  for (const char* stop : {"1", "0"}) {
    SCOPED_TRACE(std::string("StopSsoIfAuthPackageFails=") + stop);
    Server server(x_, {}, freePort(), settings({std::string("StopSsoIfAuthPackageFails=") + stop}),
                  {}, serverEnv());
    ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();
    for (const char* package : {"Kerberos", "NTLM"}) {
      SCOPED_TRACE(package);
      RunProgram viewer;
      // Both viewers hold the right password, so exit code 0 alone does not show that Kerberos was
      // used; the log checks after the loop do.
      viewer.env = {{"KQ_VIEWER_PASSWORD", kAccountPassword},
                    {"KRB5_CONFIG", kdc_->conf()},
                    {"KRB5CCNAME", "FILE:" + kdc_->dir() + "/user.cc"}};
      viewer.start(
          REFVIEWER_PATH,
          {"-proto", "5.0", "-suite", "RA4_128", "-user", user_, "-passwordenv",
           "KQ_VIEWER_PASSWORD", "-ssolib", kdc_->dir() + "/ssolib", "-ssopackages", package,
           "-updates", "1", "-timeout", "60000", "127.0.0.1:" + std::to_string(server.port())});
      ASSERT_EQ(viewer.wait(120), 0) << viewer.err() << "\n" << server.run.err();
      EXPECT_NE(viewer.out().find("protocol 5.0, desktop "), std::string::npos) << viewer.out();
    }
    // One log covers both viewers: the "SSO username" line belongs to the Kerberos run, the
    // "Ending SSO attempt" line to the NTLM run.
    std::string log = server.run.err();
    EXPECT_NE(log.find("SSO username \"" + user_ + "\""), std::string::npos) << log;
    EXPECT_NE(log.find("Ending SSO attempt, no credentials established"), std::string::npos)
        << "the viewer without the package went on to the password";
  }
}

// A server beside a root coprocess that never answers: the SSO attempt that
// waits for it fails after the channel's limit and the viewer is asked for
// its password, while a viewer already in session keeps it.
TEST_F(SsoServeTest, SilentCoprocessFailsOneLogonOnly) {
  try {
    silentCoprocess();
  } catch (const plat::Exception& e) {
    ADD_FAILURE() << e.str();
  }
}

void SsoServeTest::silentCoprocess() {
  ServerCopy copy;
  ASSERT_TRUE(copy.ok());
  // The server runs as the test user here, so it needs a key directory which that account owns.
  std::string keys = kdc_->dir() + "/runner-keys";
  mkdir(keys.c_str(), 0700);
  ASSERT_EQ(chown(keys.c_str(), uid(), uid_t(-1)), 0);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // The test's end must not pass to the server, while pair[1] stays inheritable because its number
  // is handed over in ROOT_COPROCESS_FD.
  fcntl(pair[0], F_SETFD, FD_CLOEXEC);
  int port = freePort();
  RunProgram server;
  server.asUser = uid();
  server.env = {{"DISPLAY", x_.name()}, {"ROOT_COPROCESS_FD", std::to_string(pair[1])}};
  std::vector<std::string> args = {"-virtual", "RfbPort=" + std::to_string(port), "localhost=1",
                                   "Log=*:stderr:30", "RootSecurity=0"};
  for (std::string setting : settings({"SecurityTypes=SSO_256,None", "Encryption=PreferOn"})) {
    if (setting.rfind("RsaPrivateKeyFile=", 0) == 0) setting = "RsaPrivateKeyFile=" + keys + "/k";
    args.push_back(setting);
  }
  server.start(copy.path(), args);
  // The server now has its own copy of this end. The test keeps pair[0] open and unread to the
  // end: closing it earlier would show the server a closed channel instead of a silent one.
  close(pair[1]);
  ASSERT_TRUE(server.waitForStderr("agent connected")) << server.err();
  // Shows that the server took up the channel; otherwise the SSO attempt could fail for another
  // reason than the silence.
  ASSERT_NE(server.err().find("Coprocess on fd"), std::string::npos) << server.err();

  refviewer::ViewerOptions options;
  options.timeoutMs = 120000;
  std::string error;
  // Admitted through None before the SSO logon begins, so it is already in session while that
  // logon waits.
  std::unique_ptr<refviewer::Viewer> other = desktopViewer(connectRetrying(port), options, &error);
  ASSERT_TRUE(other) << error << "\n" << server.err();

  Sso38Viewer v(connectRetrying(port));
  ASSERT_TRUE(v.wire.ok());
  // Taken before the handshake, so the measured time includes the key exchange as well as the
  // wait.
  auto started = Clock::now();
  ASSERT_EQ(v.wire.take(12).rfind("RFB ", 0), 0u);
  v.wire.send("RFB 003.008\n");
  v.wire.take(uint8_t(v.wire.take(1)[0]));
  v.wire.send(ra2U8(kSso256));
  v.client.keyExchange();
  ASSERT_EQ(v.stream.read(1), ra2U8(1));
  v.stream.write(ra2U8(1) + ra2U32(1) + ra2Str8("Kerberos"));
  // Raised before the blocking read, since the answer is due only once the server gives up on the
  // coprocess.
  v.wire.setTimeoutSeconds(90);
  // This is the zero length byte that ends the rounds in login().
  EXPECT_EQ(v.stream.read(1), ra2U8(0)) << "the password is asked for instead";
  auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
  // The cast drops fractions, so a wait of 29.9 seconds counts as 29 and still passes.
  EXPECT_GE(waited, 29) << "the coprocess's limit";
  EXPECT_LT(waited, 90);
  EXPECT_NE(server.err().find("SSO retrying: "), std::string::npos) << server.err();

  // The viewer already in session is served again.
  try {
    other->requestUpdate(false);
    other->readUntilUpdateEnd();
  } catch (const plat::Exception& e) {
    ADD_FAILURE() << "the other viewer: " << e.str() << "\n" << server.err();
  }
  EXPECT_EQ(other->framebuffer().width(), kWidth);
  close(pair[0]);
}

}  // namespace
}  // namespace qorSvr
