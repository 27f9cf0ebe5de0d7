// ktvqserverui on a private Xvfb with the test as its server on "Ui": the
// one-time-code action is clicked and shows what the server answers; the
// prompt for a viewer that came with a code is found, photographed and
// answered like a person would, or withdrawn by the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ktvqserverui/UiProcess_test.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/base/rdr/InStream.h"
#include "libs/qorSvr/XwdCapture_test.h"

namespace ui {
namespace {

using Clock = std::chrono::steady_clock;
using qorSvr::Capture;
using qorSvr::captureScreen;
using qorSvr::changedPixels;
using qorSvr::drawnPixels;
using qorSvr::RunProgram;
constexpr const char* kCodeTitle = "Korvane Lumaris - One-time Code";
constexpr const char* kPromptTitle = "Korvane Lumaris - One-time Code Connection";

std::string xdotool(const std::string& display, const std::vector<std::string>& args) {
  RunProgram run;
  run.env = {{"DISPLAY", display}};
  run.start("/usr/bin/xdotool", args);
  return run.wait(60) == 0 ? run.out() : std::string();
}

// The first visible window that the search finds, polling; empty when none
// came within the limit.
std::string findWindow(const std::string& display, const std::vector<std::string>& search,
                       int seconds = 60) {
  std::vector<std::string> args{"search", "--onlyvisible"};
  args.insert(args.end(), search.begin(), search.end());
  for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
    std::string out = xdotool(display, args);
    if (!out.empty()) return out.substr(0, out.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return {};
}
std::string findTitled(const std::string& display, const char* title, int seconds = 60) {
  return findWindow(display, {"--name", std::string("^") + title + "$"}, seconds);
}
bool titledGone(const std::string& display, const char* title, int seconds = 30) {
  for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
    if (xdotool(display, {"search", "--onlyvisible", "--name", std::string("^") + title + "$"})
            .empty())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// The window raised and shot once drawn (a window just mapped may still be
// blank).
std::optional<Capture> shot(const std::string& display, const std::string& window) {
  std::optional<Capture> c;
  for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end;) {
    xdotool(display, {"windowraise", window});
    c = captureScreen(display, window);
    if (c && drawnPixels(*c) > 500) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return c;
}

void click(const std::string& display, const std::string& window, int x, int y) {
  xdotool(display, {"windowraise", window});
  xdotool(display,
          {"mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"});
}

// What the user interface sent of the one-time-code messages.
struct Answers : io::MsgIpc::Reader {
  explicit Answers(io::MsgIpc& channel) {
    ipc = &channel;
    channel.addReader("uiStarted", this);
    channel.addReader("vessinGenerate", this);
    channel.addReader("vessinQueryResult", this);
  }
  ~Answers() override {
    if (ipc) ipc->removeReader(this);
  }
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) override {
    if (!std::strcmp(name, "uiStarted")) {
      started = true;
    } else if (!std::strcmp(name, "vessinGenerate")) {
      generates++;
    } else {
      std::string perms = in.readString8(true).c_str();
      std::string flag = std::to_string(in.readU8());
      results.push_back(perms + "/" + flag + "/" + std::to_string(in.readU32()));
    }
    return true;
  }
  bool started = false;
  int generates = 0;
  std::vector<std::string> results;
};

class VessinUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "no xdotool";
    if (access("/usr/bin/xwd", X_OK) != 0) GTEST_SKIP() << "no xwd";
    if (x_.name().empty()) GTEST_SKIP() << "no Xvfb";
  }
  void send(test::UiServer& s, const char* name, const std::vector<std::string>& texts,
            const std::vector<int>& bytes = {}, const std::vector<uint32_t>& words = {}) {
    rdr::FramedOutStream& os = s.channel().writeMsg(name);
    for (const std::string& t : texts) os.writeString8(t.c_str());
    for (int b : bytes) os.writeU8(uint8_t(b));
    for (uint32_t w : words) os.writeU32(w);
    os.endMsg(true);
  }
  // Clicks until the user interface sends something (a click on a window
  // its toolkit is still setting up is lost); false when it never did.
  bool clickUntilSent(test::UiServer& s, const std::string& window, int x, int y) {
    for (int i = 0; i < 8; i++) {
      click(x_.name(), window, x, y);
      if (s.readable(3000)) return true;
    }
    return false;
  }
  std::string answerByClick(test::UiProcess& ui, Answers& a, bool accept) {
    std::string window = findTitled(x_.name(), kPromptTitle);
    if (window.empty()) return "(no prompt)";
    std::optional<Capture> c = shot(x_.name(), window);
    if (!c || drawnPixels(*c) <= 500) return "(prompt not drawn)";
    // Accept first, Reject last, sharing the bottom row.
    int x = accept ? c->width / 6 : c->width * 5 / 6;
    if (!clickUntilSent(ui.server(), window, x, c->height - 28)) return "(no answer)";
    ui.server().channel().waitForMsg("vessinQueryResult");
    return a.results.back();
  }

