// Chat end to end: the server on a private Xvfb starts its real
// ktvqserverui, whose chat window keeps a log of its transcript; reference
// viewer programs log in over 5.0 as the standard user (who may chat) or the
// view-only user (who may not). A viewer's line shows in the window, and a
// line typed there with xdotool reaches both chatting viewers. Every process
// is stopped by its pid.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "libs/qorSvr/ServeTestSupport_test.h"
#include "libs/qorSvr/TwoUsers_test.h"
#include "libs/qorSvr/Xdotool_test.h"

namespace qorSvr::servechat {
namespace {

constexpr const char* kWindowTitle = "Korvane Lumaris - Chat";

// Until the file holds `text`; whether it did.
bool waitForText(const std::string& path, const std::string& text, int seconds = 240) {
  for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end; sleepMs(100))
    if (readFile(path).find(text) != std::string::npos) return true;
  return false;
}

class ServeChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    if (access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "no xdotool";
    std::vector<std::string> security = config_.args();
    security.push_back("_UiArgs=ChatLog=" + transcript());
    server_ = std::make_unique<Server>(x_, std::vector<std::string>{}, freePort(), security);
    ASSERT_TRUE(server_->run.waitForStderr("agent connected")) << err();
    // The user interface's chat window has heard that chat is on.
    ASSERT_TRUE(server_->run.waitForStderr("Chat enabled")) << err();
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->terminate(), 0) << err();
    }
  }
  // A reference viewer of the standard user (rights "d", with "h") or the
  // view-only user, running the chat options.
  void startViewer(RunProgram& viewer, bool mayChat, const std::vector<std::string>& chat) {
    TwoUsers::startViewer(viewer, server_->port(), mayChat, chat);
  }
  std::string transcript() const { return files_.dir() + "/transcript.log"; }
  std::string err() const { return server_ ? server_->run.err() : std::string(); }

  Xvfb x_;
  TwoUsers config_;
  RunProgram files_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServeChatTest, AViewersLineShowsInTheWindowAndTheDesksLineReachesTwoViewers) {
  // The view-only user's line is dropped by the server.
  RunProgram denied;
  startViewer(denied, false, {"-chat", "not to be shown"});
  ASSERT_EQ(denied.wait(600), 0) << denied.out() << denied.err() << err();
  EXPECT_NE(denied.out().find("chat sent 1, received 0"), std::string::npos) << denied.out();

  RunProgram a, b;
  std::string logA = files_.dir() + "/a.log", logB = files_.dir() + "/b.log";
  startViewer(a, true, {"-chat", "hello from a viewer", "-chatlog", logA, "-chatwait", "1"});
  ASSERT_TRUE(waitForText(transcript(), ": hello from a viewer"))
      << readFile(transcript()) << a.out() << a.err() << err();
  // The window opened for the line.
  std::string window = findVisibleWindow(x_.name(), kWindowTitle);
  ASSERT_FALSE(window.empty()) << err();
  EXPECT_EQ(readFile(transcript()).find("not to be shown"), std::string::npos);

  startViewer(b, true, {"-chatlog", logB, "-chatwait", "1"});
  // The log is made once the viewer has "Chat" enabled and the server's
  // first update.
  for (auto end = Clock::now() + std::chrono::seconds(240);
       Clock::now() < end && access(logB.c_str(), F_OK) != 0;)
    sleepMs(100);
  ASSERT_EQ(access(logB.c_str(), F_OK), 0) << b.out() << b.err() << err();

  typeInto(x_.name(), window, {"type", "--delay", "20", "hello from the desk"});
  typeInto(x_.name(), window, {"key", "Return"});
  for (const std::string* log : {&logA, &logB})
    EXPECT_TRUE(waitForText(*log, "chat text hello from the desk")) << readFile(*log) << err();
  for (RunProgram* v : {&a, &b}) {
    EXPECT_EQ(v->wait(600), 0) << v->out() << v->err() << err();
    EXPECT_NE(v->out().find("received 1"), std::string::npos) << v->out();
  }
  EXPECT_TRUE(waitForText(transcript(), ": hello from the desk")) << readFile(transcript());
}

}  // namespace
}  // namespace qorSvr::servechat
