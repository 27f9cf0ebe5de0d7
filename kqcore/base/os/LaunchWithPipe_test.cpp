#include "kqcore/base/os/LaunchWithPipe.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <mbedtls/sha256.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/Io.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/os/AppLoop.h"
#include "kqcore/base/os/ElevateProg.h"
#include "kqcore/base/os/LaunchPipeListener.h"
#include "kqcore/base/os/LaunchedProcessPipe.h"
#include "kqcore/base/os/NamedPipeListener.h"
#include "kqcore/base/os/ProcessMonitor.h"
#include "kqcore/base/os/Sha256Hook.h"
#include "kqcore/base/os/TestChild.h"
#include "kqcore/base/os/TestLocale.h"
#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/base/os/TestProgramCopy.h"
#include "kqcore/base/os/TmpDir.h"
#include "kqcore/base/os/UnixIo.h"
#include "kqcore/base/plat/Dir.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/plat/ProcessIdentity.h"
#include "kqcore/base/rdr/FramedOutStream.h"

namespace os {
namespace {

// Each test process gets its own application name: launch pipes of the same
// name are probed and cleaned by every new listener, so tests running at the
// same time as the same account must not share one.
// Made before any fork, so the test process and its children agree.
const std::string kTestApp = "lpptest" + std::to_string(getpid());

void setTestAppInfo() {
  AppInfo::set(kTestApp.c_str(), "TestCo", kTestApp.c_str(), nullptr, nullptr);
}

// The crypto library gives programs their digest; the tests take it
// straight from the cipher library.
void testSha256(const void* data, int len, unsigned char out[32]) {
  mbedtls_sha256_ret(static_cast<const unsigned char*>(data), size_t(len), out, 0);
}
[[maybe_unused]] const bool digestAtStart = (setSha256Hook(&testSha256), true);

std::string hexDigest(const std::string& bytes) {
  unsigned char d[32];
  testSha256(bytes.data(), int(bytes.size()), d);
  return plat::binToHex(32, d).c_str();
}

// ---- The child program: this test binary, started as ----
//   <exe> --gtest_filter=LaunchPipeChildProgram.Serve --lpp-child <launch-pipe args...>
// It connects, then answers every "ping" with a "pong" carrying the ping's
// body, "|" and its arguments left after the launch-pipe ones joined by "|".

constexpr const char* kChildFlag = "--lpp-child";

struct Echo : io::MsgIpc::Reader {
  bool readMsg(const char*, rdr::InStream& in, io::MsgIpc* channel) override {
    std::string body;
    while (!in.atEnd()) {
      if (in.nUnread() == 0) in.check(true, 1);
      rdr::Bytes b = in.takeBytes(in.nUnread());
      body.append(reinterpret_cast<const char*>(b.data), size_t(b.length));
    }
    body += "|" + rest;
    rdr::FramedOutStream& out = channel->writeMsg("pong");
    out.writeBytes(body.data(), int(body.size()));
    out.endMsg(true);
    return true;
  }
  std::string rest;
};

struct QuietChannel : io::MsgIpc::Callback {
  void ipcClosed(io::MsgIpc*) override {}
};

int serveAsChild(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char** cursor = argv.data();
  LaunchedProcessPipe lpp;
  LaunchIoPtr io;
  try {
    io = lpp.connect(cursor, 0);
  } catch (plat::Exception&) {
    return 3;
  }
  // A child whose parent is lost must not linger.
  io->setTimeout(30000);
  Echo echo;
  for (; *cursor; cursor++) echo.rest += std::string(echo.rest.empty() ? "" : "|") + *cursor;
  QuietChannel quiet;
  io::MsgIpc ipc(&quiet, "child", true);
  ipc.addReader("ping", &echo);
  ipc.ioAccept(io.release());
  try {
    ipc.readUntilEnd();
  } catch (plat::Exception&) {
    return 4;
  }
  return 0;
}

TEST(LaunchPipeChildProgram, Serve) {
  std::vector<std::string> all = ownCommandLine();
  auto flag = std::find(all.begin(), all.end(), kChildFlag);
  if (flag == all.end()) GTEST_SKIP() << "the child program of the launch-pipe tests";
  _exit(serveAsChild(std::vector<std::string>(flag + 1, all.end())));
}

// `program`: this test program, or a copy that another account can reach.
LaunchParams childParams(const char* program = getExecutablePath()) {
  LaunchParams p;
  p.addArg(program);
  p.addArg("--gtest_filter=LaunchPipeChildProgram.Serve");
  p.addArg(kChildFlag);
  return p;
}

struct PongReader : io::MsgIpc::Reader {
  bool readMsg(const char*, rdr::InStream& in, io::MsgIpc*) override {
    while (!in.atEnd()) {
      if (in.nUnread() == 0) in.check(true, 1);
      rdr::Bytes b = in.takeBytes(in.nUnread());
      body.append(reinterpret_cast<const char*>(b.data), size_t(b.length));
    }
    return true;
  }
  std::string body;
};

// One ping over a fresh blocking channel; the pong's body, or "" on failure.
std::string pingPong(LaunchIoPtr io, const std::string& text) {
  if (!io) return "";
  io->setTimeout(30000);
  // Readers and callback outlive the channel.
  QuietChannel quiet;
  PongReader pong;
  io::MsgIpc ipc(&quiet, "parent", true);
  ipc.addReader("pong", &pong);
  ipc.ioAccept(io.release());
  try {
    rdr::FramedOutStream& out = ipc.writeMsg("ping");
    out.writeBytes(text.data(), int(text.size()));
    out.endMsg(true);
    ipc.waitForMsg("pong");
  } catch (plat::Exception&) {
    return "";
  }
  ipc.close(false);
  return pong.body;
}

// The children of level 1 are reaped in the background.
bool reaperDone() {
  for (int i = 0; i < 300 && adoptedChildCount() > 0; i++)
    AppLoopImpl::processManager().processEvents(100);
  return adoptedChildCount() == 0;
}

bool dropToNobody() {
  return geteuid() == 0 && setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

// The per-user directory the tests' unprivileged runs leave behind.
void removeNobodysDir() {
  plat::rmDirNoThrow(("/tmp/." + kTestApp + "-65534").c_str(), true);
}

bool launchPipeExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The argument after "-fork": the socket path of a named launch pipe.
std::string socketPathOf(const LaunchParams& p) {
  for (size_t i = 0; i + 1 < p.args.size(); i++)
    if (std::string(p.args[i].c_str()) == "-fork") return p.args[i + 1].c_str();
  return "";
}

bool hasArg(const LaunchParams& p, const char* arg) {
  for (const plat::String& a : p.args)
    if (std::string(a.c_str()) == arg) return true;
  return false;
}

// ---- Socket pairs ----

TEST(LaunchWithPipeTest, SocketPairGivesDescriptorArgumentThenTrailingArguments) {
  TestChild child([](TestChild&) {
    AppLoop loop;
    TestLogCapture::Route route("LaunchProcess:oscap:100");
    for (bool noFdArg : {false, true}) {
      LaunchParams p;
      for (const char* a : {"/bin/sh", "-c", "for a; do printf '%s|' \"$a\"; done", "sh"})
        p.addArg(a);
      p.addTrailingArg("t1");
      p.addTrailingArg("s3cret", true);
      p.noFdArg = noFdArg;
      LaunchWithPipe lwp(p);
      // The secret is not in the argument vector, only a reference to it.
      std::string out = lwp.readOutputString(false).c_str();
      std::string head = noFdArg ? "t1|@launch-secret:" : "0|t1|@launch-secret:";
      CHILD_CHECK(out.rfind(head, 0) == 0 && out.find("s3cret") == std::string::npos, 1);
      CHILD_CHECK(lwp.params().dl == 1, 2);
      CHILD_CHECK(lwp.params().isSecret(lwp.params().args.size() - 1), 3);
    }
    CHILD_CHECK(TestLogCapture::instance().count("<redacted>") == 2, 4);
    CHILD_CHECK(TestLogCapture::instance().count("s3cret") == 0, 5);
    CHILD_CHECK(reaperDone(), 6);
    return 0;
  });
  EXPECT_EQ(child.waitFor(), 0);
}

TEST(LaunchWithPipeTest, RunWithInputFeedsTheChild) {
  plat::FileTestDir dir;
  ASSERT_TRUE(dir.ok());
  std::string file = dir / "got";
  TestChild child([&](TestChild&) {
    AppLoop loop;
    LaunchParams p;
    for (const char* a : {"/bin/sh", "-c", "cat > \"$0\"; echo done"}) p.addArg(a);
    p.addArg(file.c_str());
    p.noFdArg = true;
    LaunchWithPipe lwp(p);
    lwp.runWithInput("hello input", 11);
    CHILD_CHECK(reaperDone(), 1);
    return plat::FileTestDir::read(file) == "hello input" ? 0 : 2;
  });
  EXPECT_EQ(child.waitFor(), 0);
}

TEST(LaunchWithPipeTest, ChildEchoesMessagesOverASocketPair) {
  TestChild child([](TestChild&) {
    AppLoop loop;
    LaunchParams p = childParams();
    p.pipeFds = {3};  // the child's standard output stays its own
    p.addTrailingArg("t1");
    p.addTrailingArg("t2", true);  // restored by the child's connect
    // Already root: no elevation command, no secret.
    p.elevate = geteuid() == 0;
    LaunchWithPipe lwp(p);
    std::string got = pingPong(lwp.launch(), "hello");
    CHILD_CHECK(got == "hello|t1|t2", 1);
    CHILD_CHECK(!hasArg(lwp.params(), "-hash"), 2);
    CHILD_CHECK(reaperDone(), 3);
    return 0;
  });
  EXPECT_EQ(child.waitFor(), 0);
}

TEST(LaunchWithPipeTest, AsyncStartOverASocketPair) {
  TestChild child([](TestChild&) {
    AppLoop loop;
    struct Got : LaunchWithPipeCallback {
      void launched(LaunchIoPtr& io) override {
        calls++;
        this->io = std::move(io);
      }
      int calls = 0;
      LaunchIoPtr io;
    } got;
    LaunchParams p = childParams();
    p.pipeFds = {3};
    LaunchWithPipe lwp(p);
    lwp.start(&got);
    for (int i = 0; i < 300 && got.calls == 0; i++)
      AppLoopImpl::processManager().processEvents(100);
    CHILD_CHECK(got.calls == 1, 1);
    CHILD_CHECK(pingPong(std::move(got.io), "x") == "x|", 2);
    CHILD_CHECK(reaperDone(), 3);
    return 0;
  });
  EXPECT_EQ(child.waitFor(), 0);
}

// ---- Named pipes, as an account that must elevate ----

// ElevateCmd is a wrapper that runs its arguments as they are, so the
// child runs as the same unprivileged account. The wrapper and the child
// program lie where that account can reach them.
class NamedLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run as another account";
    ASSERT_TRUE(prog.ok());
    wrapper = prog.write("elevate", "#!/bin/sh\nexec \"$@\"\n", 0755);
    ASSERT_FALSE(wrapper.empty());
  }
  void TearDown() override { removeNobodysDir(); }
  // fn in a child running as nobody with `elevateCmd`.
  int run(const std::string& elevateCmd, const std::function<int()>& fn) {
    TestChild child([&](TestChild&) {
      if (!dropToNobody()) return 77;
      setTestAppInfo();
      elevateCmdParam().setParam(elevateCmd.c_str(), 10);
      AppLoop loop;
      int rc = fn();
      CHILD_CHECK(reaperDone(), 60);
      return rc;
    });
    return child.waitFor(120000);
  }
  // In a child as nobody: an elevated launch must fail with `text` in its
  // message and leave no socket behind.
  int elevatedLaunchFails(const char* text) {
    LaunchParams p = childParams(prog.path().c_str());
    p.elevate = true;
    LaunchWithPipe lwp(p);
    try {
      lwp.launch();
      return 1;
    } catch (LaunchFailed& e) {
      CHILD_CHECK(std::string(e.str()).find(text) != std::string::npos, 2);
      CHILD_CHECK(std::string(e.type()) == "LaunchFailed", 3);
    }
    CHILD_CHECK(!launchPipeExists(socketPathOf(lwp.params())), 4);
    return 0;
  }
  TestProgramCopy prog;
  std::string wrapper;
};

TEST_F(NamedLaunchTest, HandshakeThenEchoAndTheSocketIsGone) {
  EXPECT_EQ(run(wrapper,
                [this] {
                  std::string paths[2];
                  for (int round = 0; round < 2; round++) {
                    LaunchParams p = childParams(prog.path().c_str());
                    p.elevate = true;
                    // Secret: it reaches the child past the wrapper.
                    p.addTrailingArg("t1", true);
                    LaunchWithPipe lwp(p);
                    LaunchIoPtr io;
                    if (round == 0) {
                      io = lwp.launch();
                    } else {
                      struct Got : LaunchWithPipeCallback {
                        void launched(LaunchIoPtr& got) override {
                          calls++;
                          io = std::move(got);
                        }
                        int calls = 0;
                        LaunchIoPtr io;
                      } got;
                      lwp.start(&got);
                      for (int i = 0; i < 600 && got.calls == 0; i++)
                        AppLoopImpl::processManager().processEvents(100);
                      CHILD_CHECK(got.calls == 1, 10);
                      io = std::move(got.io);
                    }
                    paths[round] = socketPathOf(lwp.params());
                    CHILD_CHECK(!paths[round].empty(), 11);
                    CHILD_CHECK(hasArg(lwp.params(), "-hash"), 12);
                    CHILD_CHECK(lwp.params().args.back() == plat::String("t1"), 13);
                    CHILD_CHECK(pingPong(std::move(io), "hi") == "hi|t1", 14 + round);
                    CHILD_CHECK(!launchPipeExists(paths[round]), 16);
                  }
                  CHILD_CHECK(paths[0] != paths[1], 17);
                  return 0;
                }),
            0);
}

TEST_F(NamedLaunchTest, FailingElevationProgramGivesItsStatus) {
  EXPECT_EQ(run("/bin/sh -c \"exit 5\"",
                [this] { return elevatedLaunchFails("elevate prog failed with status 5"); }),
            0);
}

TEST_F(NamedLaunchTest, ElevationThatStartsNoChildTimesOut) {
  EXPECT_EQ(run("/bin/true", [this] { return elevatedLaunchFails("timed out waiting for"); }), 0);
}

// ---- The handshake in detail ----

// A listener in the per-user directory that hands `secret` to each peer.
struct FakeParent {
  FakeParent() {
    NamedPipeListener::Params p;
    p.path = makeNamedPipePath("lpptest", nullptr, "lpp", (long long)getpid(), seq++);
    p.makeDir = true;
    p.ownerOnly = true;
    listener = std::make_unique<NamedPipeListener>(p);
  }
  // Accepts one peer and sends it the bytes.
  bool serve(const std::string& secret) {
    if (!listener->waitForConnection(30000)) return false;
    LaunchIoPtr io(listener->accept());
    if (!io) return false;
    io->out->writeBytes(secret.data(), int(secret.size()));
    io->out->flush();
    // The peer's verdict ends the connection.
    struct pollfd pf = {static_cast<io::FdIo*>(io.get())->fd, POLLIN, 0};
    poll(&pf, 1, 30000);
    return true;
  }
  static int seq;
  std::unique_ptr<NamedPipeListener> listener;
};
int FakeParent::seq = 0;

// The child's verdict as an exit code: 0 connected, 1 the expected text,
// 2 another exception.
int childConnect(std::vector<std::string> args, const std::string& expectedError, int required) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char** cursor = argv.data();
  try {
    LaunchedProcessPipe lpp;
    LaunchIoPtr io = lpp.connect(cursor, required);
    return io ? 0 : 3;
  } catch (plat::Exception& e) {
    return std::string(e.str()).find(expectedError) != std::string::npos ? 1 : 2;
  }
}

