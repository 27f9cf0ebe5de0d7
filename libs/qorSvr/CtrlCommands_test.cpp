// The control-channel commands typed against a live server process: the
// server runs in user mode as a test account made for the test, so that its
// control socket is its own, and every command runs as that account too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/Dir.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/base/rdr/InStream.h"
#include "libs/qorSvr/RunProgram_test.h"
#include "libs/qorSvr/ServerCopy_test.h"
#include "libs/qorSvr/TestUser_test.h"
#include "libs/smisc/CtrlCommsClientHelper.h"
#include "tools/refviewer/TcpConnect.h"

namespace qorSvr {
namespace {

struct Outcome {
  int rc;
  std::string out, err;
};

// One command as the account, standard input read from `input` when given.
Outcome runAs(uid_t uid, const std::vector<std::string>& args, const std::string& input = "",
              const std::vector<std::pair<std::string, std::string>>& env = {}) {
  RunProgram run;
  run.asUser = uid;
  run.env = env;
  const std::string& program = serverProgram();
  if (input.empty()) {
    run.start(program, args);
  } else {
    std::string file = run.dir() + "/stdin";
    std::ofstream(file) << input;
    run.start(program, args, [&] {
      int fd = open(file.c_str(), O_RDONLY);
      if (fd < 0 || dup2(fd, 0) < 0) return 95;
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      return 97;
    });
  }
  int rc = run.wait(60);
  return {rc, run.out(), run.err()};
}

class CtrlCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(user.uid(), 0u) << "useradd failed";
    startServer(server, {});
    ASSERT_TRUE(server.waitForStderr("SModuleCtrlCommsListen: listening on")) << server.err();
  }

  // An orderly end, so that the server's agent goes with it.
  void TearDown() override {
    if (server.pid() > 0) {
      server.signal(SIGTERM);
      server.wait(60);
    }
  }

  void startServer(RunProgram& run, std::vector<std::string> extra) {
    run.asUser = user.uid();
    std::vector<std::string> args = {"Log=*:stderr:30", "LogDir=" + run.dir(), "RfbPort=0",
                                     "Desktop=before"};
    args.insert(args.end(), extra.begin(), extra.end());
    run.start(serverProgram(), args);
  }

  Outcome command(const std::vector<std::string>& args, const std::string& input = "") {
    return runAs(user.uid(), args, input);
  }

  TestUser user;
  RunProgram server;
};

TEST_F(CtrlCommandsTest, QueriesPrintWhatTheServerHolds) {
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string out;
    std::string errPart;
  } cases[] = {
      {{"-getconfig", "RfbPort"}, 0, "RfbPort=0\n", ""},
      // Commands and parameter names ignore case; the declared name comes back.
      {{"-GETCONFIG", "rfbport"}, 0, "RfbPort=0\n", ""},
      {{"-getconfig", "NoSuchParameter"}, 1, "", "The parameter 'NoSuchParameter' does not exist"},
      {{"-getconnections"}, 0, "[]\n", ""},
      {{"-checkServerRunning"}, 0, "", ""},
      {{"-setconfig"}, 1, "", "-setconfig"},
  };
  for (const Case& c : cases) {
    Outcome got = command(c.args);
    EXPECT_EQ(got.rc, c.rc) << c.args[0] << ": " << got.err;
    EXPECT_EQ(got.out, c.out) << c.args[0];
    EXPECT_NE(got.err.find(c.errPart), std::string::npos) << c.args[0] << ": " << got.err;
  }
}

