// Monitor selection on a real X server with two monitors: Xorg with the
// dummy video driver on a private display and a configuration of its own,
// two monitors side by side made with xrandr, the server program with its
// real agent, and the reference viewer's "MonitorSelect". Every process is
// started here and stopped by its pid; where Xorg cannot start the test is
// skipped with the reason.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/qorSvr/RunProgram_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "libs/qorSvr/XorgDummy_test.h"
#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/MonitorSelectMsg.h"
#include "tools/refviewer/TcpConnect.h"
#include "tools/refviewer/Viewer.h"
// Xlib last: its macros (CursorShape, None, Bool) clash with the viewer's
// and gtest's names.
// clang-format off
#include <X11/Xlib.h>
// clang-format on

namespace qorSvr {
namespace xorgmonitors_test {
namespace {

using refviewer::MonitorSelectMsg;

constexpr int kScreenW = 1600, kScreenH = 900, kMonitorW = 800;

// The next "MonitorSelect" message, or nothing within the viewer's time
// limit (which then throws).
MonitorSelectMsg nextMonitorMsg(refviewer::Viewer& v) {
  return MonitorSelectMsg::parse(v.nextExtensionMessage("MonitorSelect"));
}

// Pixels of the monitor's rectangle where the capture and the viewer's
// picture differ; the picture is the whole display, or the monitor alone.
long differingIn(const refviewer::Viewer& v, const Capture& c, const refviewer::MonitorRecord& m,
                 bool monitorAlone) {
  const refviewer::Framebuffer& fb = v.framebuffer();
  int ox = monitorAlone ? m.x1 : 0, oy = monitorAlone ? m.y1 : 0;
  if (fb.width() < m.x2 - ox || fb.height() < m.y2 - oy) return -1;
  long n = 0;
  for (int y = m.y1; y < m.y2; y++)
    for (int x = m.x1; x < m.x2; x++) n += (fb.at(x - ox, y - oy) & 0xFFFFFF) != c.at(x, y);
  return n;
}

// Updates until the picture has that width and matches the capture in the
// monitor's rectangle (the terminals' text cursors may still change).
long updateUntilSame(refviewer::Viewer& v, const std::string& display,
                     const refviewer::MonitorRecord& m, int width) {
  long differing = -1;
  for (auto end = Clock::now() + std::chrono::seconds(30); differing != 0 && Clock::now() < end;
       sleepMs(200)) {
    v.requestUpdate(false);
    v.readUntilUpdateEnd();
    // The full request is answered from the server's picture; an
    // incremental one left waiting is what asks the agent for what changed.
    v.requestUpdate(true);
    if (v.framebuffer().width() != width) continue;
    std::optional<Capture> now = captureScreen(display);
    differing = now ? differingIn(v, *now, m, width != kScreenW) : -1;
  }
  return differing;
}

// The next "monitorSelected" the viewer receives.
std::string nextSelected(refviewer::Viewer& v) {
  MonitorSelectMsg m = nextMonitorMsg(v);
  while (m.kind != MonitorSelectMsg::kSelected) m = nextMonitorMsg(v);
  return m.id;
}

// A window of the test's own on the display, over `r`, that records
// button presses.
struct ClickTarget {
  ClickTarget(const std::string& display, int x, int y, int w, int h)
      : dpy(XOpenDisplay(display.c_str())) {
    if (!dpy) return;
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    win = XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, unsigned(w), unsigned(h), 0,
                        CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attrs);
    XSelectInput(dpy, win, ButtonPressMask);
    XMapRaised(dpy, win);
    XSync(dpy, False);
  }
  ~ClickTarget() {
    if (dpy) XCloseDisplay(dpy);
  }
  ClickTarget(const ClickTarget&) = delete;
  ClickTarget& operator=(const ClickTarget&) = delete;

