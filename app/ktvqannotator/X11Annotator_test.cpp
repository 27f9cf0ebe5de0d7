// The X11 back end on a private Xvfb: what reaches the screen (through
// `xwd`), its fading, and clicks that pass through the overlay.
#include "app/ktvqannotator/X11Annotator.h"

// Before the X headers, whose macros would break its names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/libs/xagent/XServerStart_test.h"
#include "libs/qorSvr/XwdCapture_test.h"

namespace annotator {
namespace {

using annotation::LineData;
using annotation::ShapePtr;

constexpr uint32_t kRed = 0xFFFF0000;

class X11AnnotatorTest : public ::testing::Test {
 protected:
  X11AnnotatorTest() {
    auto x = xagent::test::startXServer(600 + getpid() % 300, 100, [](const std::string& name) {
      return std::vector<std::string>{"Xvfb",       name,  "-screen",   "0",
                                      "640x480x24", "-br", "-nolisten", "tcp"};
    });
    pid_ = x.pid;
    display_ = x.name;
  }
  ~X11AnnotatorTest() override {
    overlay_.reset();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  void SetUp() override {
    if (display_.empty()) GTEST_SKIP() << "Xvfb could not be started";
    overlay_ = std::make_unique<X11Annotator>(nullptr, display_.c_str());
    overlay_->init();
    ASSERT_TRUE(overlay_->isAvailable());
  }
  void addLine(int x1, int y1, int x2, int y2, annotation::Timing timing) {
    overlay_->addAnnotation(1, annotation::kShapeLine, ShapePtr(new LineData(x1, y1, x2, y2, 10)),
                            timing, kRed);
  }
  // Turns the loop until `done` holds for a fresh capture of the screen.
  bool untilScreen(const std::function<bool(const qorSvr::Capture&)>& done, int seconds = 30) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
         std::chrono::steady_clock::now() < end;) {
      // The overlay's timers run only while the loop turns: a turn shorter
      // than a fading step would let a slow capture (a loaded machine) hold
      // the fade to one step per capture.
      for (auto turn = std::chrono::steady_clock::now() + std::chrono::milliseconds(40);
           std::chrono::steady_clock::now() < turn;)
        loop_.processEvents(5);
      std::optional<qorSvr::Capture> c = qorSvr::captureScreen(display_);
      if (c && done(*c)) return true;
    }
    return false;
  }

