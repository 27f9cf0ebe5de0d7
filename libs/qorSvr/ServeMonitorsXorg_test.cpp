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

namespace qorSvr {
namespace xorgmonitors_test {
namespace {

using refviewer::MonitorSelectMsg;

constexpr int kScreenW = 1600, kScreenH = 900, kMonitorW = 800;

int runOn(const std::string& display, const std::string& program,
          const std::vector<std::string>& args) {
  RunProgram run;
  run.env = {{"DISPLAY", display}};
  run.start(program, args);
  return run.wait(60);
}

// The next "MonitorSelect" message, or nothing within the viewer's time
// limit (which then throws).
MonitorSelectMsg nextMonitorMsg(refviewer::Viewer& v) {
  return MonitorSelectMsg::parse(v.nextExtensionMessage("MonitorSelect"));
}

// Pixels of the monitor's rectangle where the viewer's picture and the
// capture differ.
long differingIn(const refviewer::Viewer& v, const Capture& c, const refviewer::MonitorRecord& m) {
  const refviewer::Framebuffer& fb = v.framebuffer();
  long n = 0;
  for (int y = m.y1; y < m.y2; y++)
    for (int x = m.x1; x < m.x2; x++) n += (fb.at(x, y) & 0xFFFFFF) != c.at(x, y);
  return n;
}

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

    // The right monitor chosen: the agent keeps capturing the whole
    // display, so the picture keeps its size and the chosen monitor's
    // rectangle of it shows that monitor.
    v.sendExtensionMsg("MonitorSelect", MonitorSelectMsg::select("Right"));
    // The terminals may still change (their text cursors): picture and
    // capture are compared until they agree.
    long differing = -1;
    for (auto end = Clock::now() + std::chrono::seconds(30); differing != 0 && Clock::now() < end;
         sleepMs(200)) {
      v.requestUpdate(false);
      v.readUntilUpdateEnd();
      std::optional<Capture> now = captureScreen(x.name());
      differing = now ? differingIn(v, *now, right) : -1;
    }
    EXPECT_EQ(v.framebuffer().width(), kScreenW);
    EXPECT_EQ(differing, 0);
    EXPECT_EQ((v.framebuffer().at(904, 304) & 0xFFFFFF), 0x0000FFu);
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
  kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.wait(60), 0) << server.err();
}

}  // namespace
}  // namespace xorgmonitors_test
}  // namespace qorSvr