TEST(LaunchedProcessPipeTest, ChildChecksTheSecret) {
  const std::string secret(32, 'A');
  struct Case {
    std::string sent;
    int want;
  } cases[] = {{secret, 0}, {std::string(32, 'B'), 1}};
  for (const Case& c : cases) {
    FakeParent parent;
    std::string path = parent.listener->path();
    TestChild child([&](TestChild&) {
      return childConnect({"-hash", hexDigest(secret), path}, "Bad hash", 0);
    });
    EXPECT_TRUE(parent.serve(c.sent));
    EXPECT_EQ(child.waitFor(), c.want) << c.want;
  }
}

TEST(LaunchedProcessPipeTest, BadCommandLines) {
  useEnglishTexts();
  struct Case {
    std::vector<std::string> args;
    int required;
    std::string error;
  } cases[] = {
      {{"-hash"}, 0, "-hash argument bad or missing"},
      {{"-hash", "abc", "/x"}, 0, "-hash argument bad or missing"},
      {{"-hash", "zz", "/x"}, 0, "-hash argument bad or missing"},
      {{}, 0, "Bad command-line: got <null> instead of pipe name"},
      {{"-other", "/x"}, 0, "Bad command-line: got -other instead of pipe name"},
      {{"/x", "one"}, 2, "This program is not intended to be run directly."},
      // Digits first but not a number: a path, not a descriptor.
      {{"12ab"}, 0, "connect"},
  };
  for (const Case& c : cases) {
    // In a child: a connecting attempt takes over standard error.
    TestChild child([&](TestChild&) { return childConnect(c.args, c.error, c.required); });
    EXPECT_EQ(child.waitFor(), 1) << c.error;
  }
}