  // Where the pointer is on the screen.
  std::pair<int, int> pointer() const {
    Window rootRet, child;
    int x = -1, y = -1, wx, wy;
    unsigned int mask;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &rootRet, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }
  // Where the next button press landed on the screen, if one came.
  std::optional<std::pair<int, int>> nextPress() const {
    for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end; sleepMs(20)) {
      while (XPending(dpy)) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == ButtonPress) return std::make_pair(ev.xbutton.x_root, ev.xbutton.y_root);
      }
    }
    return std::nullopt;
  }

  Display* dpy;
  Window win = 0;
};

TEST(ServeMonitorsXorgTest, ViewerListsTheTwoMonitorsAndSelectsOne) {
  XorgDummy x("1600x900");
  if (x.name().empty()) GTEST_SKIP() << x.whyNot();

  // Two monitors side by side, made before the agent starts: it reads
  // them at its start (a client's monitors raise no event). The left one
  // takes the output, whose own monitor then goes.
  ASSERT_EQ(
      runOn(x.name(), "/usr/bin/xrandr", {"--setmonitor", "Left", "800/211x900/238+0+0", "DUMMY0"}),
      0);
  ASSERT_EQ(runOn(x.name(), "/usr/bin/xrandr",
                  {"--setmonitor", "Right", "800/211x900/238+800+0", "none"}),
            0);
  // The picture may have the pointer drawn in, the capture never: it waits
  // in the left monitor's corner.
  ASSERT_EQ(runOn(x.name(), "/usr/bin/xdotool", {"mousemove", "2", "2"}), 0);
  // Something of its own on each monitor.
  RunProgram red, blue;
  red.env = blue.env = {{"DISPLAY", x.name()}};
  red.start("/usr/bin/xterm", {"-bg", "red", "-geometry", "20x5+40+40"});
  blue.start("/usr/bin/xterm", {"-bg", "blue", "-geometry", "20x5+900+300"});
  std::optional<Capture> shot;
  for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end; sleepMs(100)) {
    shot = captureScreen(x.name());
    if (shot && shot->at(44, 44) == 0xFF0000 && shot->at(904, 304) == 0x0000FF) break;
  }
  ASSERT_TRUE(shot && shot->at(44, 44) == 0xFF0000 && shot->at(904, 304) == 0x0000FF);
  ASSERT_EQ(shot->width, kScreenW);
  ASSERT_EQ(shot->height, kScreenH);

  RunProgram server;
  server.env = {{"DISPLAY", x.name()}};
  const int port = freePort();
  server.start(serverProgram(), {"-virtual", "RfbPort=" + std::to_string(port), "localhost=1",
                                 "Log=*:stderr:30", "SecurityTypes=None", "StartUI=0"});
  int fd = connectRetrying(port);
  ASSERT_GE(fd, 0) << server.err();
  refviewer::Viewer v(fd, true);
  refviewer::ViewerOptions options;
  options.timeoutMs = 30000;
  try {
    v.handshake(options);
    v.setEncodings({refviewer::encoding::kRaw, refviewer::encoding::kDesktopSize,
                    refviewer::encoding::kCursorWithAlpha, refviewer::encoding::kCursor});
    // The server shows a placeholder until the agent has the display.
    for (auto end = Clock::now() + std::chrono::seconds(60);
         Clock::now() < end && v.framebuffer().width() != kScreenW;) {
      v.requestUpdate(false);
      v.readUntilUpdateEnd();
    }
    ASSERT_EQ(v.framebuffer().width(), kScreenW) << server.err();
    ASSERT_EQ(v.framebuffer().height(), kScreenH);

    // The agent's list as the viewer receives it: both monitors, where
    // xrandr put them, and a choice to make.
    MonitorSelectMsg list;
    for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end; sleepMs(200)) {
      v.sendExtensionMsg("MonitorSelect", MonitorSelectMsg::requestList());
      list = nextMonitorMsg(v);
      if (list.kind == MonitorSelectMsg::kList && list.monitors.size() >= 2) break;
    }
    ASSERT_EQ(list.kind, MonitorSelectMsg::kList);
    ASSERT_EQ(list.monitors.size(), 2u) << server.err();
    EXPECT_TRUE(list.allowed);
    const refviewer::MonitorRecord& left = list.monitors[0];
    const refviewer::MonitorRecord& right = list.monitors[1];
    EXPECT_EQ(left.id, "Left");
    EXPECT_EQ(left.name, "DUMMY0");
    EXPECT_EQ(right.id, "Right");
    EXPECT_EQ(right.name, "");
    EXPECT_EQ(std::vector<int>({left.x1, left.y1, left.x2, left.y2}),
              std::vector<int>({0, 0, kMonitorW, kScreenH}));
    EXPECT_EQ(std::vector<int>({right.x1, right.y1, right.x2, right.y2}),
              std::vector<int>({kMonitorW, 0, kScreenW, kScreenH}));

    // The right monitor chosen: the agent captures it alone, so the
    // picture takes its size (a desktop-size change) and shows it.
    v.sendExtensionMsg("MonitorSelect", MonitorSelectMsg::select("Right"));
    EXPECT_EQ(nextSelected(v), "Right");
    EXPECT_EQ(updateUntilSame(v, x.name(), right, kScreenW - kMonitorW), 0) << server.err();
    EXPECT_EQ(v.framebuffer().width(), kScreenW - kMonitorW);
    EXPECT_EQ(v.framebuffer().height(), kScreenH);
    EXPECT_EQ((v.framebuffer().at(904 - kMonitorW, 304) & 0xFFFFFF), 0x0000FFu);

    // The viewer's pointer is on the monitor: a click lands on the screen
    // where the monitor shows it.
    ClickTarget target(x.name(), kMonitorW, 0, kScreenW - kMonitorW, kScreenH);
    ASSERT_TRUE(target.dpy);
    v.pointerEvent(123, 234, 0);
    v.pointerEvent(123, 234, 1);
    v.pointerEvent(123, 234, 0);
    std::optional<std::pair<int, int>> press = target.nextPress();
    ASSERT_TRUE(press);
    EXPECT_EQ(*press, std::make_pair(kMonitorW + 123, 234));
    EXPECT_EQ(target.pointer(), std::make_pair(kMonitorW + 123, 234));
    XUnmapWindow(target.dpy, target.win);
    // Back to the left monitor's corner, out of the pictures compared.
    XWarpPointer(target.dpy, 0, DefaultRootWindow(target.dpy), 0, 0, 0, 0, 2, 2);
    XSync(target.dpy, False);

    // No particular monitor: the whole display again.
    v.sendExtensionMsg("MonitorSelect", MonitorSelectMsg::select(""));
    EXPECT_EQ(nextSelected(v), "");
    EXPECT_EQ(updateUntilSame(v, x.name(), right, kScreenW), 0) << server.err();
    EXPECT_EQ(v.framebuffer().height(), kScreenH);
    v.pointerEvent(1500, 850, 0);
    for (auto end = Clock::now() + std::chrono::seconds(10);
         target.pointer() != std::make_pair(1500, 850) && Clock::now() < end;)
      sleepMs(20);
    EXPECT_EQ(target.pointer(), std::make_pair(1500, 850));
    // The connection goes on, and the list is still the same.
    v.sendExtensionMsg("MonitorSelect", MonitorSelectMsg::requestList());
    MonitorSelectMsg again = nextMonitorMsg(v);
    while (again.kind != MonitorSelectMsg::kList) again = nextMonitorMsg(v);
    EXPECT_EQ(again.monitors.size(), 2u);
  } catch (const std::exception& e) {
    FAIL() << "viewer: " << e.what() << "\n" << server.err();
  } catch (const plat::Exception& e) {
    FAIL() << "viewer: " << e.str() << "\n" << server.err();
  }
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(60), 0) << server.err();
}

}  // namespace
}  // namespace xorgmonitors_test
}  // namespace qorSvr
