// The server program sending a private Xvfb display in each of its
// encodings, chosen by ServerPreferredEncoding among several the viewer
// offers, and the reference viewer's picture matching xwd's capture.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/qorSvr/RunProgram_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/Viewer.h"

namespace qorSvr {
namespace {

namespace enc = refviewer::encoding;

// Peak signal-to-noise ratio over the colour channels, in dB (1000 for
// equal pictures, 0 for different sizes), leaving out the pointer's box.
double psnr(const refviewer::Viewer& v, const Capture& c, int pointerX, int pointerY) {
  const refviewer::Framebuffer& fb = v.framebuffer();
  if (fb.width() != c.width || fb.height() != c.height) return 0;
  double squares = 0;
  long samples = 0;
  for (int y = 0; y < c.height; y++)
    for (int x = 0; x < c.width; x++) {
      if (std::abs(x - pointerX) <= 32 && std::abs(y - pointerY) <= 32) continue;
      uint32_t a = fb.at(x, y), b = c.at(x, y);
      for (int shift = 0; shift < 24; shift += 8) {
        double d = double(int(a >> shift & 255) - int(b >> shift & 255));
        squares += d * d;
        samples++;
      }
    }
  if (squares == 0) return 1000;
  return 10 * std::log10(255.0 * 255.0 * double(samples) / squares);
}

class ServeEncodingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    // Something for every kind of tile: a patterned background (few
    // colours, short runs), a terminal's text and a shaded logo.
    RunProgram root;
    root.env = {{"DISPLAY", x.name()}};
    root.start("/usr/bin/xsetroot", {"-mod", "5", "3", "-fg", "#c04020", "-bg", "#2050a0"});
    ASSERT_EQ(root.wait(60), 0);
    term.env = {{"DISPLAY", x.name()}};
    term.start("/usr/bin/xterm", {"-geometry", "60x12+10+10", "-fg", "#203040", "-bg", "#f0e8d0",
                                  "-e", "sh", "-c", "seq -w 1 40 | paste - - - - -; cat"});
    logo.env = {{"DISPLAY", x.name()}};
    logo.start("/usr/bin/xlogo",
               {"-geometry", "200x200+400+200", "-render", "-fg", "#30a060", "-bg", "#ffffff"});
    // Both windows mapped: the white between the logo's strokes at the
    // middle of its top edge (its corners lie under the strokes) and the
    // terminal's background.
    for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end; sleepMs(100)) {
      std::optional<Capture> c = captureScreen(x.name());
      if (c && c->at(500, 202) == 0xFFFFFF && c->at(14, 14) == 0xF0E8D0) break;
    }
  }
  Xvfb x;
  RunProgram term, logo;
};

TEST_F(ServeEncodingsTest, EveryEncodingChosenByTheServerShowsTheScreen) {
  const struct {
    const char* name;
    int encoding;
    double minPsnr;  // 0: the picture must be exact
  } cases[] = {
      {"Raw", enc::kRaw, 0},    {"Hextile", enc::kHextile, 0}, {"TRLE", enc::kTRLE, 0},
      {"ZRLE", enc::kZRLE, 0},  {"ZRLE2", enc::kZRLE2, 0},     {"JPEG", enc::kJPEG, 25},
      {"JRLE", enc::kJRLE, 30},
  };
  // The viewer offers every one, Raw first but for Raw itself, so that the
  // server's preference is what picks the encoding.
  const std::vector<int> offered = {enc::kRaw,   enc::kHextile, enc::kTRLE, enc::kZRLE,
                                    enc::kZRLE2, enc::kJPEG,    enc::kJRLE};
  const int pointerX = kWidth - 40, pointerY = kHeight - 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(x, {std::string("ServerPreferredEncoding=") + c.name});
    std::unique_ptr<refviewer::Viewer> v = server.viewer();
    ASSERT_NE(v, nullptr);
    std::vector<int> encodings = offered;
    if (c.encoding == enc::kRaw) std::swap(encodings.front(), encodings.back());
    encodings.insert(encodings.end(), {enc::kDesktopSize, enc::kCursorWithAlpha, enc::kCursor});
    v->setEncodings(encodings);
    v->pointerEvent(pointerX, pointerY, 0);
    const int before = v->stats().rectsByEncoding.count(c.encoding)
                           ? v->stats().rectsByEncoding.at(c.encoding)
                           : 0;
    // Both pictures are snapshots of a live screen: a few rounds let them
    // meet.
    long differing = -1;
    double quality = 0;
    for (int round = 0; round < 10; round++) {
      v->requestUpdate(false);
      v->readUntilUpdateEnd();
      std::optional<Capture> shot = captureScreen(x.name());
      ASSERT_TRUE(shot);
      differing = differingPixels(*v, *shot, pointerX, pointerY);
      quality = psnr(*v, *shot, pointerX, pointerY);
      if (c.minPsnr == 0 ? differing == 0 : quality >= c.minPsnr) break;
    }
    if (c.minPsnr == 0)
      EXPECT_EQ(differing, 0) << server.run.err();
    else
      EXPECT_GE(quality, c.minPsnr) << server.run.err();
    const auto& counts = v->stats().rectsByEncoding;
    EXPECT_GT(counts.count(c.encoding) ? counts.at(c.encoding) : 0, before);
    EXPECT_EQ(server.terminate(), 0);
  }
}

}  // namespace
}  // namespace qorSvr
