// The server with its real agent and ktvqserverui on a private Xvfb: the
// query dialog is found, photographed and clicked like a person would; the
// clipboard goes both ways between the desktop and the reference viewer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kqcore/libs/svr/TvqAuthUtil.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "libs/qorSvr/V5Logon_test.h"
#include "tools/refviewer/TcpConnect.h"
#include "tools/refviewer/ViewerError.h"

namespace qorSvr {
namespace {

constexpr const char* kDialogTitle = "Korvane Lumaris - Connection Request";

std::string runTool(const std::string& display, const std::string& program,
                    const std::vector<std::string>& args) {
  RunProgram run;
  run.env = {{"DISPLAY", display}};
  run.start(program, args);
  if (run.wait(60) != 0) return {};
  return run.out();
}

// The id of the visible window with that title, polling; empty after the
// time limit.
std::string findWindow(const std::string& display, const std::string& title, int seconds = 60) {
  for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end; sleepMs(200)) {
    std::string out = runTool(display, "/usr/bin/xdotool",
                              {"search", "--onlyvisible", "--name", "^" + title + "$"});
    if (!out.empty()) return out.substr(0, out.find('\n'));
  }
  return {};
}

bool windowGone(const std::string& display, const std::string& title, int seconds = 60) {
  for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end; sleepMs(200))
    if (runTool(display, "/usr/bin/xdotool",
                {"search", "--onlyvisible", "--name", "^" + title + "$"})
            .empty())
      return true;
  return false;
}

// The window raised, then captured: without a window manager to keep the
// dialog above, a window the UI shows later (file transfer, chat) covers it.
std::optional<Capture> captureOnTop(const std::string& display, const std::string& window) {
  runTool(display, "/usr/bin/xdotool", {"windowraise", window});
  return captureScreen(display, window);
}

// The buttons share the bottom row equally: Accept first, Reject last.
void clickButton(const std::string& display, const std::string& window, bool accept) {
  std::optional<Capture> c = captureOnTop(display, window);
  ASSERT_TRUE(c);
  int x = accept ? c->width / 6 : c->width * 5 / 6;
  int y = c->height - 28;
  runTool(display, "/usr/bin/xdotool",
          {"mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"});
}

struct Outcome {
  bool admitted = false;
  std::string closeText;
};

// Connects and waits through the query for the server's answer.
std::future<Outcome> connectAsking(Server& server) {
  return std::async(std::launch::async, [&server] {
    Outcome o;
    int fd = server.connect();
    if (fd < 0) return o;
    refviewer::Viewer v(fd, true);
    refviewer::ViewerOptions options;
    options.timeoutMs = 90000;
    try {
      v.handshake(options);
      o.admitted = v.framebuffer().width() > 0;
    } catch (const refviewer::ViewerError& e) {
      o.closeText = e.what();
    } catch (...) {
      o.closeText = "(other failure)";
    }
    return o;
  });
}

// The button clicked until the server answers the viewer: a click that
// reaches a dialog its toolkit is still setting up under load is lost.
Outcome clickUntilAnswered(const std::string& display, const std::string& window, bool accept,
                           std::future<Outcome>& outcome) {
  for (int i = 0; i < 8; i++) {
    clickButton(display, window, accept);
    if (outcome.wait_for(std::chrono::seconds(5)) == std::future_status::ready) break;
  }
  return outcome.get();
}

class DesktopUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  }
  Xvfb x;
};

TEST_F(DesktopUiTest, QueryDialogShowsTheCountdownAndTheClickDecides) {
  const struct {
    const char* name;
    bool accept;
    bool admitted;
    const char* closeText;
  } cases[] = {
      {"accept", true, true, ""},
      {"reject", false, false, "Connection rejected by Korvane Lumaris computer user."},
  };
  Server server(x, {"QueryConnect=1", "QueryConnectTimeout=60"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::future<Outcome> outcome = connectAsking(server);
    std::string window = findWindow(x.name(), kDialogTitle);
    ASSERT_FALSE(window.empty()) << server.run.err();
    // The prompt and the buttons are drawn; the countdown then moves on.
    std::optional<Capture> first;
    for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end; sleepMs(250)) {
      first = captureOnTop(x.name(), window);
      if (first && drawnPixels(*first) > 500) break;
      // A dialog just mapped can still be replaced by its toolkit; look again.
      if (!first)
        if (std::string again = findWindow(x.name(), kDialogTitle, 5); !again.empty())
          window = again;
    }
    ASSERT_TRUE(first);
    EXPECT_GT(drawnPixels(*first), 500);
    std::optional<Capture> later;
    for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end; sleepMs(250)) {
      later = captureOnTop(x.name(), window);
      if (later && changedPixels(*first, *later) > 0) break;
    }
    ASSERT_TRUE(later);
    EXPECT_GT(changedPixels(*first, *later), 0);
    Outcome o = clickUntilAnswered(x.name(), window, c.accept, outcome);
    EXPECT_EQ(o.admitted, c.admitted) << o.closeText << "\n" << server.run.err();
    EXPECT_EQ(o.closeText, c.closeText) << server.run.err();
    EXPECT_TRUE(windowGone(x.name(), kDialogTitle));
  }
  EXPECT_EQ(server.terminate(), 0);
}

