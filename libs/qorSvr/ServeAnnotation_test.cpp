// Annotation end to end: the server on a private Xvfb starts ktvqannotator,
// a reference viewer draws through the extension "Annotation", and the line
// is read back from the screen with xwd.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "libs/annotation/server/annotators/Annotation.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "libs/qorSvr/Xdotool_test.h"
#include "tools/refviewer/AnnotateClient.h"

namespace qorSvr {
namespace {

using refviewer::AnnotateClient;

constexpr uint32_t kGreen = 0xFF00FF00;
constexpr int32_t kFadeMs = 10000;

class ServeAnnotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    overlayPath = serverProgram().substr(0, serverProgram().rfind('/')) + "/ktvqannotator";
  }
  // Polls the screen until `done` holds; false after the limit.
  bool untilScreen(const std::function<bool(const Capture&)>& done, int seconds = 60) {
    for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
      std::optional<Capture> c = captureScreen(x.name());
      if (!c) failedCaptures++;
      if (c && done(*c)) return true;
    }
    return false;
  }
  int failedCaptures = 0;
  // The pid of the overlay the server started, once one other than `other`
  // runs; -1 after the limit.
  pid_t overlayPid(pid_t serverPid, pid_t other = -1) {
    for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end;) {
      pid_t pid = findProgram(overlayPath, serverPid);
      if (pid > 0 && pid != other) return pid;
      sleepMs(50);
    }
    return -1;
  }
  // Annotation state read until the viewer may annotate and it is available.
  static std::string ready(AnnotateClient& client) {
    try {
      while (!client.state().allowed) client.next();
      if (!*client.state().allowed) return "not allowed";
      client.waitAvailable(true);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  Xvfb x;
  std::string overlayPath;
};

TEST_F(ServeAnnotationTest, AViewersPolylineShowsOnTheScreenAndFadesAwayInItsSteps) {
  Server server(x, {});
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();
  std::unique_ptr<refviewer::Viewer> v = server.viewer();
  ASSERT_TRUE(v);
  AnnotateClient client(*v);
  ASSERT_EQ(ready(client), "") << server.run.err();
  EXPECT_EQ(client.state().colour, 0xA048D1CCu);
  EXPECT_EQ(client.state().width, 10u);

  // Ten seconds of fading: a capture of the whole screen may take a second
  // on a loaded machine, and the fade is to be seen in several steps.
  client.sendPolyline({{100, 100}, {300, 100}, {300, 300}}, kGreen, 10, 1500, kFadeMs);
  // The pixels are checked in the capture that saw the line: a later one
  // may come after the fade has begun.
  Capture on;
  ASSERT_TRUE(untilScreen([&](const Capture& c) {
    if (c.at(200, 100) != 0x00FF00) return false;
    on = c;
    return true;
  })) << server.run.err();
  for (auto [px, py] : {std::pair{100, 100}, {300, 100}, {300, 200}, {300, 300}, {297, 150}})
    EXPECT_EQ(on.at(px, py), 0x00FF00u) << px << "," << py;
  for (auto [px, py] : {std::pair{200, 200}, {50, 100}, {200, 130}, {330, 200}})
    EXPECT_EQ(on.at(px, py), 0u) << px << "," << py;

  annotation::Annotation probe(0, annotation::kShapeLine,
                               annotation::ShapePtr(new annotation::LineData(0, 0, 1, 1, 1)),
                               kGreen, kFadeMs, 0);
  std::set<uint32_t> stepAlphas;
  for (int k = 0; k <= probe.steps(); k++) stepAlphas.insert(probe.colourAtStep(k) >> 24);
  // Down through its steps to the last few, or until the overlay has hidden
  // its window with nothing left to show (a slow capture may have missed the
  // few steps under 16). A capture counts only while the window is still up
  // after it: once it is down, the screen shows whatever lies beneath.
  std::vector<uint32_t> greens;
  ASSERT_TRUE(untilScreen([&](const Capture& c) {
    uint32_t green = (c.at(200, 100) >> 8) & 0xFF;
    bool up = !xdotool(x.name(), {"search", "--onlyvisible", "--name", "^ktvqannotator$"}).empty();
    if (up && (greens.empty() || greens.back() != green)) greens.push_back(green);
    return !up || green < 16;
  })) << ::testing::PrintToString(greens)
      << ", captures failed: " << failedCaptures << "\n"
      << server.run.err();
  ASSERT_GE(greens.size(), 3u) << "seen on its way down";
  for (size_t i = 0; i < greens.size(); i++) {
    EXPECT_TRUE(stepAlphas.count(greens[i])) << greens[i];
    if (i) {
      EXPECT_LT(greens[i], greens[i - 1]) << ::testing::PrintToString(greens);
    }
  }
}

TEST_F(ServeAnnotationTest, AKilledOverlayIsToldToViewersAndANewOneStartsFiveSecondsLater) {
  Server server(x, {});
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();
  std::unique_ptr<refviewer::Viewer> v = server.viewer();
  ASSERT_TRUE(v);
  AnnotateClient client(*v);
  ASSERT_EQ(ready(client), "") << server.run.err();
  pid_t pid = overlayPid(server.run.pid());
  ASSERT_GT(pid, 0);

  ASSERT_EQ(kill(pid, SIGKILL), 0);
  auto killed = Clock::now();
  client.waitAvailable(false);
  pid_t fresh = overlayPid(server.run.pid(), pid);
  ASSERT_GT(fresh, 0) << server.run.err();
  EXPECT_GE(Clock::now() - killed, std::chrono::milliseconds(4500)) << "started again after 5 s";
  client.waitAvailable(true);

  // The new overlay draws.
  client.sendPolyline({{50, 400}, {250, 400}}, kGreen, 10, -1, 1000);
  EXPECT_TRUE(untilScreen([](const Capture& c) { return c.at(150, 400) == 0x00FF00; }));
}

TEST_F(ServeAnnotationTest, TenFailedLogonsDoNotStopAnnotationForTheNextViewer) {
  PasswordConfig config({"BlacklistThreshold=100"});
  Server server(x, {}, freePort(), config.args());
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();
  for (int i = 0; i < 10; i++) {
    int fd = server.connect();
    ASSERT_GE(fd, 0);
    refviewer::Viewer bad(fd, true);
    refviewer::ViewerOptions options;
    options.timeoutMs = 30000;
    options.password = "wrong";
    EXPECT_THROW(bad.handshake(options), std::exception) << i;
  }
  std::unique_ptr<refviewer::Viewer> v = server.viewer(true, kConfigPassword);
  ASSERT_TRUE(v);
  AnnotateClient client(*v);
  ASSERT_EQ(ready(client), "") << server.run.err();
  client.sendPolyline({{100, 50}, {400, 50}}, kGreen, 10, -1, 1000);
  EXPECT_TRUE(untilScreen([](const Capture& c) { return c.at(250, 50) == 0x00FF00; }));
}

TEST_F(ServeAnnotationTest, TheViewerProgramDrawsAPolyline) {
  Server server(x, {});
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();
  // A first viewer keeps annotation up after the program's run ends.
  std::unique_ptr<refviewer::Viewer> keeper = server.viewer();
  ASSERT_TRUE(keeper);
  AnnotateClient held(*keeper);
  ASSERT_EQ(ready(held), "") << server.run.err();
  RunProgram viewer;
  viewer.start(REFVIEWER_PATH, {"-timeout", "60000", "-annotate", "100,200,500,200",
                                "-annotatecolour", "0xFFFF0000", "-annotatefade", "-1,1000",
                                "127.0.0.1:" + std::to_string(server.port())});
  ASSERT_EQ(viewer.wait(120), 0) << viewer.out() << viewer.err();
  EXPECT_EQ(viewer.out(),
            "annotation colour 0xFFFF0000 width 10 allowed 1\nannotation sent 1 lines\n");
}

}  // namespace
}  // namespace qorSvr