TEST(LaunchedProcessPipeTest, ChildRefusesAParentOfAnotherAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run as another account";
  // Named for one account, but the listener in it runs as nobody.
  std::string comp = plat::ProcessIdentity::pathComp().c_str();
  std::string dir = "/tmp/." + comp + "-4000021";
  plat::rmDirNoThrow(dir.c_str(), true);
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  std::string path = dir + "/lpp.lpptest";
  TestChild asNobody([&](TestChild&) {
    if (!dropToNobody()) return 77;
    NamedPipeListener::Params p;
    p.path = plat::String(path.c_str());
    p.ownerOnly = true;
    NamedPipeListener listener(p);
    TestChild child([&](TestChild&) {
      return childConnect({"-hash", hexDigest("x"), path}, "namedPipeCredCheck: uid mismatch", 0);
    });
    CHILD_CHECK(listener.waitForConnection(30000), 10);
    LaunchIoPtr io(listener.accept());
    return child.waitFor();
  });
  EXPECT_EQ(asNobody.waitFor(), 1);
  plat::rmDirNoThrow(dir.c_str(), true);
}

// The parent hands the secret only to the uid the child must have; an
// intruder of another uid gets nothing, and the launch goes on waiting.
TEST(LaunchPipeListenerTest, SecretGoesOnlyToTheExpectedUid) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run as another account";
  TestChild parent([](TestChild&) {
    // nobody, able to become root again
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 0) != 0 ||
        setresuid(65534, 65534, 0) != 0)
      return 77;
    setTestAppInfo();
    elevateCmdParam().unsetParam(10, false);
    LaunchParams cfg;
    cfg.addArg("/bin/true");
    cfg.elevate = true;
    LaunchPipeListener lpl(&cfg, nullptr);
    CHILD_CHECK(lpl.allowedPeerUids() == std::set<uid_t>{0}, 1);
    std::string path = lpl.path();
    std::string hash;
    for (size_t i = 0; i + 1 < cfg.args.size(); i++)
      if (cfg.args[i] == plat::String("-hash")) hash = cfg.args[i + 1].c_str();
    CHILD_CHECK(hash.size() == 64, 2);

    // The peer reads what it is sent until the parent closes: 0 when
    // nothing came, 1 when 32 bytes of the right digest came.
    auto peer = [&](bool asRoot) {
      return [&, asRoot](TestChild&) {
        if (asRoot && setresuid(0, 0, 0) != 0) return 77;
        int fd = UnixIo::connectUnix(path.c_str(), false, false);
        std::string got;
        char buf[64];
        for (;;) {
          struct pollfd pf = {fd, POLLIN, 0};
          if (poll(&pf, 1, 30000) != 1) return 9;
          ssize_t n = read(fd, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, size_t(n));
          if (got.size() >= 32) break;
        }
        if (got.empty()) return 0;
        return got.size() == 32 && hexDigest(got) == hash ? 1 : 8;
      };
    };
    TestChild intruder(peer(false));
    CHILD_CHECK(lpl.listener().waitForConnection(30000), 3);
    CHILD_CHECK(!lpl.acceptSync(), 4);
    CHILD_CHECK(intruder.waitFor() == 0, 5);
    TestChild child(peer(true));
    CHILD_CHECK(lpl.listener().waitForConnection(30000), 6);
    LaunchIoPtr io = lpl.acceptSync();
    CHILD_CHECK(io != nullptr, 7);
    int rc = child.waitFor();
    CHILD_CHECK(rc == 1, 20 + rc);

    // With ElevateCmd the command may leave the account as it is.
    elevateCmdParam().setParam("/bin/env", 10);
    LaunchParams cfg2;
    cfg2.addArg("/bin/true");
    cfg2.elevate = true;
    LaunchPipeListener lpl2(&cfg2, nullptr);
    CHILD_CHECK(lpl2.allowedPeerUids() == (std::set<uid_t>{0, 65534}), 30);
    return 0;
  });
  EXPECT_EQ(parent.waitFor(), 0);
  removeNobodysDir();
  removeNobodysDir();
}