  test::Xvfb x_;
};

// The action asks the server only while it allows one-time-code viewers,
// and its window shows the code, then the error, differently.
TEST_F(VessinUiTest, CodeActionAsksTheServerAndShowsItsAnswer) {
  test::UiProcess ui(x_.name(), {});
  Answers answers(ui.server().channel());
  // What it says at start, out of the way.
  ui.server().channel().waitForMsg("uiStarted");
  std::string status = findWindow(x_.name(), {"--class", "ktvqserverui"});
  ASSERT_FALSE(status.empty());
  std::optional<Capture> s = shot(x_.name(), status);
  ASSERT_TRUE(s);
  // The action is the first row of the status window.
  int x = s->width / 2, y = 20;

  send(ui.server(), "vessinInboundEnableChanged", {}, {0, 1});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  click(x_.name(), status, x, y);
  EXPECT_FALSE(ui.server().readable(3000)) << "not allowed: the action does nothing";

  send(ui.server(), "vessinInboundEnableChanged", {}, {1, 0});
  ASSERT_TRUE(clickUntilSent(ui.server(), status, x, y));
  ui.server().channel().waitForMsg("vessinGenerate");
  EXPECT_EQ(answers.generates, 1);

  send(ui.server(), "vessinGenerateResult", {"123456789"});
  std::string window = findTitled(x_.name(), kCodeTitle);
  ASSERT_FALSE(window.empty());
  std::optional<Capture> code;
  for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end;) {
    code = shot(x_.name(), window);
    // The waiting text first, then the code.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::optional<Capture> again = shot(x_.name(), window);
    if (code && again && changedPixels(*code, *again) == 0) break;
  }
  ASSERT_TRUE(code);
  EXPECT_GT(drawnPixels(*code), 500);

  send(ui.server(), "vessinGenerateResult", {"The computer is not joined to a team."});
  std::optional<Capture> error;
  for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end;) {
    error = shot(x_.name(), window);
    if (error && changedPixels(*code, *error) > 1000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(error);
  EXPECT_GT(changedPixels(*code, *error), 1000) << "the error replaces the code";
  ui.server().close();
}

// The prompt names the viewer; Accept and Reject each answer once, with the
// question's number, and close it; the server's withdrawal closes it with no
// answer.
TEST_F(VessinUiTest, PromptIsAnsweredByClickOrWithdrawnByTheServer) {
  test::UiProcess ui(x_.name(), {});
  Answers answers(ui.server().channel());
  // What it says at start, out of the way.
  ui.server().channel().waitForMsg("uiStarted");
  const struct {
    const char* what;
    const char* name;
    const char* email;
    uint32_t number;
    bool accept;
    const char* result;
  } cases[] = {
      {"accept", "Vic", "vic@example.test", 1, true, "f/0/1"},
      {"reject", "", "vic@example.test", 2, false, "/0/2"},
      {"markup in the name", "<b>Eve</b> & co", "", 0x80000003, true, "f/0/2147483651"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    send(ui.server(), "vessinQuery", {c.name, c.email}, {}, {c.number});
    EXPECT_EQ(answerByClick(ui, answers, c.accept), c.result);
    EXPECT_TRUE(titledGone(x_.name(), kPromptTitle));
  }
  EXPECT_EQ(answers.results.size(), 3u) << "one answer each";

  send(ui.server(), "vessinQuery", {"Vic", ""}, {}, {4});
  ASSERT_FALSE(findTitled(x_.name(), kPromptTitle).empty());
  send(ui.server(), "vessinQueryCancel", {});
  EXPECT_TRUE(titledGone(x_.name(), kPromptTitle));
  EXPECT_FALSE(ui.server().readable(2000)) << "a withdrawn question is not answered";
  ui.server().close();
}

}  // namespace
}  // namespace ui
