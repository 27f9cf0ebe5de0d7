// Live viewer connections handed to a running virtual-mode server, end to
// end with the real programs: a fresh socket through `ktvqserver-x11
// -connTransfer`, and an authenticated viewer's SCTP association sent by a
// server of this process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/SctpPeerStack.h"
#include "kqcore/base/io/UdpDgram.h"
#include "kqcore/base/io/UdpListener.h"
#include "kqcore/base/os/UnixIo.h"
#include "kqcore/base/os/User.h"
#include "kqcore/libs/svr/QueryConnHandler.h"
#include "kqcore/libs/svr/ServerFixture_test.h"
#include "libs/qorSvr/RunProgram_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "libs/smisc/ConnTransferOut.h"
#include "tools/refviewer/PixelFormat.h"
#include "tools/refviewer/SctpConnect.h"
#include "tools/refviewer/Viewer.h"

namespace qorSvr {
namespace {

// Runs the transfer mode with `viewerEnd` as standard input and, when
// `outcomeFd` is set, standard error also as descriptor 3.
int transfer(RunProgram& run, const Xvfb& x, int viewerEnd, bool outcomeFd) {
  run.env = {{"DISPLAY", x.name()}};
  const std::string& program = serverProgram();
  run.start(program, {}, [&] {
    dup2(viewerEnd, 0);
    if (outcomeFd)
      dup2(2, 3);
    else
      ::close(3);
    execl(program.c_str(), program.c_str(), "-virtual", "-connTransfer",
          static_cast<char*>(nullptr));
    return 97;
  });
  return run.wait(60);
}

class ServeConnTransferTest : public ::testing::Test {
 protected:
  Xvfb x;
};

TEST_F(ServeConnTransferTest, AFreshSocketBecomesAViewerOfTheRunningServer) {
  ASSERT_FALSE(x.name().empty());
  Server server(x, {"StartUI=0"});
  // Up, with its agent, before anything is handed to it.
  ASSERT_NE(server.viewer(), nullptr) << server.run.err();
  for (bool outcomeFd : {true, false}) {
    SCOPED_TRACE(outcomeFd ? "descriptor 3 given" : "no descriptor 3");
    int fds[2];
    ASSERT_TRUE(iotest::tcpLoopbackPair(fds));
    RunProgram sender;
    EXPECT_EQ(transfer(sender, x, fds[0], outcomeFd), 0) << sender.err();
    if (outcomeFd) {
      EXPECT_NE(sender.err().find("Transfer succeeded"), std::string::npos);
    }
    ::close(fds[0]);

    // The server speaks first on the handed-over socket, as to any viewer.
    refviewer::Viewer v(fds[1], true);
    refviewer::ViewerOptions options;
    options.timeoutMs = 30000;
    try {
      v.handshake(options);
      v.setEncodings({refviewer::encoding::kRaw, refviewer::encoding::kDesktopSize});
      awaitDesktop(v);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << server.run.err();
    } catch (const plat::Exception& e) {
      ADD_FAILURE() << e.str() << "\n" << server.run.err();
    }
    EXPECT_EQ(v.framebuffer().width(), kWidth);
    EXPECT_EQ(v.framebuffer().height(), kHeight);
  }
  EXPECT_NE(server.run.err().find("Connection transfer complete"), std::string::npos);
  EXPECT_EQ(server.terminate(), 0);
}

TEST_F(ServeConnTransferTest, ASenderOfAnotherAccountFailsAndTheSocketIsUntouched) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the sender as another account";
  ASSERT_FALSE(x.name().empty());
  Server server(x, {"StartUI=0"});
  ASSERT_NE(server.viewer(), nullptr) << server.run.err();
  int fds[2];
  ASSERT_TRUE(iotest::tcpLoopbackPair(fds));
  RunProgram sender;
  sender.asUser = 65534;
  EXPECT_EQ(transfer(sender, x, fds[0], true), 1) << sender.err();
  EXPECT_EQ(sender.err().find("Transfer succeeded"), std::string::npos);
  // Nobody wrote to the viewer, and the connection still carries bytes.
  const char text[] = "ping";
  ASSERT_EQ(::write(fds[1], text, 4), 4);
  char got[4] = {};
  ASSERT_EQ(::read(fds[0], got, 4), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(server.terminate(), 0);
}

// The viewer's side of the SCTP test, in a child process of its own: it
// authenticates at the sending server and waits there in the query state;
// the rest of its handshake and its first update come from whoever serves
// it then. Writes "ok" or the failure, the desktop's name and the pixels
// where its picture differs from the display's.
struct SctpViewerReport {
  char result[200] = {};
  char name[200] = {};
  long differing = -1;
};

[[noreturn]] void sctpViewerChild(int port, const std::string& display, int toParent) {
  alarm(180);
  SctpViewerReport report;
  std::string result = "ok";
  refviewer::SctpBridge bridge;
  try {
    int fd = bridge.connect("127.0.0.1:" + std::to_string(port), 30000);
    refviewer::Viewer v(fd, true);
    refviewer::ViewerOptions options;
    options.timeoutMs = 60000;
    v.handshake(options);
    snprintf(report.name, sizeof report.name, "%s", v.desktopName().c_str());
    refviewer::PixelFormat pf;
    refviewer::PixelFormat::fromName("rgb565", &pf);
    v.setPixelFormat(pf);
    v.setEncodings({refviewer::encoding::kRaw, refviewer::encoding::kCursorWithAlpha,
                    refviewer::encoding::kCursor});
    const int pointerX = kWidth - 40, pointerY = kHeight - 40;
    v.pointerEvent(pointerX, pointerY, 0);
    v.requestUpdate(false);
    v.readUntilUpdateEnd();
    svr::test::roundTrip(v);
    std::optional<Capture> screen = captureScreen(display);
    if (!screen) throw std::runtime_error("no capture of the display");
    report.differing = differingPixels(v, *screen, pointerX, pointerY);
  } catch (const std::exception& e) {
    result = e.what();
  } catch (const plat::Exception& e) {
    result = e.str();
  }
  snprintf(report.result, sizeof report.result, "%s", result.c_str());
  _exit(::write(toParent, &report, sizeof report) == ssize_t(sizeof report) ? 0 : 2);
}

// Reads `n` bytes from `fd` while the loop turns; false after the time limit.
bool readWhileServing(io::FdSelectManager& loop, int fd, void* to, size_t n, int seconds) {
  size_t got = 0;
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (got < n && Clock::now() < end) {
    loop.processEvents(5);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) continue;
    ssize_t r = ::read(fd, static_cast<char*>(to) + got, n - got);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return got == n;
}

// The server of this process that the viewer first reaches over SCTP:
// None security with sessions of this account, a desktop of the display's
// size, a UDP listener on a loopback port.
struct SctpSender {
  struct Sessions : kqauth::SSessionNoneFactory {
    std::unique_ptr<kqauth::SSession> create(const char* backend) override {
      return std::make_unique<kqauth::SSessionWithPerms>(os::getUserName(false).c_str(), backend,
                                                         kqauth::Permissions("skpcq"));
    }
  };
  SctpSender() : none(&registry, &sessions), desktop(kWidth, kHeight) {
    kqauth::test::useEnglishAndAllLetters();
    registry.secTypes = {1};
    server =
        std::make_unique<svr::SServerRfb>("sender", &desktop, &registry, nullptr, nullptr, false);
    server->queryConnHandler = &hold;
    before = io::udpPeerStackCallback();
    io::setUdpPeerStackCallback(&io::sctpPeerStackFactory());
    port = io::UdpDgram(io::IpInfo("127.0.0.1", 0)).localAddress().port();
    // Port reuse: the socket that goes with the association binds beside it.
    listener = std::make_unique<io::UdpListener>(0, nullptr, true);
    listener->setListenAddresses("127.0.0.1");
    listener->setAcceptor(server.get());
    listener->setPort(port);
  }
  ~SctpSender() {
    listener.reset();
    server.reset();
    for (int i = 0; i < 10; i++) loop.processEvents(5);
    io::setUdpPeerStackCallback(before);
  }
  io::FdSelectManager loop;
  Sessions sessions;
  rfbsec::SSecTypeFactoryMgr registry;
  rfbsec::SSecTypeNoneFactory none;
  svr::test::FakeDesktop desktop;
  svr::test::HoldQuery hold;
  std::unique_ptr<svr::SServerRfb> server;
  std::unique_ptr<io::UdpListener> listener;
  io::UdpPeerStackCallback* before = nullptr;
  int port = 0;
};

// The path of the running server's transfer socket, from its log.
std::string transferSocketPath(const std::string& log) {
  size_t at = log.find("ConnTransfer");
  while (at != std::string::npos) {
    size_t start = log.rfind("listening on ", at);
    size_t lineStart = log.rfind('\n', at);
    if (start != std::string::npos && (lineStart == std::string::npos || start > lineStart)) {
      start += strlen("listening on ");
      size_t end = log.find_first_of(" \n", start);
      return log.substr(start, end - start);
    }
    at = log.find("ConnTransfer", at + 1);
  }
  return {};
}

TEST_F(ServeConnTransferTest, AnSctpViewerGoesOnInTheRunningServerWithoutANewHandshake) {
  ASSERT_FALSE(x.name().empty());
  // Something of the display's own, unlike the sender's picture.
  RunProgram red, blue;
  red.env = blue.env = {{"DISPLAY", x.name()}};
  // Nothing in them changes: text and cursor in the background colour.
  for (auto [run, colour, where] :
       {std::tuple(&red, "red", "20x5+40+40"), std::tuple(&blue, "blue", "20x5+300+200")})
    run->start("/usr/bin/xterm", {"-bg", colour, "-fg", colour, "-cr", colour, "-geometry", where,
                                  "-e", "sleep", "600"});
  auto painted = [&](const Capture& c) {
    return c.at(44, 44) == 0xFF0000 && c.at(304, 204) == 0x0000FF;
  };
  std::optional<Capture> shot;
  for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end; sleepMs(100)) {
    shot = captureScreen(x.name());
    if (shot && painted(*shot)) break;
  }
  ASSERT_TRUE(shot && painted(*shot));
  Server server(x,
                {"StartUI=0", "Permissions=" + std::string(os::getUserName(false).c_str()) + ":f"});
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();
  ASSERT_TRUE(server.run.waitForStderr(".ConnTransfer")) << server.run.err();
  std::string path = transferSocketPath(server.run.err());
  ASSERT_FALSE(path.empty()) << server.run.err();