TEST(LaunchedProcessPipeTest, DebugLogIsPrivateAndNeverFollowsALink) {
  plat::FileTestDir victimDir;
  ASSERT_TRUE(victimDir.ok());
  std::string victim = victimDir.write("victim", "untouched");
  plat::DString userDir;
  getUserTmpDir(userDir);
  const std::string secret(32, 's');
  for (bool planted : {true, false}) {
    SCOPED_TRACE(planted);
    FakeParent parent;
    std::string path = parent.listener->path();
    TestChild child([&](TestChild& self) {
      umask(0);
      if (!self.waitForGo()) return 5;
      std::vector<std::string> args = {"-lppDebug", "-hash", hexDigest(secret), path};
      int rc = childConnect(args, "", 0);
      return rc;
    });
    std::string log =
        std::string(userDir.c_str()) + "/lppDebug-" + std::to_string(child.pid()) + ".log";
    if (planted) {
      ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0);
    }
    child.go();
    EXPECT_TRUE(parent.serve(secret));
    EXPECT_EQ(child.waitFor(), 0);
    if (planted) {
      EXPECT_EQ(plat::FileTestDir::read(victim), "untouched");
    } else {
      struct stat st;
      ASSERT_EQ(lstat(log.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, mode_t(0600));
      EXPECT_NE(plat::FileTestDir::read(log).find("connecting to '" + path + "'"),
                std::string::npos);
    }
    unlink(log.c_str());
  }
}

}  // namespace
}  // namespace os
