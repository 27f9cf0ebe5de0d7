// The server program serving a private Xvfb display to the reference viewer,
// end to end: the real agent beside it, loopback TCP, a port chosen at run
// time. Every process is started here and stopped by its pid.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kqcore/base/os/TestProgramCopy.h"
#include "kqcore/base/plat/Exception.h"
#include "libs/qorSvr/RunProgram_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/PixelFormat.h"
#include "tools/refviewer/TcpConnect.h"
#include "tools/refviewer/Viewer.h"

namespace qorSvr {
namespace {

// These tests need no user-interface program.
const std::string kNoUi = "StartUI=0";

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  return a;
}

// Another program listening on 127.0.0.1:port; -1 when it cannot.
int holdPort(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The connection still serves updates; false once the server ended it.
bool alive(refviewer::Viewer& v) {
  try {
    v.requestUpdate(false);
    v.readUntilUpdateEnd();
    return true;
  } catch (...) {
    return false;
  }
}

// Reads exactly n bytes within the time limit; false on the end, an error
// or the limit.
bool readExact(int fd, void* buf, size_t n, int ms = 30000) {
  auto* p = static_cast<char*>(buf);
  for (auto end = Clock::now() + std::chrono::milliseconds(ms); n > 0;) {
    pollfd pfd = {fd, POLLIN, 0};
    if (Clock::now() >= end || ::poll(&pfd, 1, 50) < 0) return false;
    if (!(pfd.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
  }
  return true;
}

bool writeAll(int fd, const void* buf, size_t n) {
  return ::send(fd, buf, n, MSG_NOSIGNAL) == ssize_t(n);
}

// A raw 3.8 viewer with a small receive buffer past the security type None
// and ClientInit; the descriptor, or -1.
int rawViewer(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a = loopback(port);
  char version[12];
  uint8_t count = 0, types[255], init[24];
  uint32_t result = 1;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            readExact(fd, version, 12) && writeAll(fd, "RFB 003.008\n", 12) &&
            readExact(fd, &count, 1) && count > 0 && readExact(fd, types, count) &&
            std::find(types, types + count, uint8_t(1)) != types + count &&
            writeAll(fd, "\x01", 1) && readExact(fd, &result, 4) && result == 0 &&
            writeAll(fd, "\x01", 1) && readExact(fd, init, 24);
  std::string name(ok ? ntohl(*reinterpret_cast<uint32_t*>(init + 20)) : 0, '\0');
  if (!ok || name.size() > 4096 || !readExact(fd, name.data(), name.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class ServeDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  }
  // An xterm at the top left whose shell command writes what it reads into
  // the file it gives, once it is mapped (its white background at its
  // corner).
  std::string startTerminal(RunProgram& term, const std::string& reader) {
    std::string typed = term.dir() + "/typed";
    term.env = {{"DISPLAY", x.name()}};
    term.start("/usr/bin/xterm", {"-geometry", "30x4+0+0", "-e", "sh", "-c", reader + typed});
    for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end; sleepMs(100)) {
      std::optional<Capture> c = captureScreen(x.name());
      if (c && c->at(4, 4) == 0xFFFFFF) break;
    }
    return typed;
  }
  // The file's contents once they are `want`, or at the time limit.
  static std::string waitForContents(const std::string& path, const std::string& want) {
    std::string got;
    for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end && got != want;
         sleepMs(100))
      got = readFile(path);
    return got;
  }
  Xvfb x;
};

TEST_F(ServeDisplayTest, ViewerSeesTheScreenAndTypesIntoATerminal) {
  RunProgram term;
  std::string typed = startTerminal(term, "cat > ");

  Server server(x, {kNoUi});
  std::unique_ptr<refviewer::Viewer> v = server.viewer();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->framebuffer().width(), kWidth);
  EXPECT_EQ(v->framebuffer().height(), kHeight);
  // The pointer goes where the screen is plain; both pictures are
  // snapshots of a live screen, and a few rounds let them meet.
  const int pointerX = kWidth - 40, pointerY = kHeight - 40;
  v->pointerEvent(pointerX, pointerY, 0);
  long differing = -1;
  for (int round = 0; round < 20 && differing != 0; round++) {
    std::optional<Capture> c = captureScreen(x.name());
    ASSERT_TRUE(c);
    differing = differingPixels(*v, *c, pointerX, pointerY);
    if (differing != 0) {
      v->requestUpdate(false);
      v->readUntilUpdateEnd();
    }
  }
  EXPECT_EQ(differing, 0);

  // Keyboard focus follows the pointer on a desktop without a window
  // manager.
  v->pointerEvent(60, 20, 0);
  for (uint32_t keysym : {uint32_t('h'), uint32_t('i'), 0xff0du}) {
    v->keyEvent(keysym, true);
    v->keyEvent(keysym, false);
  }
  EXPECT_EQ(waitForContents(typed, "hi\n"), "hi\n") << server.run.err();
  EXPECT_EQ(server.terminate(), 0);
}

// The log names the server's pixel format and the one the viewer asks for,
// and nothing before them.
TEST_F(ServeDisplayTest, PixelFormatLinesHoldTheFormatAlone) {
  Server server(x, {kNoUi});
  std::unique_ptr<refviewer::Viewer> v = server.viewer();
  ASSERT_NE(v, nullptr);
  refviewer::PixelFormat pf;
  ASSERT_TRUE(refviewer::PixelFormat::fromName("rgb565", &pf));
  v->setPixelFormat(pf);
  v->requestUpdate(false);
  v->readUntilUpdateEnd();
  ASSERT_TRUE(server.run.waitForStderr("Client pixel format ")) << server.run.err();
  const std::string log = server.run.err();
  for (const char* line : {"SConn: Server default pixel format depth 24 (32 bpp) little-endian",
                           "SConn: Client pixel format depth 16 (16 bpp) little-endian rgb565\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(server.terminate(), 0);
}

// Shift held by a viewer (the reference viewer program) reaches a terminal
// with the cursor keys and Tab: the terminal writes their shifted sequences
// to the program reading it.
TEST_F(ServeDisplayTest, ShiftedCursorKeysAndTabReachATerminal) {
  RunProgram term;
  std::string typed = startTerminal(term, "stty raw -echo; cat > ");

  Server server(x, {kNoUi});
  std::unique_ptr<refviewer::Viewer> v = server.viewer();
  ASSERT_NE(v, nullptr);
  // The pointer on the terminal gives it the keyboard.
  v->pointerEvent(60, 20, 0);
  v->requestUpdate(false);
  v->readUntilUpdateEnd();
  RunProgram typist;
  typist.start(REFVIEWER_PATH, {"-updates", "1", "-timeout", "60000", "-keydown", "0xffe1", "-key",
                                "0xff51", "-key", "0xff09", "-key", "0xff50", "-keyup", "0xffe1",
                                "127.0.0.1:" + std::to_string(server.port())});
  EXPECT_EQ(typist.wait(120), 0) << typist.err();
  const std::string want = "\x1b[1;2D\x1b[Z\x1b[1;2H";
  EXPECT_EQ(waitForContents(typed, want), want) << server.run.err();
  EXPECT_EQ(server.terminate(), 0);
}

// A second viewer shares the desktop or takes it over as the sharing
// settings say.
TEST_F(ServeDisplayTest, SecondViewerSharesOrReplacesTheFirst) {
  const struct {
    const char* name;
    std::vector<std::string> settings;
    bool secondShared;
    bool firstStays;
    bool secondStays;
  } cases[] = {
      {"shared", {}, true, true, true},
      {"exclusive", {}, false, false, true},
      {"always shared", {"AlwaysShared=1"}, false, true, true},
      {"never shared", {"NeverShared=1"}, true, false, true},
      {"never shared, keep", {"NeverShared=1", "DisconnectClients=0"}, true, true, false},
      {"exclusive, keep", {"DisconnectClients=0"}, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> settings = c.settings;
    settings.push_back(kNoUi);
    Server server(x, settings);
    std::unique_ptr<refviewer::Viewer> first = server.viewer();
    ASSERT_NE(first, nullptr);
    int fd = server.connect();
    ASSERT_GE(fd, 0);
    refviewer::Viewer second(fd, true);
    refviewer::ViewerOptions options;
    options.shared = c.secondShared;
    options.timeoutMs = 30000;
    bool secondStays = false;
    try {
      second.handshake(options);
      secondStays = alive(second);
    } catch (...) {
    }
    EXPECT_EQ(secondStays, c.secondStays);
    EXPECT_EQ(alive(*first), c.firstStays);
    EXPECT_EQ(server.terminate(), 0);
  }
}

// A viewer that keeps asking for the whole screen and never reads: the
// other viewer goes on getting its updates, the server ends the silent one
// after LazyFlushTimeout and keeps running.
TEST_F(ServeDisplayTest, ViewerThatNeverReadsHoldsNoOneUp) {
  Server server(x, {kNoUi, "LazyFlushTimeout=2"});
  std::unique_ptr<refviewer::Viewer> v = server.viewer();
  ASSERT_NE(v, nullptr);
  v->setTimeoutMs(10000);
  int stuck = rawViewer(server.port());
  ASSERT_GE(stuck, 0) << server.run.err();
  std::atomic<bool> stop{false};
  std::thread asker([&] {
    const uint8_t request[10] = {
        3, 0, 0, 0, 0, 0, kWidth >> 8, kWidth & 0xFF, kHeight >> 8, kHeight & 0xFF};
    for (int i = 0; i < 20000 && !stop; i++) {
      if (::send(stuck, request, sizeof request, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
          errno != EAGAIN)
        return;
      sleepMs(1);
    }
  });
  int rounds = 0;
  for (auto end = Clock::now() + std::chrono::seconds(6); Clock::now() < end; rounds++)
    if (!alive(*v)) break;
  bool closedSilent = server.run.waitForStderr("Timed out", 30);
  stop = true;
  asker.join();
  EXPECT_TRUE(closedSilent) << server.run.err();
  EXPECT_GT(rounds, 10);
  // What the server sent it before ending it, then the end.
  std::vector<char> buf(65536);
  bool ended = false;
  for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end && !ended;) {
    pollfd pfd = {stuck, POLLIN, 0};
    if (::poll(&pfd, 1, 100) > 0) ended = ::read(stuck, buf.data(), buf.size()) <= 0;
  }
  ::close(stuck);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(alive(*v)) << server.run.err();
  EXPECT_EQ(server.terminate(), 0) << server.run.err();
}

TEST_F(ServeDisplayTest, PortHeldByAnotherProgramIsReportedAndTakenOnceFree) {
  int port = freePort();
  int holder = holdPort(port);
  ASSERT_GE(holder, 0);
  Server server(x, {kNoUi}, port);
  EXPECT_TRUE(
      server.run.waitForStderr("TcpListenErr: Port conflict preventing direct TVQ "
                               "connections over TCP"))
      << server.run.err();
  ::close(holder);
  std::unique_ptr<refviewer::Viewer> v = server.viewer();
  EXPECT_NE(v, nullptr);
  EXPECT_EQ(server.terminate(), 0);
}

}  // namespace
}  // namespace qorSvr