  SctpSender sender;
  ASSERT_EQ(sender.listener->socketCount(), 1);
  int up[2];
  ASSERT_EQ(pipe(up), 0);
  pid_t child = fork();
  if (child == 0) {
    ::close(up[0]);
    sctpViewerChild(sender.port, x.name(), up[1]);
  }
  ASSERT_GT(child, 0);
  ::close(up[1]);

  // Authenticated here, and waiting for the query's answer.
  bool held = iotest::runUntil(
      sender.loop, [&] { return sender.hold.held != nullptr; }, 60000, 5);
  if (held) {
    svr::SConn* conn = sender.hold.held;
    EXPECT_EQ(conn->getState(), rfb::SConnection::kQuery);
    EXPECT_NE(conn->getSession(), nullptr);
    bool gone = false;
    auto* out =
        new smisc::ConnTransferOut(new os::UnixIo(path.c_str(), -1, false), conn, false, 10000);
    out->setGoneFlag(&gone);
    EXPECT_TRUE(iotest::runUntil(
        sender.loop, [&] { return gone; }, 20000, 5));
    for (int i = 0; i < 10; i++) sender.loop.processEvents(5);
    // Gone from the sender without a word to the viewer.
    EXPECT_EQ(sender.server->getClients().size(), 0u);
  }
  if (!held) kill(child, SIGKILL);
  SctpViewerReport report;
  bool reported = readWhileServing(sender.loop, up[0], &report, sizeof report, 120);
  if (!reported) kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ::close(up[0]);
  ASSERT_TRUE(held) << server.run.err();
  ASSERT_TRUE(reported) << server.run.err();
  EXPECT_STREQ(report.result, "ok") << server.run.err();
  EXPECT_STRNE(report.name, "sender");
  // The update from the receiving server decodes to its screen exactly.
  EXPECT_EQ(report.differing, 0);
  EXPECT_NE(server.run.err().find("Connection transfer complete"), std::string::npos)
      << server.run.err();
  EXPECT_EQ(server.terminate(), 0) << server.run.err();
}

}  // namespace
}  // namespace qorSvr