TEST_F(CtrlCommandsTest, GetconfigAloneListsEveryParameterButHiddenOnes) {
  Outcome got = command({"-getconfig"});
  ASSERT_EQ(got.rc, 0) << got.err;
  EXPECT_NE(got.out.find("\nRfbPort=0\n"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("\nDesktop=before\n"), std::string::npos) << got.out;
  EXPECT_EQ(got.out.find("\n_"), std::string::npos) << got.out;
  EXPECT_NE(got.out[0], '_');
}

// A refused line leaves every setting as it was and fails the command; a
// good file (here from standard input) is applied and reported as success.
TEST_F(CtrlCommandsTest, SetconfigAppliesAllLinesOrNone) {
  struct Case {
    std::string lines;
    int rc;
    std::string errPart;
    std::string desktopAfter;
  } cases[] = {
      {"Desktop=changed\nLogKeepDays=notanumber\n", 1, "Invalid value for parameter 'LogKeepDays'",
       "before"},
      {"Desktop=changed\nNoSuchParameter=1\n", 1, "The parameter 'NoSuchParameter' does not exist",
       "before"},
      {"desktop=changed\nLogKeepDays=12\n", 0, "", "changed"},
  };
  for (const Case& c : cases) {
    Outcome set = command({"-setconfig", "-"}, c.lines);
    // With the server's log: a UI process ending during the status write shows here as
    // "Broken pipe".
    EXPECT_EQ(set.rc, c.rc) << c.lines << set.err << "\nserver:\n" << server.err();
    EXPECT_NE(set.err.find(c.errPart), std::string::npos) << set.err;
    EXPECT_EQ(command({"-getconfig", "Desktop"}).out, "Desktop=" + c.desktopAfter + "\n");
  }
  EXPECT_EQ(command({"-getconfig", "LogKeepDays"}).out, "LogKeepDays=12\n");
}

// A proxy address that carries a password: neither the log at its most
// detailed nor -getconfig shows the password.
TEST_F(CtrlCommandsTest, ProxyPasswordInTheAddressIsNeverShown) {
  ASSERT_EQ(command({"-stop"}).rc, 0);
  ASSERT_EQ(server.wait(60), 0) << server.err();
  const std::string secret = "Pr0xy-s3cret";
  const std::string shown = "ProxyServer=http://***:***@127.0.0.1:3128";
  RunProgram withProxy;
  startServer(withProxy,
              {"ProxyServer=http://proxyuser:" + secret + "@127.0.0.1:3128", "Log=*:stderr:100"});
  ASSERT_TRUE(withProxy.waitForStderr("SModuleCtrlCommsListen: listening on")) << withProxy.err();
  Outcome one = command({"-getconfig", "ProxyServer"});
  EXPECT_EQ(one.out, shown + "\n") << one.err;
  Outcome all = command({"-getconfig"});
  EXPECT_NE(all.out.find("\n" + shown + "\n"), std::string::npos) << all.out;
  ASSERT_EQ(command({"-stop"}).rc, 0);
  EXPECT_EQ(withProxy.wait(60), 0);
  std::string log = withProxy.err();
  EXPECT_NE(log.find("Configuration: " + shown + " ("), std::string::npos) << log;
  for (const std::string* text : {&one.out, &all.out, &log})
    EXPECT_EQ(text->find(secret), std::string::npos) << *text;
}

TEST_F(CtrlCommandsTest, StopEndsTheServerWithZero) {
  Outcome stop = command({"-stop"});
  EXPECT_EQ(stop.rc, 0) << stop.err;
  EXPECT_EQ(server.wait(60), 0) << server.err();
  EXPECT_NE(server.err().find("Quitting server"), std::string::npos) << server.err();
  // The socket went with the server: a command now fails clearly.
  Outcome after = command({"-checkServerRunning"});
  EXPECT_EQ(after.rc, 1);
  EXPECT_NE(after.err.find("Contacting Korvane Lumaris failed: "), std::string::npos) << after.err;
}

// A plain connection to the control socket; -1 with errno when refused.
int connectSocket(const std::string& path) {
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return s;
  int e = errno;
  ::close(s);
  errno = e;
  return -1;
}

// A client that dies in the middle of writing a command: the frame header
// announces 100 bytes, only the name "stop" follows. Nothing is carried out.
TEST_F(CtrlCommandsTest, CommandWhoseFrameNeverCompletesIsNotRun) {
  RunProgram probe;
  probe.asUser = user.uid();
  std::string path = user.socketPath();
  probe.start(serverProgram(), {}, [&] {
    int s = connectSocket(path);
    if (s < 0) return 2;
    const unsigned char partial[] = {0x80, 100, 4, 's', 't', 'o', 'p'};
    if (write(s, partial, sizeof partial) != ssize_t(sizeof partial)) return 3;
    ::close(s);
    return 0;
  });
  ASSERT_EQ(probe.wait(60), 0);
  EXPECT_EQ(command({"-checkServerRunning"}).rc, 0) << server.err();
  EXPECT_EQ(server.err().find("Quitting server"), std::string::npos) << server.err();
}

TEST_F(CtrlCommandsTest, SecondUserModeStartExitsWithFiveUnlessNewInstance) {
  RunProgram second;
  startServer(second, {});
  EXPECT_EQ(second.wait(60), 5) << second.err();
  EXPECT_EQ(second.out(), "Existing server found; exiting.\n");

  RunProgram third;
  startServer(third, {"-newinstance"});
  // It runs on without a control channel of its own.
  ASSERT_TRUE(third.waitForStderr("Not listening: ")) << third.err();
  EXPECT_NE(third.err().find("name already bound"), std::string::npos) << third.err();
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait(60), 0);
  // The first server still answers.
  EXPECT_EQ(command({"-checkServerRunning"}).rc, 0);
}

