// System accounts through the server program: RA2 logins at 3.8 with real
// test accounts under a PAM service of the test's own, the refusals of a
// wrong password, an expired and a locked account, permissions from the
// principal list for a user and for a group, a slow PAM check that leaves
// another viewer served, and the server run as an unprivileged user beside
// the root coprocess. Accounts, groups and files are removed again, also
// when a test fails; every process is stopped by its pid.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/libs/sysauth/unix/TestAccounts_test.h"
#include "libs/qorSvr/Ra2Wire_test.h"
#include "libs/qorSvr/RunProgram_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "libs/qorSvr/V5Logon_test.h"
#include "tools/refviewer/Encodings.h"
#include "tools/v5client/Session.h"

namespace qorSvr {
namespace {

using ra2wire::ra2Be;
using ra2wire::ra2Str8;
using ra2wire::ra2U16;
using ra2wire::ra2U8;
using sysauth::test::run;
using sysauth::test::setPassword;

const char kAccountPassword[] = "Corr3ct horse!";
// RA2 with user name and password, no re-key.
constexpr int kType = 5;

// One viewer logging in with RA2 at 3.8.
class Ra2Viewer {
 public:
  explicit Ra2Viewer(int fd, int keyBits = 1024)
      : wire(fd), client(wire, kType, keyBits), stream(wire, client) {}

  // Version, type, key exchange and the mask; false (with a failure) when
  // any of it goes wrong.
  bool start() {
    if (!wire.ok()) return false;
    if (wire.take(12).rfind("RFB ", 0) != 0) return false;
    wire.send("RFB 003.008\n");
    std::string count = wire.take(1);
    if (count.size() != 1) return false;
    std::string offered = wire.take(uint8_t(count[0]));
    if (offered.find(char(kType)) == std::string::npos) {
      ADD_FAILURE() << "RA2 (5) not offered";
      return false;
    }
    wire.send(ra2U8(kType));
    client.keyExchange();
    if (::testing::Test::HasFailure()) return false;
    std::string mask = stream.read(1);
    EXPECT_EQ(mask, ra2U8(1)) << "mask: user name and password";
    return mask == ra2U8(1);
  }
  void sendCredentials(const std::string& user, const std::string& password) {
    stream.write(ra2Str8(user) + ra2Str8(password));
  }
  // "ok", or the reason the server gave.
  std::string result() {
    std::string r = stream.read(4);
    if (r.size() != 4) return "no result";
    if (ra2Be(r) == 0) return "ok";
    return stream.read(ra2Be(stream.read(4)));
  }
  // ClientInit and ServerInit: true when the whole desktop is offered.
  bool desktop() { return ra2wire::ra2Desktop(stream, kWidth, kHeight, &bytesPerPixel_); }
  // A whole update of a small area, asked for now.
  bool update() { return ra2wire::ra2Update(stream, bytesPerPixel_); }
  // Whether the server has sent anything not yet read.
  bool hasPendingBytes() { return wire.hasData(); }

  ra2wire::SocketWire wire;
  rfbsec::test::Ra2Client client;
  ra2wire::Ra2Stream stream;