  pid_t pid_ = -1;
  std::string display_;
  io::FdSelectManager loop_;
  std::unique_ptr<X11Annotator> overlay_;
};

TEST_F(X11AnnotatorTest, OneInputlessWindowPerMonitorAboveTheDesktop) {
  ASSERT_EQ(overlay_->windowIds().size(), 1u);
  Display* dpy = overlay_->display();
  Window w = overlay_->windowIds()[0];
  XWindowAttributes attrs;
  ASSERT_TRUE(XGetWindowAttributes(dpy, w, &attrs));
  EXPECT_TRUE(attrs.override_redirect);
  EXPECT_EQ(attrs.width, 640);
  EXPECT_EQ(attrs.height, 480);
  int count = -1, ordering = 0;
  XRectangle* input = XShapeGetRectangles(dpy, w, ShapeInput, &count, &ordering);
  EXPECT_EQ(count, 0) << "an empty input shape";
  if (input) XFree(input);
}

TEST_F(X11AnnotatorTest, ALineShowsInItsColourAndFadesAwayInItsSteps) {
  addLine(100, 200, 400, 200, {-1, 2000});
  ASSERT_TRUE(untilScreen([](const qorSvr::Capture& c) { return c.at(250, 200) == 0xFF0000; }));
  qorSvr::Capture on = *qorSvr::captureScreen(display_);
  EXPECT_EQ(on.at(100, 200), 0xFF0000u) << "the end point";
  EXPECT_EQ(on.at(250, 198), 0xFF0000u) << "within the width";
  EXPECT_EQ(on.at(250, 150), 0u) << "off the line the desktop shows";
  EXPECT_EQ(on.at(50, 200), 0u);
  EXPECT_EQ(on.at(250, 220), 0u);

  // Each red seen while it fades is the alpha of one of its steps.
  annotation::Annotation probe(0, annotation::kShapeLine, ShapePtr(new LineData(0, 0, 1, 1, 1)),
                               kRed, 2000, 0);
  std::set<uint32_t> stepAlphas;
  for (int k = 0; k <= probe.steps(); k++) stepAlphas.insert(probe.colourAtStep(k) >> 24);
  overlay_->removeAll(true);
  std::vector<uint32_t> reds;
  ASSERT_TRUE(untilScreen([&](const qorSvr::Capture& c) {
    uint32_t red = c.at(250, 200) >> 16;
    EXPECT_EQ(c.at(250, 200) & 0xFFFF, 0u);
    if (reds.empty() || reds.back() != red) reds.push_back(red);
    return red == 0;
  }));
  ASSERT_GE(reds.size(), 3u) << "seen on its way down";
  for (size_t i = 0; i < reds.size(); i++) {
    EXPECT_TRUE(stepAlphas.count(reds[i])) << reds[i];
    if (i) {
      EXPECT_LT(reds[i], reds[i - 1]);
    }
  }
  XWindowAttributes attrs;
  ASSERT_TRUE(untilScreen([&](const qorSvr::Capture&) {
    XGetWindowAttributes(overlay_->display(), overlay_->windowIds()[0], &attrs);
    return attrs.map_state == IsUnmapped;
  })) << "hidden once nothing is left";
}

TEST_F(X11AnnotatorTest, AClickOnALineReachesTheXtermBeneath) {
  qorSvr::RunProgram xterm;
  xterm.env = {{"DISPLAY", display_}};
  xterm.start("/usr/bin/xterm",
              {"-geometry", "40x5+0+0", "-e", "sh", "-c", "echo clickme clickme; sleep 600"});
  qorSvr::RunProgram search;
  search.env = {{"DISPLAY", display_}};
  search.start("/usr/bin/xdotool", {"search", "--sync", "--onlyvisible", "--class", "xterm"});
  ASSERT_EQ(search.wait(60), 0) << search.err();
  // The line crosses the xterm's first row, above it.
  addLine(0, 8, 300, 8, {-1, 1000});
  ASSERT_TRUE(untilScreen([](const qorSvr::Capture& c) { return c.at(20, 8) == 0xFF0000; }));
  Display* dpy = overlay_->display();
  ASSERT_EQ(XGetSelectionOwner(dpy, XA_PRIMARY), None);

  qorSvr::RunProgram click;
  click.env = {{"DISPLAY", display_}};
  click.start("/usr/bin/xdotool", {"mousemove", "20", "8", "click", "--repeat", "2", "1"});
  ASSERT_EQ(click.wait(60), 0) << click.err();
  // A double click in the xterm selects a word: the xterm owns PRIMARY.
  ASSERT_TRUE(untilScreen(
      [&](const qorSvr::Capture&) { return XGetSelectionOwner(dpy, XA_PRIMARY) != None; }));
  xterm.signal(SIGTERM);
  xterm.wait(60);
}

TEST_F(X11AnnotatorTest, AWindowMappedLaterStaysBeneathTheLines) {
  addLine(0, 30, 300, 30, {-1, 1000});
  ASSERT_TRUE(untilScreen([](const qorSvr::Capture& c) { return c.at(100, 30) == 0xFF0000; }));
  qorSvr::RunProgram xterm;
  xterm.env = {{"DISPLAY", display_}};
  xterm.start("/usr/bin/xterm", {"-geometry", "40x5+0+0", "-bg", "white"});
  // The xterm is up (white beside the line) and the line is on it.
  EXPECT_TRUE(untilScreen([](const qorSvr::Capture& c) {
    return c.at(100, 45) == 0xFFFFFF && c.at(100, 30) == 0xFF0000;
  }));
  xterm.signal(SIGTERM);
  xterm.wait(60);
}

}  // namespace
}  // namespace annotator