// -connect asks the running server to connect out, and reports the outcome
// as its exit code.
TEST_F(CtrlCommandsTest, ConnectMakesTheServerReachAListeningViewer) {
  int port = 0;
  int listenFd = refviewer::listenTcp(0, &port);
  Outcome ok = command({"-connect", "127.0.0.1::" + std::to_string(port)});
  EXPECT_EQ(ok.rc, 0) << ok.err << server.err();
  int fd = -1;
  try {
    fd = refviewer::acceptTcp(listenFd, 30000);
  } catch (const plat::Exception& e) {
    ADD_FAILURE() << e.str();
  }
  ::close(listenFd);
  ASSERT_GE(fd, 0);
  // The server speaks first on a connection it made.
  struct timeval tv = {30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char version[12] = {};
  EXPECT_EQ(recv(fd, version, sizeof version, MSG_WAITALL), ssize_t(sizeof version));
  EXPECT_EQ(std::string(version, 4), "RFB ");
  ::close(fd);

  int closedPort = 0;
  ::close(refviewer::listenTcp(0, &closedPort));
  // Refused, and a port out of range: the server's error comes back.
  for (const std::string& target :
       {"127.0.0.1::" + std::to_string(closedPort), std::string("127.0.0.1::99999")}) {
    Outcome failed = command({"-connect", target});
    EXPECT_EQ(failed.rc, 1) << target;
    EXPECT_FALSE(failed.err.empty()) << target;
  }
  Outcome missing = command({"-connect"});
  EXPECT_EQ(missing.rc, 1);
  EXPECT_NE(missing.err.find("-connect"), std::string::npos) << missing.err;
}

TEST(ReverseOptionTest, MalformedIconnectStopsStartUp) {
  Outcome bad = runAs(getuid(), {"-iconnect", "host:x", "RfbPort=0"});
  EXPECT_EQ(bad.rc, 1);
  EXPECT_NE(bad.err.find("-iconnect: "), std::string::npos) << bad.err;
}

// Another unprivileged account neither reaches the socket nor disturbs the
// server.
TEST_F(CtrlCommandsTest, OtherUserIsRefused) {
  TestUser other;
  ASSERT_NE(other.uid(), 0u);
  RunProgram probe;
  probe.asUser = other.uid();
  std::string path = user.socketPath();
  probe.start(serverProgram(), {}, [&] {
    if (connectSocket(path) >= 0) return 0;
    return errno == EACCES ? 2 : 3;
  });
  EXPECT_EQ(probe.wait(60), 2);
  struct stat st;
  ASSERT_EQ(lstat(user.socketDir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, user.uid());
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(command({"-checkServerRunning"}).rc, 0);
}

// Run in a child: 0 when `body` finished, 1 with its error text on
// standard output.
int clientExchange(const std::function<void()>& body) {
  try {
    body();
    std::fflush(stdout);
    return 0;
  } catch (plat::Exception& e) {
    std::printf("%s", e.str());
    std::fflush(stdout);
    return 1;
  }
}

// The client believes only a server of the user it expects, and the
// configuration module answers on the channel as well.
TEST_F(CtrlCommandsTest, ClientTrustsOnlyTheExpectedUser) {
  struct Case {
    uid_t runAs;
    uid_t expected;
    int rc;
    std::string out;
  } cases[] = {
      {user.uid(), user.uid(), 0, "RfbPort=0"},
      // Root may reach the socket, but the server is not root.
      {0, 0, 1, "namedPipeCredCheck: uid mismatch"},
  };
  std::string path = user.socketPath();
  for (const Case& c : cases) {
    RunProgram run;
    run.asUser = c.runAs;
    run.start(serverProgram(), {}, [&] {
      return clientExchange([&] {
        smisc::CtrlCommsClientHelper client(path.c_str(), c.expected);
        struct Result : io::MsgIpc::Reader {
          bool readMsg(const char*, rdr::InStream& in, io::MsgIpc*) override {
            found = in.readU8() != 0;
            if (found) value = in.readString(1024, true);
            return true;
          }
          bool found = false;
          plat::String value;
        } result;
        client.channel().addReader("getParamResult", &result);
        rdr::FramedOutStream& out = client.channel().writeMsg("getParam");
        out.writeString8("rfbport");
        out.endMsg(true);
        client.waitFor("getParamResult");
        client.channel().removeReader(&result);
        std::printf("RfbPort=%s", result.found ? result.value.c_str() : "<none>");
      });
    });
    EXPECT_EQ(run.wait(60), c.rc) << run.err();
    EXPECT_EQ(run.out(), c.out);
  }
}

// A peer that takes the connection but never answers fails the client
// after its time-out with a clear message.
TEST(CtrlClientTest, SilentPeerTimesOut) {
  char dir[] = "/tmp/ctrlsilent-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/silent";
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(s, 5), 0);
  RunProgram run;
  run.start(serverProgram(), {}, [&] {
    return clientExchange([&] { smisc::CtrlCommsClientHelper client(path.c_str(), geteuid()); });
  });
  EXPECT_EQ(run.wait(60), 1) << run.err();
  EXPECT_EQ(run.out(), "Timed out waiting for response from Korvane Lumaris");
  close(s);
  plat::rmDirNoThrow(dir, true);
}

TEST(CtrlClientTest, ServiceModeByHandNeedsRoot) {
  TestUser user;
  ASSERT_NE(user.uid(), 0u);
  Outcome got = runAs(user.uid(), {"-service"});
  EXPECT_EQ(got.rc, 1);
  EXPECT_NE(got.err.find("is not intended to be run directly."), std::string::npos) << got.err;
}

// A command that finds no server says which one it looked for: mode,
// display, account and socket.
TEST(CtrlClientTest, CommandWithoutServerNamesTheServerItLookedFor) {
  TestUser user;
  ASSERT_NE(user.uid(), 0u);
  std::string dir = user.socketDir();
  struct Case {
    std::vector<std::string> args;
    std::string display;
    std::string said;
  } cases[] = {
      {{"-getconnections"},
       "",
       "the user mode server of user " + user.name() + " (" + dir + "/ktvqserver-x11.CtrlComms)"},
      {{"-virtual", "-stop"},
       ":57",
       "the virtual mode server of user " + user.name() + " on display :57 (" + dir +
           "/ktvqserver-x11-virtual.CtrlComms.57.0)"},
  };
  for (const Case& c : cases) {
    Outcome got = runAs(user.uid(), c.args, "", {{"DISPLAY", c.display}});
    EXPECT_EQ(got.rc, 1);
    // The message is wrapped to the terminal's width.
    std::string err = got.err;
    for (char& ch : err)
      if (ch == '\n') ch = ' ';
    EXPECT_NE(err.find("Contacting Korvane Lumaris failed: connect: "), std::string::npos) << err;
    EXPECT_NE(err.find("; looked for " + c.said), std::string::npos) << err;
  }
}

// A socket directory someone else made first is never used.
TEST(CtrlSocketDirTest, DirectoryOfAnotherAccountIsNotAdopted) {
  TestUser owner, squatter;
  ASSERT_NE(owner.uid(), 0u);
  ASSERT_NE(squatter.uid(), 0u);
  std::string dir = owner.socketDir();
  ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
  ASSERT_EQ(chown(dir.c_str(), squatter.uid(), squatter.uid()), 0);
  chmod(dir.c_str(), 0777);

  RunProgram run;
  run.asUser = owner.uid();
  run.start(serverProgram(), {"Log=*:stderr:30", "LogDir=" + run.dir(), "RfbPort=0"});
  // Either the whole start-up or the control channel refuses the directory.
  bool refused = run.waitForStderr("Unsafe directory " + dir, 60);
  EXPECT_TRUE(refused) << run.err();
  EXPECT_NE(access(owner.socketPath().c_str(), F_OK), 0);
  run.signal(SIGTERM);
  run.wait(60);
}

}  // namespace
}  // namespace qorSvr
