// Display modes end to end: the server program in virtual mode with the real
// agent on a private Xorg whose dummy driver lets RandR change the size.
// "DynamicResolution" from the reference viewer, and `-geometry`; on Xvfb,
// the `RandR` list set over the control channel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "kqcore/base/kqutil/FileConfig.h"
#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "libs/qorSvr/XorgDummy_test.h"
#include "libs/smisc/CtrlCommsClientHelper.h"
#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/Viewer.h"

namespace qorSvr {
namespace {

// Where the X pointer is; far outside the screen when it cannot be told.
std::pair<int, int> pointerOn(const std::string& display) {
  RunProgram run;
  run.env = {{"DISPLAY", display}};
  run.start("/usr/bin/xdotool", {"getmouselocation", "--shell"});
  int x = -1000, y = -1000;
  if (run.wait(10) == 0) {
    std::istringstream lines(run.out());
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("X=", 0) == 0) x = std::atoi(line.c_str() + 2);
      if (line.rfind("Y=", 0) == 0) y = std::atoi(line.c_str() + 2);
    }
  }
  return {x, y};
}

// Updates until the picture has that size and equals the screen, or the
// time limit; the pixels that still differ (-1: never that size). The area
// around the pointer is left out: a viewer that has not pointed yet gets the
// cursor drawn into the picture where the pointer is.
long showsScreen(refviewer::Viewer& v, const std::string& display, int w, int h) {
  long differing = -1;
  for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end;) {
    v.requestUpdate(false);
    v.readUntilUpdateEnd();
    if (v.framebuffer().width() != w || v.framebuffer().height() != h) continue;
    std::optional<Capture> c = captureScreen(display);
    if (!c) continue;
    auto [px, py] = pointerOn(display);
    differing = differingPixels(v, *c, px, py);
    if (differing == 0) break;
    sleepMs(200);
  }
  return differing;
}

std::string failure(const char* what, const Server& server) {
  return std::string(what) + "\n" + server.run.err();
}

TEST(ServeDisplayModesTest, TheFirstViewerResizesTheXDisplay) {
  XorgDummy x;
  if (x.name().empty()) GTEST_SKIP() << x.whyNot();
  Server server(x, {"StartUI=0"});
  std::unique_ptr<refviewer::Viewer> v = server.viewer();
  ASSERT_NE(v, nullptr);
  try {
    int allowed = -1;
    for (int i = 0; i < 20 && allowed < 0; i++) {
      v->requestUpdate(refviewer::Rect{0, 0, 1, 1}, false);
      v->readUntilUpdateEnd();
      for (const auto& m : v->extensionMessages())
        if (m.name == "DynamicResolution" && m.payload.size() == 1) allowed = m.payload[0];
    }
    ASSERT_EQ(allowed, 1) << server.run.err();
    v->requestDesktopSize(1000, 700);
    EXPECT_EQ(showsScreen(*v, x.name(), 1000, 700), 0) << server.run.err();
  } catch (const std::exception& e) {
    FAIL() << failure(e.what(), server);
  } catch (const plat::Exception& e) {
    FAIL() << failure(e.str(), server);
  }
  EXPECT_EQ(server.terminate(), 0);
}

TEST(ServeDisplayModesTest, GeometryIsTheDisplaysSizeFromTheStart) {
  XorgDummy x;
  if (x.name().empty()) GTEST_SKIP() << x.whyNot();
  Server server(x, {"StartUI=0", "-geometry", "1024,768"});
  int fd = server.connect();
  ASSERT_GE(fd, 0) << server.run.err();
  refviewer::Viewer v(fd, true);
  try {
    refviewer::ViewerOptions options;
    options.timeoutMs = 30000;
    v.handshake(options);
    v.setEncodings({refviewer::encoding::kRaw, refviewer::encoding::kDesktopSize,
                    refviewer::encoding::kCursorWithAlpha, refviewer::encoding::kCursor});
    EXPECT_EQ(showsScreen(v, x.name(), 1024, 768), 0) << server.run.err();
  } catch (const std::exception& e) {
    FAIL() << failure(e.what(), server);
  } catch (const plat::Exception& e) {
    FAIL() << failure(e.str(), server);
  }
  EXPECT_NE(server.run.err().find("setDisplayMode 1024x768"), std::string::npos);
  EXPECT_EQ(server.terminate(), 0);
}

