// The server's desktop link and user agent manager driving the real agent
// program on a private Xvfb: handshake, framebuffer, updates, input and the
// restart after the agent dies.
// gtest first: Xlib's macros (None, Bool) clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
// clang-format on
#include <signal.h>

#include <functional>
#include <string>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/os/AppLoop.h"
#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/base/os/TestProgramCopy.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/libs/svr/AgentMgrLauncher.h"
#include "kqcore/libs/svr/AgentParams.h"
#include "kqcore/libs/svr/RecordingServer_test.h"
#include "kqcore/libs/svr/SDesktopAgent.h"
#include "kqcore/libs/xagent/XTestServer_test.h"

namespace xagent {
namespace {

// The agent program where a server running as root will launch it.
const std::string& agentCopy() {
  static os::TestProgramCopy copy(KTVQAGENT_PATH, os::TestProgramCopy::rootTrustedBase());
  return copy.path();
}

using svr::test::runUntil;

std::string logText() {
  std::string all;
  for (const std::string& l : os::TestLogCapture::instance().lines()) all += l + "\n";
  return all;
}

// The agent's extra arguments: capture into System V memory (MIT-SHM) or,
// without MIT-SHM, into POSIX memory.
class ServerLinkTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!xs.display()) GTEST_SKIP() << "Xvfb could not be started";
    svr::agentArgsParam().setParam(GetParam(), plat::kPriorityPreference);
    dpy = xs.display();
    mgr.setArguments({plat::String(agentCopy().c_str()), plat::String("user")});
    mgr.launchParams().env[plat::String("DISPLAY")] = plat::String(xs.name());
    desktop.start(&server);
    mgr.start(false);
  }

  rfb::Rect screen() const {
    return rfb::Rect(0, 0, DisplayWidth(dpy, DefaultScreen(dpy)),
                     DisplayHeight(dpy, DefaultScreen(dpy)));
  }
  bool hasDesktopFrame() {
    return server.pb && server.pb->getRect() == screen() && desktop.agentBuffer()->hasSharedMem();
  }

  void fill(const rfb::Rect& r, unsigned long pixel) {
    GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
    XSetForeground(dpy, gc, pixel);
    XFillRectangle(dpy, DefaultRootWindow(dpy), gc, r.tl.x, r.tl.y, unsigned(r.width()),
                   unsigned(r.height()));
    XFreeGC(dpy, gc);
    XSync(dpy, False);
  }

  // The first pixel where the server's framebuffer differs from the root
  // window, as "x,y"; empty when they agree.
  std::string firstDifference(const rfb::Rect& r) {
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), r.tl.x, r.tl.y, unsigned(r.width()),
                            unsigned(r.height()), AllPlanes, ZPixmap);
    if (!img) return "no image";
    int stride = 0;
    const uint32_t* px = reinterpret_cast<const uint32_t*>(server.pb->getPixels(r, &stride));
    std::string diff;
    for (int y = 0; y < r.height() && diff.empty(); y++)
      for (int x = 0; x < r.width() && diff.empty(); x++)
        if ((px[y * stride + x] & 0xffffff) != (XGetPixel(img, x, y) & 0xffffff))
          diff = std::to_string(r.tl.x + x) + "," + std::to_string(r.tl.y + y);
    XDestroyImage(img);
    return diff;
  }

  bool keyDown(KeySym sym) {
    char keys[32];
    XQueryKeymap(dpy, keys);
    KeyCode code = XKeysymToKeycode(dpy, sym);
    return keys[code / 8] & (1 << (code % 8));
  }
  rfb::Point pointer() {
    Window root, child;
    int x, y, wx, wy;
    unsigned mask;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &x, &y, &wx, &wy, &mask);
    return rfb::Point(x, y);
  }

  void TearDown() override { svr::agentArgsParam().unsetParam(plat::kPriorityPreference, false); }

  test::XTestServer xs;
  Display* dpy = nullptr;
  os::AppLoop loop;
  os::TestLogCapture::Route route{
      "AgentMgrLauncher:oscap:100,AgentInitCheck:oscap:100,SDesktopAgent:oscap:100,Agent:oscap:100,"
      "*:oscap:100"};
  svr::test::RecordingServer server;
  svr::AgentMgrUser mgr;
  svr::SDesktopAgent desktop{&mgr};
};

TEST_P(ServerLinkTest, FramebufferUpdatesAndInputReachTheDisplay) {
  fill(screen(), 0x000000);
  fill(rfb::Rect(10, 20, 110, 70), 0x3366cc);
  ASSERT_TRUE(runUntil([&] { return hasDesktopFrame(); })) << logText();
  EXPECT_TRUE(desktop.agentBuffer()->sharedMemReadOnly());
  EXPECT_EQ(os::TestLogCapture::instance().count("agent connected"), 1);
  // The server's own log tells which kind of segment it mapped.
  EXPECT_EQ(os::TestLogCapture::instance().count("SharedMemSysV: Receive") > 0, !*GetParam());
  EXPECT_EQ(firstDifference(screen()), "");

  // A drawing comes back as an update covering it, with the new pixels
  // (after the whole first frame, which covers everything).
  auto updatedAll = [&](const rfb::Rect& r) {
    rfb::Region changed;
    return runUntil([&] {
      for (const svr::test::Update& u : server.updates) changed.unionWith(u.changed);
      server.updates.clear();
      return rfb::Region(r).subtracted(changed).isEmpty();
    });
  };
  ASSERT_TRUE(updatedAll(screen()));
  const rfb::Rect drawn(300, 200, 340, 230);
  fill(drawn, 0xff8000);
  ASSERT_TRUE(updatedAll(drawn)) << logText();
  EXPECT_EQ(firstDifference(drawn), "");

  desktop.keyEvent(XK_a, true);
  ASSERT_TRUE(runUntil([&] { return keyDown(XK_a); }));
  desktop.keyEvent(XK_a, false);
  ASSERT_TRUE(runUntil([&] { return !keyDown(XK_a); }));
  desktop.pointerEvent(rfb::Point(321, 123), 0, false);
  ASSERT_TRUE(runUntil([&] { return pointer() == rfb::Point(321, 123); }));

  ASSERT_TRUE(runUntil([&] { return server.cursors > 0; })) << "the cursor shape is accepted";
  EXPECT_EQ(os::TestLogCapture::instance().count("Agent has shutdown"), 0) << logText();
}

TEST_P(ServerLinkTest, KilledAgentShowsTheNoticeAndIsRelaunched) {
  ASSERT_TRUE(runUntil([&] { return hasDesktopFrame(); })) << logText();
  pid_t first = mgr.agentPid();
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  ASSERT_TRUE(runUntil([&] { return os::TestLogCapture::instance().count("Agent has shutdown"); }));
  ASSERT_TRUE(runUntil([&] { return desktop.agentBuffer()->isPrivate(); }));
  EXPECT_EQ(server.pb->getRect(), screen()) << "the notice keeps the geometry";
  ASSERT_TRUE(runUntil([&] { return mgr.agentPid() > 0 && mgr.agentPid() != first; }));
  ASSERT_TRUE(runUntil([&] { return hasDesktopFrame(); }));
  EXPECT_EQ(os::TestLogCapture::instance().count("agent connected"), 2);
  EXPECT_EQ(firstDifference(screen()), "");
}

INSTANTIATE_TEST_SUITE_P(Memory, ServerLinkTest, ::testing::Values("", "_UseXShm=0"));

}  // namespace
}  // namespace xagent
