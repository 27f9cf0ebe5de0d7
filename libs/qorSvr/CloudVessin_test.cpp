// A viewer that came with a one-time code, through the real programs: the
// server joined to the fake cloud runs its real ktvqserverui on the Xvfb
// desktop, and the reference viewer comes through the data relay with the
// "vessin" condition, a user name and an e-mail. It is asked no password;
// the desktop user's prompt decides, found with xdotool, shot with xwd and
// clicked like a person would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "libs/qorSvr/CloudServeSupport_test.h"
#include "libs/qorSvr/Xdotool_test.h"

namespace qorSvr {
namespace {

using cloudtest::CloudFake;
using cloudtest::CloudPath;
using cloudtest::CloudServe;
using cloudtest::CloudServerCopy;

constexpr const char* kPromptTitle = "Korvane Lumaris - One-time Code Connection";

// The window raised and shot once drawn (a window just mapped may still be
// blank).
std::optional<Capture> drawnShot(const std::string& display, const std::string& window) {
  std::optional<Capture> c;
  for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end; sleepMs(250)) {
    xdotool(display, {"windowraise", window});
    c = captureScreen(display, window);
    if (c && drawnPixels(*c) > 500) break;
  }
  return c;
}

// The widest run of row `y` in the colour of the window's left margin: the
// space between the first button and the last (the window may reach past
// the screen's edge, so fractions of its width miss them).
std::pair<int, int> widestGap(const Capture& c, int y) {
  uint32_t margin = c.at(1, y);
  std::pair<int, int> best{0, 0};
  for (int x = 0; x < c.width;) {
    int start = x;
    while (x < c.width && c.at(x, y) == margin) x++;
    if (x - start > best.second - best.first) best = {start, x};
    if (x == start) x++;
  }
  return best;
}

class CloudVessinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "no xdotool";
    if (access("/usr/bin/xwd", X_OK) != 0) GTEST_SKIP() << "no xwd";
    cloud_.emplace();
    if (!cloud_->ok()) GTEST_SKIP() << cloud_->error();
    copy_.emplace(cloud_->fake());
    ASSERT_TRUE(copy_->ok());
    ASSERT_TRUE(cloud_->reset()) << cloud_->fake().error();
    serve_.emplace(*cloud_, *copy_);
  }
  void TearDown() override {
    serve_.reset();
    copy_.reset();
    cloud_.reset();
  }

  std::optional<CloudFake> cloud_;
  std::optional<CloudServerCopy> copy_;
  std::optional<CloudServe> serve_;
};

// Accept admits the viewer without a login, and its picture is the
// desktop's; Reject refuses it. Either way the prompt named the viewer.
TEST_F(CloudVessinTest, TheDesktopPromptNamesTheViewerAndItsAnswerDecides) {
  CloudServe& s = *serve_;
  // The user interface with its log on the server's stderr, so that what
  // the prompt was told to show can be read.
  ASSERT_TRUE(s.start({"StartUI=1", "_UiArgs=Log=VessinUi:stderr:100",
                       "_CloudConnTypes=UdpRelay,TcpRelay", "QueryConnectTimeout=60"}));
  ASSERT_TRUE(s.server.waitForStderr("UI process started", 60)) << s.server.err();
  ASSERT_FALSE(
      xdotool(s.x.name(), {"search", "--sync", "--onlyvisible", "--class", "ktvqserverui"}).empty())
      << s.server.err();
  ASSERT_TRUE(s.join());

  const struct {
    const char* what;
    const char* name;
    bool accept;
  } cases[] = {
      {"accept", "Vic Accepted", true},
      {"reject", "Rex Rejected", false},
  };
  std::optional<Capture> lastPrompt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string email = std::string(c.accept ? "vic" : "rex") + "@example.test";
    RunProgram viewer;
    std::string ppm = viewer.dir() + "/screen.ppm";
    // No password: a login the server asked for would fail the viewer.
    cloudtest::startCloudViewer(viewer, *cloud_, {}, s.principal, CloudPath::Relay, "",
                                {"-clouduser", c.name, "-cloudemail", email, "-cloudcondition",
                                 "vessin", "-timeout", "120000", "-cloudfrom", email},
                                ppm);

    std::string window = findVisibleWindow(s.x.name(), kPromptTitle, 90);
    ASSERT_FALSE(window.empty()) << viewer.err() << s.server.err();
    EXPECT_TRUE(s.server.waitForStderr(std::string("Asking about ") + c.name, 30))
        << s.server.err();
    std::optional<Capture> prompt = drawnShot(s.x.name(), window);
    ASSERT_TRUE(prompt);
    ASSERT_GT(drawnPixels(*prompt), 500) << "the prompt is drawn";
    // Another name draws another prompt.
    if (lastPrompt && lastPrompt->width == prompt->width && lastPrompt->height == prompt->height) {
      EXPECT_GT(changedPixels(*lastPrompt, *prompt), 0);
    }
    lastPrompt = prompt;

    // Accept first, Reject last, in the bottom row; clicked until the
    // prompt goes (a click on a window its toolkit still sets up is lost).
    int y = prompt->height - 28;
    auto [gapStart, gapEnd] = widestGap(*prompt, y);
    int x = c.accept ? gapStart - 20 : gapEnd + 20;
    bool gone = false;
    for (int i = 0; i < 8 && !gone; i++) {
      xdotool(s.x.name(), {"windowraise", window});
      xdotool(s.x.name(), {"mousemove", "--window", window, std::to_string(x), std::to_string(y),
                           "click", "1"});
      gone = visibleWindowGone(s.x.name(), kPromptTitle, 5);
    }
    ASSERT_TRUE(gone) << s.server.err();

    int rc = viewer.wait(150);
    if (c.accept) {
      ASSERT_EQ(rc, 0) << viewer.err() << s.server.err();
      EXPECT_NE(viewer.out().find("protocol 5.0, desktop"), std::string::npos) << viewer.out();
      std::optional<Capture> picture = readPpm(ppm);
      ASSERT_TRUE(picture);
      // The desktop's windows reached the viewer. (Its picture and xwd's of
      // the display differ in the user interface's windows' layout, the
      // same in every capture: not compared pixel for pixel yet.)
      EXPECT_GT(drawnPixels(*picture), 1000);
    } else {
      EXPECT_NE(rc, 0) << viewer.out();
      EXPECT_EQ(viewer.out().find("protocol 5.0, desktop"), std::string::npos) << viewer.out();
    }
  }
  // Neither viewer was asked to log in.
  EXPECT_EQ(s.logged("Got vessin connection, requiring query instead of auth"), 2u)
      << s.server.err();
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
}  // namespace qorSvr
