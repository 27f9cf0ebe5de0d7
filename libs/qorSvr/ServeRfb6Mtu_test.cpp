// Protocol 6.0 over a link narrower than the media's usual packets: the
// viewer program runs in a network namespace of the test's own, behind a
// veth pair whose MTU is 500, and the server outside. The kernel refuses a
// datagram larger than the link (it never fragments them), so a media
// packet sized for a wider path would show as the server's send errors and
// as a picture that never completes. Skipped where no namespace can be made.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "libs/qorSvr/NetnsLink_test.h"
#include "libs/qorSvr/RunProgram_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "tools/refviewer/Framebuffer.h"

namespace qorSvr {
namespace {

constexpr int kLinkMtu = 500;
// What a UDP datagram over IPv4 may carry on that link.
constexpr int kLinkPayload = kLinkMtu - 28;

long numberAfter(const std::string& text, const std::string& label) {
  size_t at = text.find(", " + label + " ");
  return at == std::string::npos ? -1
                                 : std::strtol(text.c_str() + at + label.size() + 3, nullptr, 10);
}

TEST(ServeRfb6MtuTest, MediaFitsALinkBelow512Bytes) {
  NetnsLink link(kLinkMtu);
  if (!link.ok()) GTEST_SKIP() << link.whyNot();
  Xvfb x;
  if (x.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  RunProgram keys;
  // Every address, so that the viewer reaches it over the link.
  Server server(x, {"StartUI=0", "localhost=0"}, freePort(),
                {"SecurityTypes=None", "Encryption=RA4_128", "Authentication=None",
                 "RsaPrivateKeyFile=" + keys.dir() + "/private.key"});
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();

  // Raw frames fill every packet to the largest size the path allows.
  RunProgram viewer;
  std::string ppm = viewer.dir() + "/screen.ppm";
  link.start(viewer, REFVIEWER_PATH,
             {"-proto", "6.0", "-transport", "sctp", "-suite", "RA4_128", "-encodings", "raw",
              "-timeout", "60000", "-idle", "2000", "-ppm", ppm,
              link.outsideAddress() + ":" + std::to_string(server.port())});
  ASSERT_EQ(viewer.wait(120), 0) << viewer.err() << "\n" << server.run.err();
  std::string out = viewer.out();
  EXPECT_NE(out.find("protocol 6.0, desktop "), std::string::npos) << out;
  EXPECT_GE(numberAfter(out, "frames"), 1) << out;
  // A whole screen of 32-bit pixels cannot go in fewer packets than that.
  long least = long(kWidth) * kHeight * 4 / kLinkPayload;
  EXPECT_GE(numberAfter(out, "rtp packets"), least) << out;
  EXPECT_EQ(server.run.err().find("Error sending RTP packet"), std::string::npos)
      << server.run.err();

  // And the picture is whole: the still screen, pixel for pixel.
  refviewer::Framebuffer picture;
  ASSERT_TRUE(picture.loadPpm(ppm));
  std::optional<Capture> c = captureScreen(x.name());
  ASSERT_TRUE(c);
  ASSERT_EQ(picture.width(), c->width);
  ASSERT_EQ(picture.height(), c->height);
  long differing = 0;
  for (int py = 0; py < c->height; py++)
    for (int px = 0; px < c->width; px++)
      differing += (picture.at(px, py) & 0xFFFFFF) != c->at(px, py);
  // The pointer is drawn into the picture, not into the capture.
  EXPECT_LE(differing, 32 * 32) << out;
  EXPECT_EQ(server.terminate(), 0);
}

}  // namespace
}  // namespace qorSvr
