/*
 * Checks which buffer a read is served from, with pointer and stride as evidence: an untouched
 * read must return the source's pointer, a blanked one a tightly packed frame.
 */
#include "kqcore/base/rfb/BlankablePixelBuffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace rfb {
namespace {

struct Source {
  std::vector<uint32_t> px;
  FullFramePixelBuffer pb;
  // Pixel i holds i + 1, so no source pixel is 0 and a zero must come from blanking. px is
  // declared before pb because members initialise in declaration order and pb takes its address.
  Source() : px(200 * 100), pb(pixelFormatRgb888(), Rect(0, 0, 200, 100), nullptr, bytes(), 0) {
    for (size_t i = 0; i < px.size(); i++) px[i] = uint32_t(i + 1);
  }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(px.data()); }
};

uint32_t at(const uint8_t* p, int stride, int x, int y) {
  // The stride counts pixels, not bytes.
  return reinterpret_cast<const uint32_t*>(p)[y * stride + x];
}

TEST(BlankablePixelBuffer, BlankedPixelsReadAsZero) {
  Source s;
  BlankablePixelBuffer b(&s.pb);
  EXPECT_EQ(b.getRect(), s.pb.getRect());
  int stride = 0;
  // Nothing blanked: the source's own pointer and stride.
  EXPECT_EQ(b.getPixels(Rect(10, 10, 20, 20), &stride),
            s.pb.getPixels(Rect(10, 10, 20, 20), nullptr));
  EXPECT_EQ(stride, 200);

  b.blanked = Region(Rect(0, 0, 100, 100));
  const uint8_t* p = b.getPixels(Rect(10, 10, 20, 20), &stride);
  EXPECT_EQ(stride, 10);
  for (int y = 0; y < 10; y++)
    for (int x = 0; x < 10; x++) ASSERT_EQ(at(p, stride, x, y), 0u);

  // Straddles the blanked edge at x = 100: the first 10 columns read 0, and column 10 of row 0 is
  // source index 100, value 101.
  p = b.getPixels(Rect(90, 0, 110, 10), &stride);
  EXPECT_EQ(stride, 20);
  for (int y = 0; y < 10; y++)
    for (int x = 0; x < 20; x++)
      ASSERT_EQ(at(p, stride, x, y), x < 10 ? 0u : s.px[size_t(y) * 200 + 90 + x]) << x << "," << y;

  // Outside the blanked area: the source again.
  EXPECT_EQ(b.getPixels(Rect(150, 50, 160, 60), &stride),
            s.pb.getPixels(Rect(150, 50, 160, 60), nullptr));
}

TEST(BlankablePixelBuffer, WithoutASourceIsFatal) {
  BlankablePixelBuffer b(nullptr);
  EXPECT_DEATH(b.getPixels(Rect(0, 0, 1, 1), nullptr), "Assertion 'pb' failed");
}

}  // namespace
}  // namespace rfb
