// The server program serving its display over UDP: the reference viewer
// reaches it through an SCTP association (the project's own connector) on
// loopback, as a process and in this process.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "libs/qorSvr/RunProgram_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/SctpConnect.h"
#include "tools/refviewer/Viewer.h"

namespace qorSvr {
namespace {

class ServeUdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  }
  Xvfb x;
};

TEST_F(ServeUdpTest, ViewerOverSctpSeesTheDesktop) {
  Server server(x, {"StartUI=0"});
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();
  const std::string target = "127.0.0.1:" + std::to_string(server.port());

  // The viewer program with its SCTP transport.
  RunProgram viewer;
  viewer.start(REFVIEWER_PATH, {"-transport", "sctp", "-encodings", "raw,desktopsize", "-updates",
                                "1", "-timeout", "60000", target});
  ASSERT_EQ(viewer.wait(120), 0) << viewer.err() << "\n" << server.run.err();
  std::string expectSize = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  EXPECT_NE(viewer.out().find(", " + expectSize + ", updates 1"), std::string::npos)
      << viewer.out();

  // The same transport in this process: the picture matches the screen.
  refviewer::SctpBridge bridge;
  int fd = -1;
  ASSERT_NO_THROW(fd = bridge.connect(target, 30000));
  {
    refviewer::Viewer v(fd, true);
    refviewer::ViewerOptions options;
    options.timeoutMs = 30000;
    v.handshake(options);
    v.setEncodings({refviewer::encoding::kRaw, refviewer::encoding::kDesktopSize,
                    refviewer::encoding::kCursorWithAlpha, refviewer::encoding::kCursor});
    const int pointerX = kWidth - 40, pointerY = kHeight - 40;
    v.pointerEvent(pointerX, pointerY, 0);
    long differing = -1;
    for (int round = 0; round < 20 && differing != 0; round++) {
      v.requestUpdate(false);
      v.readUntilUpdateEnd();
      std::optional<Capture> c = captureScreen(x.name());
      ASSERT_TRUE(c);
      differing = differingPixels(v, *c, pointerX, pointerY);
    }
    EXPECT_EQ(differing, 0);
  }
  EXPECT_EQ(server.terminate(), 0) << server.run.err();
}

}  // namespace
}  // namespace qorSvr