TEST_F(DesktopUiTest, UnansweredQueryTimesOutToTheTimeoutRights) {
  const struct {
    const char* name;
    std::vector<std::string> settings;
    bool admitted;
    const char* closeText;
  } cases[] = {
      {"reject",
       {},
       false,
       "The Korvane Lumaris computer user did not respond to the connection request."},
      {"view only", {"QueryTimeoutRights=v"}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> settings = {"QueryConnect=1", "QueryConnectTimeout=2"};
    settings.insert(settings.end(), c.settings.begin(), c.settings.end());
    Server server(x, settings);
    std::future<Outcome> outcome = connectAsking(server);
    EXPECT_FALSE(findWindow(x.name(), kDialogTitle).empty()) << server.run.err();
    Outcome o = outcome.get();
    EXPECT_EQ(o.admitted, c.admitted) << o.closeText << "\n" << server.run.err();
    EXPECT_EQ(o.closeText, c.closeText) << server.run.err();
    EXPECT_TRUE(windowGone(x.name(), kDialogTitle));
    EXPECT_EQ(server.terminate(), 0);
  }
}

// In virtual mode with `QueryOnlyIfLoggedOn` and no viewer in yet, nobody is
// there to answer: a connection the address filter wants asked about gets
// the time-out rights, or is refused without them, and never full rights.
TEST_F(DesktopUiTest, QueryRuleWithNobodyToAnswerNeverGivesFullRights) {
  const struct {
    const char* name;
    std::vector<std::string> settings;
    bool admitted;
    const char* closeText;
  } cases[] = {
      {"no time-out rights", {}, false, "Nobody is available to accept the connection request."},
      {"view only", {"QueryTimeoutRights=v"}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The address rules apply only when not limited to loopback as such;
    // listening stays on the loopback address.
    std::vector<std::string> settings = {"localhost=0", "IpListenAddresses=127.0.0.1",
                                         "QueryOnlyIfLoggedOn=1", "IpClientAddresses=?127.0.0.1"};
    settings.insert(settings.end(), c.settings.begin(), c.settings.end());
    Server server(x, settings);
    Outcome o = connectAsking(server).get();
    EXPECT_EQ(o.admitted, c.admitted) << o.closeText << "\n" << server.run.err();
    EXPECT_EQ(o.closeText, c.closeText) << server.run.err();
    EXPECT_EQ(server.terminate(), 0);
    // The listeners start on the configured address, never on every one.
    EXPECT_NE(server.run.err().find("listening on 127.0.0.1::" + std::to_string(server.port())),
              std::string::npos);
    EXPECT_EQ(server.run.err().find("listening on 0.0.0.0"), std::string::npos) << server.run.err();
  }
}

// A viewer that gives up while asked cancels its dialog; the next query
// keeps the numbering in step, so its answer counts.
TEST_F(DesktopUiTest, ViewerLeavingCancelsItsDialogAndTheNextQueryIsAnswered) {
  Server server(x, {"QueryConnect=1", "QueryConnectTimeout=60"});
  int fd = server.connect();
  ASSERT_GE(fd, 0);
  {
    refviewer::Viewer v(fd, true);
    refviewer::ViewerOptions options;
    options.timeoutMs = 3000;
    std::thread leaver([&] {
      try {
        v.handshake(options);
      } catch (...) {
      }
    });
    EXPECT_FALSE(findWindow(x.name(), kDialogTitle).empty()) << server.run.err();
    leaver.join();
  }
  EXPECT_TRUE(windowGone(x.name(), kDialogTitle)) << server.run.err();
  std::future<Outcome> outcome = connectAsking(server);
  std::string window = findWindow(x.name(), kDialogTitle);
  ASSERT_FALSE(window.empty());
  Outcome o = clickUntilAnswered(x.name(), window, true, outcome);
  EXPECT_TRUE(o.admitted) << o.closeText << "\n" << server.run.err();
  EXPECT_EQ(server.terminate(), 0);
}

// A guest logs on under the classic passwords with the guest account's
// name and password; the desktop user is asked, and the session has the
// guest's permissions.
TEST_F(DesktopUiTest, GuestLogsOnWithTheGuestPermissions) {
  const char* const guestPassword = "Gue5t-pass";
  PasswordConfig config(
      {"Encryption=RA4_128", "GuestAccessEnable=1",
       std::string("GuestPassword=") + svr::convertStoredPassword(guestPassword, false).c_str(),
       "GuestPermissions=v"});
  Server server(x, {"QueryConnectTimeout=60"}, freePort(), config.args());
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();
  std::future<std::string> logon = std::async(std::launch::async, [&server, guestPassword] {
    return v5Logon(server.connect(), "guest", guestPassword);
  });
  std::string window = findWindow(x.name(), kDialogTitle);
  ASSERT_FALSE(window.empty()) << server.run.err();
  for (int i = 0; i < 8; i++) {
    clickButton(x.name(), window, true);
    if (logon.wait_for(std::chrono::seconds(5)) == std::future_status::ready) break;
  }
  EXPECT_EQ(logon.get(), "ok") << server.run.err();
  EXPECT_TRUE(server.run.waitForStderr("as guest (v permissions)", 60)) << server.run.err();
  EXPECT_EQ(server.run.err().find("AssertionFail"), std::string::npos) << server.run.err();
  EXPECT_EQ(server.run.err().find(guestPassword), std::string::npos);
  EXPECT_EQ(server.terminate(), 0);
}

// The server started with -iconnect connects out to a listening reference
// viewer, which is served without the viewer authenticating.
TEST_F(DesktopUiTest, IconnectReachesAListeningViewer) {
  int port = 0;
  int listenFd = refviewer::listenTcp(0, &port);
  Server server(x,
                {"ReverseSecurityTypes=None", "-iconnect", "127.0.0.1::" + std::to_string(port)});
  int fd = -1;
  try {
    fd = refviewer::acceptTcp(listenFd, 60000);
  } catch (const plat::Exception& e) {
    ADD_FAILURE() << e.str();
  }
  ::close(listenFd);
  ASSERT_GE(fd, 0) << server.run.err();
  refviewer::Viewer v(fd, true);
  refviewer::ViewerOptions options;
  options.timeoutMs = 30000;
  std::string error;
  try {
    v.handshake(options);
  } catch (const std::exception& e) {
    error = e.what();
  } catch (const plat::Exception& e) {
    error = e.str();
  }
  EXPECT_EQ(error, "") << server.run.err();
  EXPECT_GT(v.framebuffer().width(), 0);
  EXPECT_TRUE(server.run.waitForStderr("connecting to '127.0.0.1::" + std::to_string(port) + "'"))
      << server.run.err();
  EXPECT_EQ(server.terminate(), 0);
}

// Until the program's standard output holds `text`, or the time limit.
bool waitForStdout(RunProgram& run, const std::string& text, int seconds = 60) {
  for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end; sleepMs(100))
    if (run.out().find(text) != std::string::npos) return true;
  return false;
}

// A session bus of the test's own with a stand-in notification service,
// and the server using it; both ended by their pids.
class NotifyBus {
 public:
  NotifyBus() : socket_(bus_.dir() + "/bus"), address_("unix:path=" + socket_) {}
  ~NotifyBus() {
    listener.signal(SIGTERM);
    listener.wait(60);
    bus_.signal(SIGTERM);
    bus_.wait(60);
  }
  // The bus, the listener and then the server on the display with this bus
  // as its session bus, once its status window is up (so that the user
  // interface follows the channel). Empty, or what is missing.
  std::string start(RunProgram& server, const std::string& display, int port) {
    {
      std::ofstream conf(bus_.dir() + "/bus.conf");
      conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>"
           << address_
           << "</listen><policy context=\"default\"><allow send_destination=\"*\"/>"
              "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    bus_.start("/usr/bin/dbus-daemon",
               {"--config-file=" + bus_.dir() + "/bus.conf", "--nofork", "--nopidfile"});
    for (auto end = Clock::now() + std::chrono::seconds(30);
         Clock::now() < end && access(socket_.c_str(), F_OK) != 0;)
      sleepMs(50);
    listener.env = {{"DBUS_SESSION_BUS_ADDRESS", address_}};
    listener.start(NOTIFY_LISTENER_PATH, {});
    if (!waitForStdout(listener, "Owned: org.freedesktop.Notifications"))
      return listener.err() + bus_.err();
    server.env = {{"DISPLAY", display}, {"DBUS_SESSION_BUS_ADDRESS", address_}};
    server.start(serverProgram(), {"-virtual", "RfbPort=" + std::to_string(port), "localhost=1",
                                   "Log=*:stderr:30", "SecurityTypes=None"});
    if (findWindow(display, "ktvqserver-x11").empty()) return "no status window\n" + server.err();
    return {};
  }

  RunProgram listener;

 private:
  RunProgram bus_;
  std::string socket_, address_;
};

// The user interface announces a viewer's arrival on the session bus.
TEST_F(DesktopUiTest, NewConnectionIsNotifiedOnTheSessionBus) {
  if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
  NotifyBus bus;
  RunProgram server;
  int port = freePort();
  ASSERT_EQ(bus.start(server, x.name(), port), "");
  int fd = connectRetrying(port);
  ASSERT_GE(fd, 0) << server.err();
  refviewer::Viewer v(fd, true);
  refviewer::ViewerOptions options;
  options.timeoutMs = 30000;
  EXPECT_NO_THROW(v.handshake(options));
  EXPECT_TRUE(waitForStdout(bus.listener, "Notify: ktvqserver-x11 | "))
      << bus.listener.out() << server.err();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(60), 0);
  bus.listener.signal(SIGTERM);
  EXPECT_EQ(bus.listener.wait(60), 0);
}

