// Floor control and session-recording consent through the server program on
// a private Xvfb: which viewer's pointer reaches the X display, and the
// recording question of the user-interface process with its time limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "libs/qorSvr/ServeTestSupport_test.h"

// Last: its macros clash with names in the headers above.
#include <X11/Xlib.h>

namespace qorSvr {
namespace {

// The pointer positions that the X display reports over a window of its
// own in the bottom-right corner (kCorner pixels square), away from where
// the user interface's windows appear on a display without a window manager.
constexpr int kCorner = 100;

class PointerWatch {
 public:
  explicit PointerWatch(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) return;
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    Window win = XCreateWindow(dpy_, DefaultRootWindow(dpy_), kWidth - kCorner, kHeight - kCorner,
                               kCorner, kCorner, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect, &attrs);
    XSelectInput(dpy_, win, PointerMotionMask);
    XMapRaised(dpy_, win);
    XSync(dpy_, False);
  }
  ~PointerWatch() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  PointerWatch(const PointerWatch&) = delete;
  PointerWatch& operator=(const PointerWatch&) = delete;

  bool ok() const { return dpy_ != nullptr; }
  // Until the pointer has been at (x, y); `poke` runs before each look.
  bool waitFor(int x, int y, const std::function<void()>& poke = {}) {
    for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end; sleepMs(50)) {
      if (poke) poke();
      drain();
      if (seen(x, y)) return true;
    }
    return false;
  }
  bool seen(int x, int y) const { return positions_.count({x, y}) != 0; }

 private:
  void drain() {
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == MotionNotify) positions_.insert({ev.xmotion.x_root, ev.xmotion.y_root});
    }
  }
  Display* dpy_;
  std::set<std::pair<int, int>> positions_;
};

// Everything the viewer sent before has been handled by the server.
void roundTrip(refviewer::Viewer& v) {
  v.requestUpdate(refviewer::Rect{0, 0, 1, 1}, false);
  v.readUntilUpdateEnd();
}

std::vector<int> nextMessage(refviewer::Viewer& v, const char* extension) {
  std::string payload = v.nextExtensionMessage(extension);
  return std::vector<int>(payload.begin(), payload.end());
}

// The first viewer's move never reaches the display and the second one's
// does: the display takes them in the order the server passed them on.
void expectOnlySecondMoves(PointerWatch& watch, refviewer::Viewer& ignored, int ix, int iy,
                           refviewer::Viewer& passing, int px, int py, Server& server) {
  ignored.pointerEvent(ix, iy, 0);
  roundTrip(ignored);
  passing.pointerEvent(px, py, 0);
  roundTrip(passing);
  EXPECT_TRUE(watch.waitFor(px, py)) << server.run.err();
  EXPECT_FALSE(watch.seen(ix, iy));
}

// Runs the steps; what a viewer throws fails the test with the server's log.
void withServerLog(Server& server, const std::function<void()>& steps) {
  try {
    steps();
  } catch (const plat::Exception& e) {
    ADD_FAILURE() << e.str() << "\n" << server.run.err();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << "\n" << server.run.err();
  }
}

constexpr const char* kFloor = "FloorControl_v2";
constexpr const char* kRecord = "ScreenRecord";

class ServeFloorAndRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  }
  std::unique_ptr<refviewer::Viewer> join(Server& server, std::vector<std::string> extensions) {
    refviewer::ViewerOptions options;
    options.timeoutMs = 30000;
    options.extensions = std::move(extensions);
    return server.viewer(options);
  }
  // Two viewers of the floor; the first took the free floor when it was
  // initialised.
  void joinTwo(Server& server, std::unique_ptr<refviewer::Viewer>& first,
               std::unique_ptr<refviewer::Viewer>& second) {
    first = join(server, {kFloor});
    ASSERT_TRUE(first) << server.run.err();
    second = join(server, {kFloor});
    ASSERT_TRUE(second) << server.run.err();
    withServerLog(server, [&] {
      EXPECT_EQ(nextMessage(*first, kFloor), (std::vector<int>{1, 1}));
      EXPECT_EQ(nextMessage(*second, kFloor), (std::vector<int>{0, 0}));
    });
  }
  // The holder gives the floor up and the other viewer asks for it.
  static void handOver(refviewer::Viewer& holder, refviewer::Viewer& asker) {
    holder.sendExtensionMsg(kFloor, std::string(1, '\0'));
    EXPECT_EQ(nextMessage(asker, kFloor), (std::vector<int>{1, 0}));
    asker.sendExtensionMsg(kFloor, std::string(1, '\1'));
    EXPECT_EQ(nextMessage(asker, kFloor), (std::vector<int>{1, 1}));
  }

  Xvfb x_;
};

