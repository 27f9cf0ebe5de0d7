// Reverse connections made by the module on the test's own loop, to
// listening sockets of the test on loopback.
#include "libs/smisc/FeatureAddClient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/MsgIpc.h"
#include "libs/score/TestCore_test.h"
#include "libs/smisc/ScopedArg_test.h"
#include "libs/smisc/SmiscMessages.h"
#include "tools/refviewer/TcpConnect.h"

namespace smisc {
namespace {

TEST(ReverseTarget, EndpointTextsGiveHostAndPort) {
  const struct {
    const char* text;
    const char* host;
    int port;
  } cases[] = {
      {"viewer", "viewer", 5500},         {"viewer:1", "viewer", 5501},
      {"viewer:5600", "viewer", 5600},    {"viewer::5600", "viewer", 5600},
      {"[::1]::5600", "::1", 5600},       {"", "localhost", 5500},
      {"127.0.0.1::99", "127.0.0.1", 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::pair<plat::String, int> t = FeatureAddClient::parseTarget(c.text);
    EXPECT_STREQ(t.first.c_str(), c.host);
    EXPECT_EQ(t.second, c.port);
  }
  // Refused are port 0, a port above 65535, a part that is not a number and a bracket left open.
  for (const char* bad : {"viewer::0", "viewer::70000", "viewer:x", "[::1"})
    EXPECT_THROW(FeatureAddClient::parseTarget(bad), plat::Exception) << bad;
}

// Stands in for the core's acceptor. It owns the transports handed over and keeps them until the
// fixture goes, so that tests can inspect their flags.
struct KeepAll : io::IoAcceptor {
  ~KeepAll() override {
    for (io::Io* io : accepted) delete io;
  }
  void ioAccept(io::Io* io) override { accepted.push_back(io); }
  std::vector<io::Io*> accepted;
};

// The user interface's end: the answers it gets.
struct UiEnd : io::MsgIpc::Reader {
  // One reader serves both message names, and readMsg() tells them apart.
  explicit UiEnd(io::MsgIpc* channel) {
    ipc = channel;
    channel->addReader("addClientResult", this);
    channel->addReader("enableAddClient", this);
  }
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) override {
    if (std::string(name) == "enableAddClient") {
      enabled.push_back(in.readU8());
      return true;
    }
    // The answer starts with a failure byte; a text is read after it only when that byte is
    // nonzero.
    bool failed = in.readU8() != 0;
    results.push_back(failed ? std::string("failed: ") + in.readString8(true).c_str() : "ok");
    return true;
  }
  std::vector<std::string> results;
  std::vector<int> enabled;
};

class AddClientTest : public ::testing::Test {
 protected:
  // A socket pair replaces the link to the user interface: the core gets serverIpc and the test
  // speaks through uiIpc. The core's pointers are set here because the tests construct the module
  // from &core afterwards. Port 0 lets the system choose a free port, which comes back in `port`.
  AddClientTest() {
    registerTranslations();
    int fds[2];
    iotest::socketPair(fds);
    serverIpc.ioAccept(new io::FdIo(fds[0], true, false));
    uiIpc.ioAccept(new io::FdIo(fds[1], true, false));
    core.uiIpc = &serverIpc;
    core.acceptor = &acceptor;
    listenFd = refviewer::listenTcp(0, &port);
  }
  ~AddClientTest() override { ::close(listenFd); }

  void ask(const std::string& text) {
    rdr::FramedOutStream& os = uiIpc.writeMsg("addClient");
    os.writeString8(text.c_str());
    os.endMsg(true);
  }
  bool runUntil(const std::function<bool()>& done) { return iotest::runUntil(mgr, done, 20000, 5); }
  // The double colon makes the chosen number a port rather than a display.
  std::string target() const { return "127.0.0.1::" + std::to_string(port); }