// A viewer's first file operation reaches the user interface from the helper
// and is shown as a notice naming the viewer's user.
TEST_F(DesktopUiTest, AFileOperationsSessionIsNotified) {
  if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
  NotifyBus bus;
  RunProgram server;
  int port = freePort();
  ASSERT_EQ(bus.start(server, x.name(), port), "");
  RunProgram viewer;
  viewer.start(REFVIEWER_PATH,
               {"-timeout", "60000", "-fopslist", "/", "127.0.0.1:" + std::to_string(port)});
  ASSERT_EQ(viewer.wait(120), 0) << viewer.out() << viewer.err() << server.err();
  EXPECT_TRUE(waitForStdout(bus.listener, " started a file transfer session"))
      << bus.listener.out() << server.err();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(60), 0);
}

// Every message on the channel between the server and ktvqserverui is read
// by its other end: the status databases, the feature list, a viewer coming
// and going.
TEST_F(DesktopUiTest, EveryUiChannelMessageIsKnownToItsReceiver) {
  Server server(x, {});
  std::unique_ptr<refviewer::Viewer> v = server.viewer();
  ASSERT_NE(v, nullptr);
  ASSERT_FALSE(findWindow(x.name(), "ktvqserver-x11").empty()) << server.run.err();
  v.reset();
  EXPECT_FALSE(server.run.waitForStderr("Bad msg name", 3)) << server.run.err();
  EXPECT_EQ(server.terminate(), 0);
}