TEST_F(ServeFloorAndRecordingTest, OnlyTheViewerWithTheFloorMovesThePointer) {
  Server server(x_, {"FloorControlEnable=1", "StartUI=0"});
  PointerWatch watch(x_.name());
  ASSERT_TRUE(watch.ok());
  std::unique_ptr<refviewer::Viewer> first, second;
  joinTwo(server, first, second);
  if (HasFatalFailure()) return;
  withServerLog(server, [&] {
    expectOnlySecondMoves(watch, *second, 600, 440, *first, 610, 450, server);

    // Given up, the floor waits for somebody to ask.
    handOver(*first, *second);
    expectOnlySecondMoves(watch, *first, 590, 430, *second, 620, 460, server);

    // The reference viewer program asks while the floor is held: refused.
    RunProgram asker;
    asker.start(REFVIEWER_PATH, {"-floor", "take", "-timeout", "60000",
                                 "127.0.0.1:" + std::to_string(server.port())});
    EXPECT_EQ(asker.wait(120), 0) << asker.err();
    EXPECT_NE(asker.out().find("floor 0 0\n"), std::string::npos) << asker.out();
    EXPECT_EQ(asker.out().find("floor 1 1"), std::string::npos) << asker.out();
    EXPECT_NE(asker.out().find("session extras: floor requests 1, record requests 0\n"),
              std::string::npos)
        << asker.out();
  });
  EXPECT_EQ(server.terminate(), 0) << server.run.err();
}

// Resets the connection at once, as a killed viewer's kernel does; `fd`
// stays open on /dev/null for its owner to close.
void resetConnection(int fd) {
  linger off{1, 0};
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off), 0);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(null, 0);
  ASSERT_EQ(dup2(null, fd), fd);
  close(null);
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A viewer drops off while the floor holder gives the floor up: the new
// status goes out to the viewer already gone before the server has read of
// its end. That is an ordinary disconnection, logged with its reason, not a
// server error.
TEST_F(ServeFloorAndRecordingTest, AViewerLeavingDuringAFloorChangeLogsNoError) {
  Server server(x_, {"FloorControlEnable=1", "StartUI=0"});
  std::unique_ptr<refviewer::Viewer> first, second;
  joinTwo(server, first, second);
  if (HasFatalFailure()) return;
  withServerLog(server, [&] { handOver(*first, *second); });
  size_t from = server.run.err().size();
  // Stopped, the server finds both in one look and handles the holder's
  // message first.
  ASSERT_EQ(kill(server.run.pid(), SIGSTOP), 0);
  second->sendExtensionMsg(kFloor, std::string(1, '\0'));
  resetConnection(first->fd());
  ASSERT_EQ(kill(server.run.pid(), SIGCONT), 0);
  std::string log;
  for (auto end = Clock::now() + std::chrono::seconds(30);
       count(log, "disconnected: ") < 1 && Clock::now() < end; sleepMs(20))
    log = server.run.err().substr(from);
  EXPECT_EQ(count(log, "disconnected: "), 1u) << log;
  EXPECT_EQ(count("\n" + log, "\n<11>"), 0u) << log;
  EXPECT_EQ(count(log, "MsgWriter: write: [System-"), 1u) << log;
  EXPECT_EQ(server.terminate(), 0) << server.run.err();
}

// A request that the desktop user leaves unanswered is refused once the
// viewer's time is up; until then nobody's pointer reaches the display.
TEST_F(ServeFloorAndRecordingTest, AnUnansweredRecordingQuestionEndsRefused) {
  Server server(x_, {"RecordQuery=1"});
  ASSERT_TRUE(server.run.waitForStderr("Ready for recording questions")) << server.run.err();
  PointerWatch watch(x_.name());
  ASSERT_TRUE(watch.ok());
  auto recorder = join(server, {});
  ASSERT_TRUE(recorder) << server.run.err();
  auto other = join(server, {});
  ASSERT_TRUE(other) << server.run.err();
  withServerLog(server, [&] {
    recorder->enableExtension(kRecord, true);
    EXPECT_EQ(nextMessage(*recorder, kRecord), (std::vector<int>{0, 0, 1}));

    recorder->sendExtensionMsg(kRecord, std::string{2, 0, 3});
    EXPECT_TRUE(server.run.waitForStderr("Recording question shown for 3 seconds: <b>User"))
        << server.run.err();
    other->pointerEvent(600, 440, 0);
    roundTrip(*other);

    EXPECT_EQ(nextMessage(*recorder, kRecord), (std::vector<int>{1, 0, 1, 0}));
    EXPECT_TRUE(server.run.waitForStderr("Recording question withdrawn")) << server.run.err();
    // Input flows again once the withdrawn question is settled.
    EXPECT_TRUE(watch.waitFor(610, 450, [&] {
      other->pointerEvent(610, 450, 0);
      roundTrip(*other);
    })) << server.run.err();
    EXPECT_FALSE(watch.seen(600, 440));

    // The same through the reference viewer program.
    RunProgram asker;
    asker.start(REFVIEWER_PATH, {"-recordask", "1", "-timeout", "60000",
                                 "127.0.0.1:" + std::to_string(server.port())});
    EXPECT_EQ(asker.wait(120), 0) << asker.err();
    EXPECT_NE(asker.out().find("record permission 0 1\nrecord answer 0 1 0\n"), std::string::npos)
        << asker.out();
  });
  EXPECT_EQ(server.terminate(), 0) << server.run.err();
}

}  // namespace
}  // namespace qorSvr
