#include "kqcore/base/rfb/CursorOverlayPixelBuffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace rfb {
namespace {

TEST(CursorOverlayPixelBuffer, DrawsTheCursorIntoReadsThatMeetIt) {
  std::vector<uint32_t> px(40 * 30, 0x445566);
  FullFramePixelBuffer src(pixelFormatRgb888(), Rect(0, 0, 40, 30), nullptr,
                           reinterpret_cast<uint8_t*>(px.data()), 0);
  plat::MBuf<unsigned char> scratch;
  CursorOverlayPixelBuffer o(&src, &scratch);
  EXPECT_EQ(o.getRect(), src.getRect());
  const CursorWithMask& dot = dotCursor();
  Point pos(20, 10);
  o.setCursor(&dot, pos, dot.getRect().translate(pos));  // (18, 8) to (23, 13)

  int stride = 0;
  const uint8_t* p = o.getPixels(Rect(15, 5, 25, 15), &stride);
  EXPECT_EQ(stride, 10);
  EXPECT_EQ(p, scratch.data());
  auto at = [&](int x, int y) { return reinterpret_cast<const uint32_t*>(p)[y * stride + x]; };
  EXPECT_EQ(at(5, 5), 0u);         // the dot's centre at (20, 10)
  EXPECT_EQ(at(3, 3), 0xffffffu);  // its ring at (18, 8)
  EXPECT_EQ(at(0, 0), 0x445566u);
  EXPECT_EQ(px[10 * 40 + 20], 0x445566u) << "the source is not touched";

  // Touching the cursor rect along an edge only: straight from the source.
  EXPECT_EQ(o.getPixels(Rect(23, 8, 30, 13), &stride), src.getPixels(Rect(23, 8, 30, 13), nullptr));
  EXPECT_EQ(stride, 40);

  // getImage with a stride of its own.
  std::vector<uint32_t> out(3 * 8, 7);
  o.getImage(out.data(), Rect(19, 9, 22, 11), 8);
  EXPECT_EQ(out[1 * 8 + 1], 0u);  // (20, 10)
  EXPECT_EQ(out[0], 0x0u) << "(19, 9) is inside the ring";
  EXPECT_EQ(out[3], 7u) << "beyond the row: untouched";
}

}  // namespace
}  // namespace rfb
