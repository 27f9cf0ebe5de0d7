// Display modes end to end: the server program in virtual mode with the real
// agent on a private Xorg whose dummy driver lets RandR change the size.
// "DynamicResolution" from the reference viewer, and `-geometry`.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "libs/qorSvr/ServeTestSupport_test.h"
#include "libs/qorSvr/XorgDummy_test.h"
#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/Viewer.h"

namespace qorSvr {
namespace {

// Updates until the picture has that size and equals the screen, or the
// time limit; the pixels that still differ (-1: never that size).
long showsScreen(refviewer::Viewer& v, const std::string& display, int w, int h) {
  long differing = -1;
  for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end;) {
    v.requestUpdate(false);
    v.readUntilUpdateEnd();
    if (v.framebuffer().width() != w || v.framebuffer().height() != h) continue;
    std::optional<Capture> c = captureScreen(display);
    if (!c) continue;
    // The pointer comes as its own shape, so nothing is left out.
    differing = differingPixels(v, *c, -1000, -1000);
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

}  // namespace
}  // namespace qorSvr