  // Destruction runs in reverse order, so the loop outlives the channels, and the channels and the
  // acceptor outlive the core that points to them.
  io::FdSelectManager mgr;
  io::MsgIpc serverIpc{nullptr, "Ui"};
  io::MsgIpc uiIpc{nullptr, "Ui"};
  UiEnd ui{&uiIpc};
  KeepAll acceptor;
  score::TestCore core;
  int listenFd = -1;
  int port = 0;
};

TEST_F(AddClientTest, ConnectedTransportIsMarkedAndHandedToTheCore) {
  SModuleAddClient module(&core, {});
  ask(target());
  // The order of hand-over and answer is left open, hence the wait for both.
  ASSERT_TRUE(runUntil([&] { return !acceptor.accepted.empty() && !ui.results.empty(); }));
  EXPECT_EQ(ui.results, std::vector<std::string>{"ok"});
  for (const char* flag : {"AddClient", "skipAuth", "skipQuery"})
    EXPECT_TRUE(acceptor.accepted[0]->hasFlag(flag)) << flag;
  // The system completes the connection from the listen backlog, so accepting can wait until now.
  int fd = refviewer::acceptTcp(listenFd, 5000);
  EXPECT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(module.pendingCount(), 0u);
}

TEST_F(AddClientTest, FailuresAreAnsweredAndNothingIsHandedOver) {
  // Opening a listener and closing it at once yields a port where nothing listens, so the connect
  // is refused.
  int closedPort = 0;
  ::close(refviewer::listenTcp(0, &closedPort));
  SModuleAddClient module(&core, {});
  // 99999 fails as a port number, the closed port while connecting; the two texts must therefore
  // differ.
  ask("127.0.0.1::99999");
  ask("127.0.0.1::" + std::to_string(closedPort));
  ASSERT_TRUE(runUntil([&] { return ui.results.size() == 2; }));
  for (const std::string& r : ui.results) EXPECT_EQ(r.rfind("failed: ", 0), 0u) << r;
  EXPECT_NE(ui.results[0], ui.results[1]);
  EXPECT_TRUE(acceptor.accepted.empty());
  EXPECT_EQ(module.pendingCount(), 0u);
}

TEST_F(AddClientTest, MenuSwitchedOffIgnoresTheUserInterface) {
  ScopedArg off("DisableAddNewClient=1");
  SModuleAddClient module(&core, {});
  module.updateStatus(&core);
  ask(target());
  // Silence cannot be waited for, so the loop turns 50 times to let a wrong connection or answer
  // show up.
  for (int i = 0; i < 50; i++) mgr.processEvents(5);
  EXPECT_EQ(ui.enabled, std::vector<int>{0});
  EXPECT_TRUE(ui.results.empty());
  EXPECT_TRUE(acceptor.accepted.empty());
}

TEST_F(AddClientTest, InitialTargetsConnectOnceTheCoreRuns) {
  SModuleAddClient module(&core, {{plat::String("127.0.0.1"), port}});
  ASSERT_TRUE(runUntil([&] { return !acceptor.accepted.empty(); }));
  EXPECT_TRUE(acceptor.accepted[0]->hasFlag("AddClient"));
  // Nobody asked through the channel, so no answer is sent.
  EXPECT_TRUE(ui.results.empty());
}

// A requester's channel going away abandons what it asked for.
TEST_F(AddClientTest, RequesterGoneAbandonsItsAttempt) {
  SModuleAddClient module(&core, {});
  int fds[2];
  iotest::socketPair(fds);
  auto requester = std::make_unique<io::MsgIpc>(nullptr, "CtrlComms");
  requester->ioAccept(new io::FdIo(fds[0], true, false));
  requester->addReader("addClient", &module);
  io::MsgIpc client(nullptr, "CtrlCommsClient");
  client.ioAccept(new io::FdIo(fds[1], true, false));
  rdr::FramedOutStream& os = client.writeMsg("addClient");
  os.writeString8(target().c_str());
  os.endMsg(true);
  // The request is read; the connect itself begins on a later pass.
  ASSERT_TRUE(runUntil([&] { return module.pendingCount() == 1; }));
  requester.reset();
  // Destroying the channel must drop the attempt at once, before the loop turns again.
  EXPECT_EQ(module.pendingCount(), 0u);
  for (int i = 0; i < 20; i++) mgr.processEvents(5);
  EXPECT_TRUE(acceptor.accepted.empty());
}

}  // namespace
}  // namespace smisc
