// A viewer's first update through the server program and its agent on a
// private Xvfb shows the desktop as it is when the viewer asks, not as the
// agent last read it: a window and the pointer moved while no viewer was
// watching (or while the only one asked for nothing) are where xwd sees
// them, and the cursor drawn into the picture is at the pointer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/qorSvr/RunProgram_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/Viewer.h"

namespace qorSvr {
namespace {

namespace enc = refviewer::encoding;

// The box of pixels where the picture and the capture differ; empty (x1 >
// x2) when they are equal or differ in size.
struct Box {
  int x1 = 1 << 30, y1 = 1 << 30, x2 = -1, y2 = -1;
  bool empty() const { return x1 > x2; }
};
Box differingBox(const refviewer::Viewer& v, const Capture& c) {
  Box b;
  const refviewer::Framebuffer& fb = v.framebuffer();
  if (fb.width() != c.width || fb.height() != c.height) return b;
  for (int y = 0; y < c.height; y++)
    for (int x = 0; x < c.width; x++)
      if ((fb.at(x, y) & 0xFFFFFF) != c.at(x, y)) {
        b.x1 = std::min(b.x1, x);
        b.y1 = std::min(b.y1, y);
        b.x2 = std::max(b.x2, x);
        b.y2 = std::max(b.y2, y);
      }
  return b;
}

class ServeFirstUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    // A window on the black root, easy to find.
    logo.env = {{"DISPLAY", x.name()}};
    logo.start("/usr/bin/xlogo", {"-geometry", "120x120+40+40", "-name", "firstupdate", "-render",
                                  "-fg", "#30a060", "-bg", "#ffffff"});
    ASSERT_TRUE(waitForWindowAt(40, 40));
  }

  // Waits until xwd sees the window's corner at (x, y) on the black root.
  bool waitForWindowAt(int wx, int wy) {
    for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end; sleepMs(50)) {
      std::optional<Capture> c = captureScreen(x.name());
      if (c && c->at(wx + 4, wy + 4) != 0 && (wx == 40 || c->at(44, 44) == 0)) return true;
    }
    return false;
  }

  Xvfb x;
  RunProgram logo;
};

TEST_F(ServeFirstUpdateTest, FirstUpdateShowsWhatMovedWhileNobodyAsked) {
  const struct {
    const char* name;
    // A viewer stays connected but asks for nothing while things move.
    bool idleViewerStays;
  } cases[] = {{"no viewer", false}, {"an idle viewer", true}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case moves the window and the pointer somewhere new.
    const int wx = 300 + 100 * round, wy = 200 + 60 * round;
    const int oldPx = 100, oldPy = 100;
    const int px = wx + 60, py = wy + 60;
    round++;
    ASSERT_EQ(runOn(x.name(), "/usr/bin/xdotool",
                    {"mousemove", std::to_string(oldPx), std::to_string(oldPy)}),
              0);
    Server server(x, {"StartUI=0"});
    std::unique_ptr<refviewer::Viewer> first = server.viewer();
    ASSERT_NE(first, nullptr);
    // The agent has seen everything up to here once.
    first->requestUpdate(false);
    first->readUntilUpdateEnd();
    if (!c.idleViewerStays) {
      first.reset();
      // The desktop stops with the last viewer.
      ASSERT_TRUE(server.run.waitForStderr("disconnected")) << server.run.err();
    }

    ASSERT_EQ(runOn(x.name(), "/usr/bin/xdotool",
                    {"search", "--classname", "firstupdate", "windowmove", std::to_string(wx),
                     std::to_string(wy)}),
              0);
    ASSERT_EQ(
        runOn(x.name(), "/usr/bin/xdotool", {"mousemove", std::to_string(px), std::to_string(py)}),
        0);
    ASSERT_TRUE(waitForWindowAt(wx, wy));
    std::optional<Capture> shot = captureScreen(x.name());
    ASSERT_TRUE(shot);

    // One request, one update, as a client that takes a picture and goes.
    int fd = server.connect();
    ASSERT_GE(fd, 0);
    refviewer::Viewer v(fd, true);
    refviewer::ViewerOptions options;
    options.timeoutMs = 30000;
    v.handshake(options);
    // No cursor encodings: the server draws the cursor into the picture.
    v.setEncodings({enc::kRaw, enc::kDesktopSize});
    ASSERT_TRUE(awaitDesktop(v));
    EXPECT_EQ(differingPixels(v, *shot, px, py), 0) << server.run.err();
    // What differs is the cursor, drawn where the pointer is now.
    Box b = differingBox(v, *shot);
    EXPECT_FALSE(b.empty());
    EXPECT_TRUE(b.x1 >= px - 32 && b.x2 <= px + 32 && b.y1 >= py - 32 && b.y2 <= py + 32)
        << b.x1 << "," << b.y1 << " - " << b.x2 << "," << b.y2;
    EXPECT_EQ(server.terminate(), 0);
  }
}

}  // namespace
}  // namespace qorSvr
