/*
 * Checks pixel blending at three levels: blend functions on bare channel arrays, the packing of
 * channels into pixel values, and whole rectangles composited between buffers. Expected values are
 * written out by hand, which pins down rounding, saturation and clipping exactly. The last test
 * works differently: it runs one coverage fill through two formats that share a bit layout and
 * demands equal pixels, with a literal value only for a fully covered one. Colours given to
 * blendOver as source are premultiplied, except in the row that tests saturation.
 */
#include "kqcore/base/rfb/Composite.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "kqcore/base/rfb/ManagedPixelBuffer.h"

namespace rfb {
namespace {

using Colour = std::array<uint32_t, 4>;

// The blend function reads the first array and writes its result into the second. Both are copies
// here, so the case table stays unchanged and d is the answer.
Colour blend(BlendFn fn, Colour s, Colour d) {
  fn(s.data(), d.data());
  return d;
}

TEST(Blend, Functions) {
  // Scaling rounds to nearest: in "over, half" green is 200 * 127 / 255 = 99.6, stored as 100, and
  // unpremultiplying 50 at alpha 100 gives 127.5, stored as 128. The half-over row gives 127 for
  // white, not 128. In the last row red would be 250 + 250 * 245 / 255 = 490, so it stops at 255.
  struct Case {
    const char* name;
    BlendFn fn;
    Colour s, d, want;
  } cases[] = {
      {"over, opaque", blendOver, {10, 20, 30, 255}, {200, 100, 50, 255}, {10, 20, 30, 255}},
      {"over, transparent", blendOver, {0, 0, 0, 0}, {200, 100, 50, 77}, {200, 100, 50, 77}},
      {"over, half", blendOver, {64, 0, 0, 128}, {0, 200, 0, 255}, {64, 100, 0, 255}},
      {"copy", blendCopy, {1, 2, 3, 4}, {9, 9, 9, 9}, {1, 2, 3, 4}},
      {"grey of red", blendGrey, {255, 0, 0, 200}, {9, 9, 9, 9}, {76, 76, 76, 200}},
      {"grey over", blendGreyOver, {0, 0, 0, 0}, {10, 20, 30, 40}, {10, 20, 30, 40}},
      {"premultiply", blendPremultiply, {255, 100, 0, 128}, {}, {128, 50, 0, 128}},
      {"unpremultiply", blendUnpremultiply, {100, 50, 0, 100}, {}, {255, 128, 0, 100}},
      {"unpremultiply, alpha 0", blendUnpremultiply, {7, 8, 9, 0}, {1, 1, 1, 1}, {0, 0, 0, 0}},
      {"half over", blendHalfOver, {255, 255, 255, 255}, {0, 0, 0, 255}, {127, 127, 127, 255}},
      // Input that breaks the premultiplied rule saturates.
      {"unpremultiply, colour above alpha",
       blendUnpremultiply,
       {200, 10, 0, 100},
       {},
       {255, 26, 0, 100}},
      {"over, colour above alpha", blendOver, {250, 0, 0, 10}, {250, 0, 0, 255}, {255, 0, 0, 255}},
  };
  for (const Case& c : cases) EXPECT_EQ(blend(c.fn, c.s, c.d), c.want) << c.name;
}

// Out-of-range channels never reach a neighbouring channel's bits.
TEST(Blend, PixelFromRGBAClampsEveryChannel) {
  struct Case {
    PixelFormat pf;
    Colour c;
    uint32_t want;
  } cases[] = {
      {pixelFormatRgb565(), {300, 0, 0, 255}, 31u << 11},
      {pixelFormatRgb565(), {0, 0, 1000, 255}, 31u},
      {pixelFormatRgb888(), {0, 256, 0, 255}, 0xff00u},
      {pixelFormatArgb8888(), {0, 0, 0, 999}, 0xff000000u},
      {pixelFormatRgb888(), {10, 20, 30, 0}, 0x0a141eu},  // no alpha channel: none stored
  };
  for (const Case& c : cases)
    EXPECT_EQ(PixelFormat::pixelFromRGBA(c.pf, c.c.data(), nullptr), c.want);
}

TEST(CompositeRect, DirectCopyBetweenEqualFormats) {
  ManagedPixelBuffer src(pixelFormatRgb888(), Rect(0, 0, 4, 4));
  ManagedPixelBuffer dst(pixelFormatRgb888(), Rect(0, 0, 8, 8));
  // Each pixel holds its own index, so a result names the source pixel it came from. The set top
  // byte, which is no part of an rgb888 colour, shows whether the raw value was copied.
  for (int i = 0; i < 16; i++) src.setPixel(Point(i % 4, i / 4), 0xff000000u | uint32_t(i));
  dst.fillRect(dst.getRect(), 0x777777);
  // blendOver from a format without alpha copies the stored values as they are.
  compositeRect(src, Point(1, 1), dst, Rect(5, 5, 10, 10), blendOver);
  // The target area is cut to (5, 5)-(8, 8), so three columns and rows are copied. (5, 5) takes
  // source (1, 1), index 1 * 4 + 1 = 5, and (7, 7) takes source (3, 3), index 15.
  EXPECT_EQ(dst.getPixel(Point(5, 5)), 0xff000005u);
  EXPECT_EQ(dst.getPixel(Point(7, 7)), 0xff00000fu);
  EXPECT_EQ(dst.getPixel(Point(4, 4)), 0x777777u);
}

TEST(CompositeRect, SourcePositionPartlyOutsideShrinksTheArea) {
  ManagedPixelBuffer src(pixelFormatArgb8888(), Rect(0, 0, 4, 4));
  ManagedPixelBuffer dst(pixelFormatRgb565(), Rect(0, 0, 8, 8));
  src.fillRect(src.getRect(), 0xffff0000);  // opaque red
  dst.fillRect(dst.getRect(), 0);
  compositeRect(src, Point(-2, 2), dst, Rect(0, 0, 8, 8), blendOver);
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) {
      // Target x maps to source x - 2 and target y to source y + 2. The four source columns
      // therefore land on x 2 to 5, and only source rows 2 and 3 remain, on y 0 and 1.
      bool covered = x >= 2 && x < 6 && y < 2;
      EXPECT_EQ(dst.getPixel(Point(x, y)), covered ? 0xf800u : 0u) << x << "," << y;
    }
}

TEST(CompositeRect, ConvertsThroughColours) {
  // A premultiplied half-transparent white over blue, argb to bgr888.
  ManagedPixelBuffer src(pixelFormatArgb8888(), Rect(0, 0, 2, 1));
  ManagedPixelBuffer dst(pixelFormatBgr888(), Rect(0, 0, 2, 1));
  src.setPixel(Point(0, 0), 0x80808080);
  src.setPixel(Point(1, 0), 0x00000000);
  dst.fillRect(dst.getRect(), 0xff0000);  // blue in bgr888
  compositeRect(src, Point(0, 0), dst, dst.getRect(), blendOver);
  EXPECT_EQ(dst.getPixel(Point(0, 0)), 0xff8080u);  // b 128 + 255 * 127 / 255, r = g = 128
  EXPECT_EQ(dst.getPixel(Point(1, 0)), 0xff0000u);
}

// The packed 32-bit fast path and the general path give the same pixels.
TEST(FillColourByCoverage, FastPathMatchesTheGeneralOne) {
  const PixelFormat& fast = pixelFormatRgb888();
  PixelFormat general = fast;
  general.depth = 32;  // not equal to rgb888: the general path, same pixel layout
  general.alphaMax = 0;
  std::mt19937 rng(5);
  std::vector<uint8_t> mask(13 * 7);
  for (uint8_t& m : mask) m = uint8_t(rng());
  // The mask has one row of 13 bytes per row of the fill rect, not of the buffer, so index 2 is x
  // = -2 + 2 = 0 and index 3 is x = 1.
  mask[2] = 255;  // pixel (0, 0): the rect starts two columns left of the buffer
  mask[3] = 0;
  for (Colour q : {Colour{200, 100, 50, 255}, Colour{64, 32, 0, 100}, Colour{255, 255, 255, 30}}) {
    ManagedPixelBuffer a(fast, Rect(0, 0, 13, 7)), b(general, Rect(0, 0, 13, 7));
    for (int y = 0; y < 7; y++)
      for (int x = 0; x < 13; x++) {
        // Both buffers must start from the same random background, or a difference could come from
        // the setup and not from the fill.
        uint32_t v = rng() & 0xffffff;
        a.setPixel(Point(x, y), v);
        b.setPixel(Point(x, y), v);
      }
    uint32_t untouched = a.getPixel(Point(1, 0));
    a.fillColourByCoverage(Rect(-2, 0, 11, 7), q.data(), mask.data());
    b.fillColourByCoverage(Rect(-2, 0, 11, 7), q.data(), mask.data());
    for (int y = 0; y < 7; y++)
      for (int x = 0; x < 13; x++)
        ASSERT_EQ(a.getPixel(Point(x, y)), b.getPixel(Point(x, y))) << x << "," << y;
    // Coverage 0 has to leave the background exactly as it was, whatever the colour.
    EXPECT_EQ(a.getPixel(Point(1, 0)), untouched);
    // Only an opaque colour at coverage 255 replaces the background entirely, giving 200, 100, 50
    // as 0xc86432.
    if (q[3] == 255) {
      EXPECT_EQ(a.getPixel(Point(0, 0)), 0xc86432u);
    }
  }
}

}  // namespace
}  // namespace rfb