TEST_F(DesktopUiTest, ClipboardTravelsBothWaysOnce) {
  Server server(x, {});
  std::unique_ptr<refviewer::Viewer> v = server.viewer();
  ASSERT_NE(v, nullptr);
  // The status window takes the server's name once ktvqserverui watches the
  // clipboard.
  ASSERT_FALSE(findWindow(x.name(), "ktvqserver-x11").empty()) << server.run.err();

  // Desktop to viewer: one ServerCutText with the text.
  const std::string desktopText = "from the desktop \xc3\xa9";
  // xclip serves the agent and ktvqserverui (both watch the clipboard),
  // then ends.
  RunProgram owner;
  owner.env = {{"DISPLAY", x.name()}};
  std::string textFile = owner.dir() + "/text";
  FILE* f = std::fopen(textFile.c_str(), "w");
  std::fwrite(desktopText.data(), 1, desktopText.size(), f);
  std::fclose(f);
  owner.start("/usr/bin/xclip", {"-selection", "clipboard", "-i", "-l", "2", "-quiet", textFile});
  int cutTexts = 0;
  v->setTimeoutMs(2000);
  // After the first, a few seconds more show that no second copy comes.
  for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end;) {
    try {
      if (v->processMessage() == refviewer::ServerMsg::CutText && ++cutTexts == 1)
        end = Clock::now() + std::chrono::seconds(5);
    } catch (const std::exception&) {
      // A read time-out while nothing comes.
    } catch (const plat::Exception&) {
    }
  }
  EXPECT_EQ(cutTexts, 1) << server.run.err();
  EXPECT_EQ(v->serverCutText(), desktopText);

  // Viewer to desktop.
  const std::string viewerText = "from the viewer";
  v->clientCutText(viewerText);
  std::string got;
  for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end && got != viewerText;
       sleepMs(200))
    got = runTool(x.name(), "/usr/bin/xclip", {"-selection", "clipboard", "-o"});
  EXPECT_EQ(got, viewerText) << server.run.err();
  EXPECT_EQ(owner.wait(60), 0);
  EXPECT_EQ(server.terminate(), 0);
}

}  // namespace
}  // namespace qorSvr