 private:
  int bytesPerPixel_ = 4;
};

class SystemAuthServeTest : public ::testing::Test {
 protected:
  SystemAuthServeTest() {
    base_ = "kqsv" + std::to_string(getpid());
    group_ = base_ + "g";
    user_ = base_ + "u";
    viewOnly_ = base_ + "o";
    slow_ = base_ + "s";
    expired_ = base_ + "e";
    locked_ = base_ + "l";
    nobody_ = base_ + "n";
    runner_ = base_ + "r";
    home_ = "/tmp/" + base_ + "home";
    service_ = base_ + "pam";
    if (geteuid() != 0) return;
    sysauth::test::removeStaleTestAccounts("kqsv");
    ready_ = run("groupadd " + group_);
    for (const std::string* u : {&user_, &slow_})
      ready_ = ready_ && run("useradd -M -N -G " + group_ + " " + *u);
    for (const std::string* u : {&viewOnly_, &expired_, &locked_, &nobody_})
      ready_ = ready_ && run("useradd -M -N " + *u);
    for (const std::string* u : {&user_, &slow_, &viewOnly_, &expired_, &locked_, &nobody_})
      ready_ = ready_ && setPassword(*u, kAccountPassword);
    ready_ = ready_ && run("chage -E 0 " + expired_) && run("usermod -L " + locked_) &&
             run("useradd -m -N -d " + home_ + " " + runner_);
    // The password step of the slow account sleeps 3 s first, as a delay
    // module would; the others go straight on.
    std::ofstream pam("/etc/pam.d/" + service_);
    pam << "auth [success=1 default=ignore] pam_succeed_if.so quiet user != " << slow_
        << "\nauth optional pam_exec.so quiet /bin/sleep 3"
        << "\nauth required pam_unix.so nodelay\naccount required pam_unix.so\n";
    pam.close();
    ready_ =
        ready_ && pam.good() && copy_.ok() && copy_.addBeside("ktvqpamhelper", KTVQPAMHELPER_PATH);
  }
  ~SystemAuthServeTest() override {
    if (geteuid() != 0) return;
    for (const std::string* u :
         {&user_, &slow_, &viewOnly_, &expired_, &locked_, &nobody_, &runner_})
      run("userdel -f " + *u);
    run("groupdel " + group_);
    unlink(("/etc/pam.d/" + service_).c_str());
    run("rm -rf " + home_);
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "test accounts need root";
    ASSERT_TRUE(ready_) << "test accounts, PAM service or program copy not made";
    if (x_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    rfbsec::test::viewerKey();
  }

  // What the server (or the coprocess) is to use.
  std::vector<std::string> settings(const std::string& keyFile) const {
    return {"Authentication=SystemAuth",
            "Encryption=AlwaysOn",
            "SecurityTypes=RA2",
            "PamApplicationName=" + service_,
            "Permissions=%" + group_ + ":f," + viewOnly_ + ":v",
            "RsaPrivateKeyFile=" + keyFile,
            "RsaModulusBits=1024",
            "BlacklistThreshold=100",
            "StartUI=0"};
  }

  // The root coprocess running the server as the runner account on `port`
  // with `server` settings (and a key and `own` settings of the coprocess's
  // own).
  void startCoprocess(RunProgram& coprocess, int port, const std::vector<std::string>& server,
                      const std::vector<std::string>& own = {}) {
    chmod(coprocess.dir().c_str(), 0755);
    std::vector<std::string> args = {"-user",
                                     runner_,
                                     "-keyfile",
                                     coprocess.dir() + "/keys/root.key",
                                     "PamApplicationName=" + service_,
                                     "Log=*:stderr:30",
                                     "RsaModulusBits=1024"};
    args.insert(args.end(), own.begin(), own.end());
    args.insert(args.end(), {"--", copy_.path(), "-virtual", "RfbPort=" + std::to_string(port),
                             "localhost=1", "Log=*:stderr:30"});
    args.insert(args.end(), server.begin(), server.end());
    coprocess.env = {{"DISPLAY", x_.name()}};
    coprocess.start(KTVQROOTCOPROC_PATH, args);
  }

  // The server with RA2 logins as settings() has them under the coprocess
  // (with `own` settings of its own); its port once the agent is there, 0
  // when it is not.
  int startRa2UnderCoprocess(RunProgram& coprocess, bool rootSecurity,
                             const std::vector<std::string>& own = {}) {
    int port = freePort();
    std::vector<std::string> server = settings(home_ + "/private.key");
    server.emplace_back(rootSecurity ? "RootSecurity=1" : "RootSecurity=0");
    startCoprocess(coprocess, port, server, own);
    return coprocess.waitForStderr("agent connected") ? port : 0;
  }
  static std::function<int()> connector(int port) {
    return [port] { return refviewer::connectTcp("127.0.0.1:" + std::to_string(port), 2000); };
  }

  // "ok" with the desktop seen, or the refusal.
  static std::string login(int fd, const std::string& user, const std::string& password,
                           int keyBits = 1024) {
    try {
      Ra2Viewer v(fd, keyBits);
      if (!v.start()) return "no security phase";
      v.sendCredentials(user, password);
      std::string result = v.result();
      if (result != "ok") return result;
      return v.desktop() && v.update() ? "ok" : "no desktop";
    } catch (const plat::Exception& e) {
      return std::string("error: ") + e.str();
    }
  }

  std::string base_, group_, user_, viewOnly_, slow_, expired_, locked_, nobody_, runner_;
  std::string home_, service_;
  bool ready_ = false;
  ServerCopy copy_;
  Xvfb x_;
};

// The first step of every check, for every login.
TEST_F(SystemAuthServeTest, AccountsLogInOrAreRefusedWithTheirReasons) {
  RunProgram keys;
  Server server(x_, {}, freePort(), settings(keys.dir() + "/private.key"), copy_.path());
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();

  const struct {
    std::string user;
    const char* password;
    std::string expected;
  } cases[] = {
      {user_, kAccountPassword, "ok"},
      {viewOnly_, kAccountPassword, "ok"},
      {user_, "wrong", kBadPasswordText},
      {"", kAccountPassword, kBadPasswordText},
      {expired_, kAccountPassword, "Account expired"},
      {locked_, kAccountPassword, kBadPasswordText},
      {nobody_, kAccountPassword, "Access is denied"},
      // Still serving after every refusal.
      {user_, kAccountPassword, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + "/" + c.password);
    EXPECT_EQ(login(server.connect(), c.user, c.password), c.expected) << server.run.err();
  }
  std::string err = server.run.err();
  // The group's rights for one, the user's own for the other.
  EXPECT_NE(err.find("as " + user_ + " (f permissions)"), std::string::npos) << err;
  EXPECT_NE(err.find("as " + viewOnly_ + " (v permissions)"), std::string::npos) << err;
  EXPECT_EQ(err.find(kAccountPassword), std::string::npos);
  EXPECT_EQ(server.terminate(), 0) << err;
}

// A 5.0 viewer (RA4 with the user-and-password method) past ServerInit
// with a full picture: "ok", or what ended it.
std::string loginV5(int fd, const std::string& user, const std::string& password) {
  return v5Logon(fd, user, password);
}

TEST_F(SystemAuthServeTest, AccountsLogInOverProtocol5) {
  RunProgram keys;
  std::vector<std::string> security = settings(keys.dir() + "/private.key");
  security.emplace_back("Encryption=RA4_128");
  Server server(x_, {}, freePort(), security, copy_.path());
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();
  EXPECT_EQ(loginV5(server.connect(), user_, kAccountPassword), "ok") << server.run.err();
  // Before initialisation a 5.0 viewer learns only that authentication
  // failed, whatever the reason.
  for (const std::string* user : {&user_, &expired_}) {
    std::string refused =
        loginV5(server.connect(), *user, *user == user_ ? "wrong" : kAccountPassword);
    EXPECT_NE(refused.find("An authentication error occurred"), std::string::npos) << refused;
  }
  EXPECT_EQ(loginV5(server.connect(), viewOnly_, kAccountPassword), "ok") << server.run.err();
  std::string err = server.run.err();
  EXPECT_NE(err.find("as " + user_ + " (f permissions)"), std::string::npos) << err;
  EXPECT_NE(err.find("as " + viewOnly_ + " (v permissions)"), std::string::npos) << err;
  EXPECT_EQ(server.terminate(), 0) << server.run.err();
}

// While PAM holds one viewer's check, another viewer is answered: its
// update arrives before the first viewer's result has been sent.
void expectSlowCheckLeavesOthersServed(const std::function<int()>& connect, const std::string& fast,
                                       const std::string& slow) {
  Ra2Viewer other(connect());
  ASSERT_TRUE(other.start());
  other.sendCredentials(fast, kAccountPassword);
  ASSERT_EQ(other.result(), "ok");
  ASSERT_TRUE(other.desktop());

  Ra2Viewer waiting(connect());
  ASSERT_TRUE(waiting.start());
  waiting.sendCredentials(slow, kAccountPassword);
  EXPECT_TRUE(other.update());
  EXPECT_TRUE(other.update());
  EXPECT_FALSE(waiting.hasPendingBytes()) << "the slow check was answered first";
  EXPECT_EQ(waiting.result(), "ok");
}

TEST_F(SystemAuthServeTest, SlowCheckLeavesOtherViewersServed) {
  RunProgram keys;
  Server server(x_, {}, freePort(), settings(keys.dir() + "/private.key"), copy_.path());
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();
  expectSlowCheckLeavesOthersServed([&] { return server.connect(); }, user_, slow_);
  EXPECT_EQ(server.terminate(), 0) << server.run.err();
}

// The server as an unprivileged account, its checks answered by the root
// coprocess: over the channel while the server runs RA2 itself, and with
// `RootSecurity` the whole security phase in the coprocess with its key.
TEST_F(SystemAuthServeTest, UnprivilegedServerLogsInThroughTheCoprocess) {
  for (bool rootSecurity : {false, true}) {
    SCOPED_TRACE(rootSecurity ? "RootSecurity" : "checks only");
    RunProgram coprocess;
    int port = startRa2UnderCoprocess(coprocess, rootSecurity);
    ASSERT_NE(port, 0) << coprocess.err();
    EXPECT_NE(coprocess.err().find("Coprocess on fd"), std::string::npos) << coprocess.err();
    auto connect = connector(port);
    EXPECT_EQ(login(connect(), user_, kAccountPassword), "ok") << coprocess.err();
    EXPECT_EQ(login(connect(), user_, "wrong"), kBadPasswordText) << coprocess.err();
    EXPECT_EQ(login(connect(), expired_, kAccountPassword), "Account expired");
    expectSlowCheckLeavesOthersServed(connect, user_, slow_);
    std::string err = coprocess.err();
    EXPECT_EQ(err.find("Using root coprocess for security phase") != std::string::npos,
              rootSecurity)
        << err;
    EXPECT_NE(err.find("as " + user_ + " (f permissions)"), std::string::npos) << err;
    coprocess.signal(SIGTERM);
    EXPECT_EQ(coprocess.wait(60), 0) << err;
  }
}

// 5.0 over TCP and 6.0 over UDP with the whole security phase in the
// coprocess: the suite, the key exchange with the coprocess's key and the
// password check run there, and the server goes on under the keys and
// record counters handed back (6.0 with its media keyed from them).
TEST_F(SystemAuthServeTest, Protocols5And6LogInThroughTheCoprocess) {
  RunProgram coprocess;
  int port = freePort();
  std::vector<std::string> server = settings(home_ + "/private.key");
  server.insert(server.end(), {"Encryption=RA4_128,RA4ne_128", "RootSecurity=1"});
  startCoprocess(coprocess, port, server);
  ASSERT_TRUE(coprocess.waitForStderr("agent connected")) << coprocess.err();
  auto connect = connector(port);
  EXPECT_EQ(loginV5(connect(), user_, kAccountPassword), "ok") << coprocess.err();
  std::string refused = loginV5(connect(), user_, "wrong");
  EXPECT_NE(refused.find("An authentication error occurred"), std::string::npos) << refused;

  // RA4ne changes the records' protection once the server has taken over.
  const struct {
    const char* suite;
    bool right;
  } cases[] = {{"RA4_128", true}, {"RA4ne_128", true}, {"RA4_128", false}};
  for (const auto& [suite, right] : cases) {
    SCOPED_TRACE(std::string(suite) + (right ? " right password" : " wrong password"));
    RunProgram viewer;
    viewer.env = {{"KQ_VIEWER_PASSWORD", right ? kAccountPassword : "wrong"}};
    viewer.start(REFVIEWER_PATH, {"-proto", "6.0", "-transport", "sctp", "-suite", suite, "-user",
                                  user_, "-passwordenv", "KQ_VIEWER_PASSWORD", "-timeout", "60000",
                                  "-idle", "1000", "127.0.0.1:" + std::to_string(port)});
    int code = viewer.wait(120);
    if (right) {
      EXPECT_EQ(code, 0) << viewer.err() << coprocess.err();
      EXPECT_NE(viewer.out().find("protocol 6.0, desktop "), std::string::npos) << viewer.out();
      // The picture came as media under keys derived from the handed-back state.
      size_t frames = viewer.out().find(", frames ");
      ASSERT_NE(frames, std::string::npos) << viewer.out();
      EXPECT_GE(std::atol(viewer.out().c_str() + frames + 9), 1) << viewer.out();
    } else {
      EXPECT_NE(code, 0) << viewer.out();
      EXPECT_NE(viewer.err().find("An authentication error occurred"), std::string::npos)
          << viewer.err();
    }
  }
  std::string err = coprocess.err();
  EXPECT_NE(err.find("Using root coprocess for security phase"), std::string::npos) << err;
  // Chosen in the coprocess, taken over by the server.
  std::string own, serverLines;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    (line.find(" ktvqrootcoproc[") != std::string::npos ? own : serverLines) += line + "\n";
  EXPECT_NE(own.find("Choosing cipher suite RA4_128 [0x0202]"), std::string::npos) << err;
  EXPECT_EQ(serverLines.find("Choosing cipher suite"), std::string::npos) << err;
  EXPECT_NE(err.find("Using cipher suite RA4_128 [0x0202]"), std::string::npos) << err;
  EXPECT_NE(err.find("Using cipher suite RA4ne_128 [0x0204]"), std::string::npos) << err;
  EXPECT_NE(err.find("as " + user_ + " (f permissions)"), std::string::npos) << err;
  EXPECT_EQ(err.find(kAccountPassword), std::string::npos);
  coprocess.signal(SIGTERM);
  EXPECT_EQ(coprocess.wait(60), 0) << err;
}

// None in the coprocess admits the viewer with the anonymous session, as in
// process: never with the server's own account and its rights. The same
// for a 5.0 viewer whose flow is none.
TEST_F(SystemAuthServeTest, NoneThroughTheCoprocessIsAnonymous) {
  RunProgram coprocess;
  int port = freePort();
  startCoprocess(coprocess, port,
                 {"SecurityTypes=None", "Authentication=None", "Encryption=RA4_128",
                  "RsaPrivateKeyFile=" + home_ + "/private.key", "RsaModulusBits=1024",
                  "Permissions=" + runner_ + ":f", "StartUI=0", "RootSecurity=1"});
  ASSERT_TRUE(coprocess.waitForStderr("agent connected")) << coprocess.err();
  refviewer::Viewer viewer(refviewer::connectTcp("127.0.0.1:" + std::to_string(port), 2000), true);
  refviewer::ViewerOptions options;
  options.timeoutMs = 30000;
  try {
    viewer.handshake(options);
    // The agent's first size may come after the viewer's start: a viewer
    // that can follow a resize is not sent away for it.
    viewer.setEncodings({refviewer::encoding::kRaw, refviewer::encoding::kDesktopSize});
    viewer.requestUpdate(false);
    viewer.readUntilUpdateEnd();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << coprocess.err();
  } catch (const plat::Exception& e) {
    ADD_FAILURE() << e.str() << coprocess.err();
  }
  ASSERT_TRUE(coprocess.waitForStderr("authenticated:")) << coprocess.err();
  EXPECT_EQ(loginV5(connector(port)(), "", ""), "ok") << coprocess.err();
  std::string err = coprocess.err();
  EXPECT_NE(err.find("Using root coprocess for security phase"), std::string::npos) << err;
  const std::string anonymous = "as (anonymous) (d permissions)";
  size_t first = err.find(anonymous);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_NE(err.find(anonymous, first + 1), std::string::npos) << "the 5.0 viewer: " << err;
  EXPECT_EQ(err.find("as " + runner_), std::string::npos) << err;
  coprocess.signal(SIGTERM);
  EXPECT_EQ(coprocess.wait(60), 0) << err;
}

// With the coprocess's own threshold of one failure, a failed check is
// answered once the user's delay is over, while another viewer's check is
// answered at once; until then the user is refused without a check, and
// afterwards the right password passes again. The same for checks over the
// channel and in a relayed security phase.
TEST_F(SystemAuthServeTest, TheCoprocessAnswersFailedChecksLate) {
  for (bool rootSecurity : {false, true}) {
    SCOPED_TRACE(rootSecurity ? "RootSecurity" : "checks only");
    RunProgram coprocess;
    int port = startRa2UnderCoprocess(coprocess, rootSecurity,
                                      {"BlacklistThreshold=1", "BlacklistTimeout=4"});
    ASSERT_NE(port, 0) << coprocess.err();
    auto connect = connector(port);
    Ra2Viewer failing(connect());
    ASSERT_TRUE(failing.start());
    auto sent = std::chrono::steady_clock::now();
    failing.sendCredentials(user_, "wrong");
    EXPECT_EQ(login(connect(), viewOnly_, kAccountPassword), "ok") << coprocess.err();
    EXPECT_FALSE(failing.hasPendingBytes()) << "the failure was answered at once";
    EXPECT_EQ(login(connect(), user_, kAccountPassword), kBadPasswordText) << coprocess.err();
    EXPECT_EQ(failing.result(), kBadPasswordText);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::seconds(3));
    EXPECT_EQ(login(connect(), user_, kAccountPassword), "ok") << coprocess.err();
    // The coprocess's own log line, where its `Log` sends it.
    EXPECT_NE(coprocess.err().find("password check of " + user_ + " failed 1 times: answered in"),
              std::string::npos)
        << coprocess.err();
    coprocess.signal(SIGTERM);
    EXPECT_EQ(coprocess.wait(60), 0) << coprocess.err();
  }
}

}  // namespace
}  // namespace qorSvr