// The "checkDisplayModesReply" answers of the control channel.
struct SettledReplies : io::MsgIpc::Reader {
  bool readMsg(const char*, rdr::InStream& in, io::MsgIpc*) override {
    answers.push_back(in.readU8());
    return true;
  }
  std::vector<int> answers;
};

int askSettled(smisc::CtrlCommsClientHelper& client, SettledReplies& replies) {
  client.channel().writeMsg("checkDisplayModes").endMsg(true);
  client.waitFor("checkDisplayModesReply");
  return replies.answers.back();
}

// Xvfb's RandR takes modes up to its screen's size: of the list, the two
// smaller sizes become modes, the larger one is refused and the word that
// is no geometry is refused with a log line; the display modes count as
// settled again only once the agent has done that.
TEST(ServeDisplayModesTest, ARandRListSetWhileRunningSettlesOnceTheModesExist) {
  Xvfb x;
  ASSERT_FALSE(x.name().empty());
  Server server(x, {"StartUI=0"});
  const std::string listening = "SModuleCtrlCommsListen: listening on ";
  ASSERT_TRUE(server.run.waitForStderr(listening)) << server.run.err();
  std::string err = server.run.err();
  size_t at = err.find(listening) + listening.size();
  std::string path = err.substr(at, err.find('\n', at) - at);
  try {
    smisc::CtrlCommsClientHelper client(path.c_str(), geteuid());
    SettledReplies replies;
    client.channel().addReader("checkDisplayModesReply", &replies);
    // Settled once the agent has said it can change modes.
    int settled = 0;
    for (auto end = Clock::now() + std::chrono::seconds(60); settled != 1 && Clock::now() < end;
         sleepMs(100))
      settled = askSettled(client, replies);
    ASSERT_EQ(settled, 1) << server.run.err();

    // As -setconfig sends it, with the question right behind it.
    plat::ParamValueMap settings;
    settings[plat::String("RandR")] = plat::String("320x240,junk,800x600,600x400");
    rdr::FramedOutStream& out = client.channel().writeMsg("setConfig");
    kqutil::FileConfig::writeStream(out, settings);
    out.endMsg(false);
    client.channel().writeMsg("checkDisplayModes").endMsg(true);
    client.waitFor("setConfigReply");
    client.waitFor("checkDisplayModesReply");
    EXPECT_EQ(replies.answers.back(), 0);

    settled = 0;
    for (auto end = Clock::now() + std::chrono::seconds(60); settled != 1 && Clock::now() < end;
         sleepMs(100))
      settled = askSettled(client, replies);
    ASSERT_EQ(settled, 1) << server.run.err();
    client.channel().removeReader(&replies);
  } catch (const plat::Exception& e) {
    FAIL() << e.str() << "\n" << server.run.err();
  }
  RunProgram xrandr;
  xrandr.env = {{"DISPLAY", x.name()}};
  xrandr.start("/usr/bin/xrandr", {"-q"});
  ASSERT_EQ(xrandr.wait(60), 0);
  std::string modes = xrandr.out();
  EXPECT_NE(modes.find("320x240_agent"), std::string::npos) << modes;
  EXPECT_NE(modes.find("600x400_agent"), std::string::npos) << modes;
  // Refused by Xvfb, and not left behind.
  EXPECT_EQ(modes.find("800x600"), std::string::npos) << modes;
  std::string log = server.run.err();
  EXPECT_NE(log.find("RandR: ignoring 'junk'"), std::string::npos) << log;
  EXPECT_NE(log.find("RandR: mode 800x600: "), std::string::npos) << log;
  EXPECT_EQ(server.terminate(), 0);
}

}  // namespace
}  // namespace qorSvr
