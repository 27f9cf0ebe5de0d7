/*
 * Exercises both cursor kinds on small images: bitmaps, cropping, conversion, comparison, drawing
 * and outlines. The masked helper turns rows of characters into a cursor, so shapes can be read in
 * the test itself, and expected mask bytes follow from the columns, with the leftmost pixel in the
 * highest bit. Several tests give hidden pixels a distinct value or fill the output beforehand, to
 * show that old or masked content does not leak into results.
 */
#include "kqcore/base/rfb/Cursor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace rfb {
namespace {

const PixelFormat kRgb888 = pixelFormatRgb888();
const PixelFormat kArgb = pixelFormatArgb8888();

// A masked rgb888 cursor drawn from rows of characters: '.' transparent,
// other letters opaque pixels of the value given by `colours`.
std::unique_ptr<CursorWithMask> masked(const std::vector<const char*>& rows, Point hotspot,
                                       uint32_t (*colour)(char)) {
  // The first row sets the width, so every other row must be at least as long.
  int w = int(strlen(rows[0])), h = int(rows.size());
  auto c = std::make_unique<CursorWithMask>(
      kRgb888, nullptr, Rect(-hotspot.x, -hotspot.y, w - hotspot.x, h - hotspot.y));
  std::memset(c->mask(), 0, size_t(c->maskBytes()));
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      char ch = rows[y][x];
      // Transparent pixels get a grey that the letters never produce, so a method that ignores the
      // mask gives a visibly different result.
      c->image().setPixel(Point(x - hotspot.x, y - hotspot.y), ch == '.' ? 0x999999 : colour(ch));
      if (ch != '.') c->mask()[y * c->maskStride() + x / 8] |= uint8_t(0x80 >> (x % 8));
    }
  return c;
}

uint32_t letters(char ch) {
  return ch == 'a' ? 0x102030 : ch == 'b' ? 0xffffff : 0x00ff00;
}

TEST(CursorWithMask, Bitmap) {
  auto two = masked({"aab.", ".ba."}, Point(0, 0), letters);
  ColourEntry c0{1, 1, 1}, c1{1, 1, 1};
  auto bm = two->getBitmap(&c0, &c1);
  ASSERT_TRUE(bm);
  // In "aab." the 'a' is met first and becomes colour 0, so only column 2 is set: 0x80 >> 2 =
  // 0x20. In the second row 'b' is in column 1, giving 0x40.
  EXPECT_EQ(bm[0], 0x20);  // bit set for the second colour met, 'b'
  EXPECT_EQ(bm[1], 0x40);
  EXPECT_EQ(c0, (ColourEntry{0x10, 0x20, 0x30}));
  EXPECT_EQ(c1, (ColourEntry{255, 255, 255}));

  auto three = masked({"abc"}, Point(0, 0), letters);
  EXPECT_FALSE(three->getBitmap(&c0, &c1));

  // Without opaque pixels there is still a bitmap, and both colours come from pixel value 0, which
  // is black.
  auto none = masked({"...", "..."}, Point(1, 1), letters);
  bm = none->getBitmap(&c0, &c1);
  ASSERT_TRUE(bm);
  EXPECT_EQ(bm[0] | bm[1], 0);
  EXPECT_EQ(c0, (ColourEntry{0, 0, 0}));
  EXPECT_EQ(c1, (ColourEntry{0, 0, 0}));
}

TEST(Cursor, CropReachesBackToTheHotspot) {
  struct Case {
    Rect rect;
    Rect want;
  } cases[] = {
      {{0, 0, 32, 32}, {0, 0, 12, 12}},
      {{-8, -8, 24, 24}, {-4, -4, 4, 4}},
      {{5, 5, 37, 37}, {0, 0, 12, 12}},  // hotspot outside: moved to pixel (0, 0)
  };
  // Pixels 4 to 11 are visible in both directions. In the second case they lie at -8 + 4 = -4 up
  // to 3, around the hotspot, so the box is (-4, -4, 4, 4) and needs no extension.
  for (const Case& c : cases) {
    CursorWithMask m(kRgb888, nullptr, c.rect);
    CursorWithAlpha a(kArgb, c.rect);
    std::memset(m.mask(), 0, size_t(m.maskBytes()));
    for (int y = 4; y < 12; y++)
      for (int x = 4; x < 12; x++) {
        Point p(c.rect.tl.x + x, c.rect.tl.y + y);
        // The value encodes the position in the uncropped image: the last visible pixel, (11, 11),
        // holds 11 * 100 + 11 = 1111 and must still be the bottom right one after the crop.
        m.image().setPixel(p, uint32_t(y * 100 + x));
        m.mask()[y * m.maskStride() + x / 8] |= uint8_t(0x80 >> (x % 8));
        // Alpha 1 is far below the mask threshold but still has to keep the pixel from being
        // cropped.
        a.image().setPixel(p, 0x01000000u | uint32_t(y * 100 + x));
      }
    m.crop();
    a.crop();
    EXPECT_EQ(m.getRect(), c.want);
    EXPECT_EQ(a.getRect(), c.want);
    // Pixels and mask bits stay with their positions in the image.
    Point p11(c.want.br.x - 1, c.want.br.y - 1);
    EXPECT_EQ(m.image().getPixel(p11), 1111u);
    EXPECT_TRUE(m.isOpaque(c.want.width() - 1, c.want.height() - 1));
    EXPECT_EQ(a.image().getPixel(p11), 0x01000000u | 1111u);
    // When the box starts at the hotspot, its first pixel lies outside the visible block and must
    // stay transparent. In the other case that corner is itself visible.
    if (c.want.tl.x == 0) {
      EXPECT_FALSE(m.isOpaque(0, 0));
    }
  }
}

TEST(CursorWithAlpha, ThresholdDecidesTheMask) {
  CursorWithAlpha a(kArgb, Rect(0, 0, 3, 1));
  a.image().setPixel(Point(0, 0), 0x80808080);  // alpha 128
  a.image().setPixel(Point(1, 0), 0x81818181);  // alpha 129
  a.image().setPixel(Point(2, 0), 0x00000000);
  CursorWithMask m(kRgb888, nullptr, Rect());
  a.toMask(m);
  EXPECT_EQ(m.getRect(), Rect(0, 0, 3, 1));
  // Only the middle pixel, with alpha 129, exceeds the default threshold of 128, so column 1 alone
  // is set.
  EXPECT_EQ(m.mask()[0], 0x40);
  EXPECT_EQ(m.image().getPixel(Point(1, 0)), 0xffffffu) << "unpremultiplied";
}

TEST(Cursor, MaskToAlphaAndBack) {
  auto m = masked({"ab.", ".a."}, Point(1, 0), letters);
  CursorWithAlpha a(kArgb, Rect(-1, 0, 2, 2));
  a.image().fillRect(a.getRect(), 0xffffffff);  // same size: must still come out cleared
  m->toAlpha(a);
  EXPECT_EQ(a.image().getPixel(Point(1, 0)), 0u) << "transparent: no colour, alpha 0";
  EXPECT_EQ(a.image().getPixel(Point(-1, 0)), 0xff102030u);
  CursorWithMask back(kRgb888, nullptr, Rect());
  a.toMask(back);
  // The round trip is exact because opaque pixels get alpha 255, which leaves their colours
  // unchanged when premultiplication is undone.
  EXPECT_TRUE(back.equals(*m));
  EXPECT_EQ(back.mask()[0], m->mask()[0]);
  EXPECT_EQ(back.mask()[1], m->mask()[1]);
}

TEST(Cursor, EqualsLooksOnlyAtOpaquePixels) {
  auto a = masked({"ab.", ".a."}, Point(0, 0), letters);
  auto b = a->clone();
  EXPECT_TRUE(a->equals(*b));
  a->image().setPixel(Point(2, 0), 0x123456);  // transparent
  EXPECT_TRUE(a->equals(*b));
  a->image().setPixel(Point(0, 0), 0x123456);
  EXPECT_FALSE(a->equals(*b));
  CursorWithAlpha alpha(kArgb, a->getRect());
  EXPECT_FALSE(b->equals(alpha));
  auto alphaCopy = alpha.clone();
  EXPECT_TRUE(alpha.equals(*alphaCopy));
}

TEST(Cursor, DrawConvertsToTheTargetFormat) {
  ManagedPixelBuffer fb(kRgb888, Rect(0, 0, 20, 20));
  fb.fillRect(fb.getRect(), 0x445566);
  // The dot is rgb111 and the frame rgb888, so this draw takes the converting path. Its five
  // columns cover x 8 to 12, and 13 is the first one outside.
  dotCursor().draw(fb, Point(10, 10));
  EXPECT_EQ(fb.getPixel(Point(10, 10)), 0u);
  EXPECT_EQ(fb.getPixel(Point(8, 8)), 0xffffffu);
  EXPECT_EQ(fb.getPixel(Point(12, 10)), 0xffffffu);
  EXPECT_EQ(fb.getPixel(Point(13, 10)), 0x445566u);
  emptyCursor().draw(fb, Point(0, 0));
  EXPECT_EQ(fb.getPixel(Point(0, 0)), 0x445566u);

  // An alpha cursor is blended over the frame, clipped at its edge.
  CursorWithAlpha a(kArgb, Rect(-1, -1, 1, 1));
  a.image().fillRect(a.getRect(), 0x80800000);  // half-transparent red, premultiplied
  a.draw(fb, Point(0, 0));
  // The remaining share is 127 / 255: red is 128 + 68 * 127 / 255 = 162 (0xa2), green 85 * 127 /
  // 255 = 42 (0x2a) and blue 102 * 127 / 255 = 51 (0x33).
  EXPECT_EQ(fb.getPixel(Point(0, 0)), 0xa22a33u);
  EXPECT_EQ(fb.getPixel(Point(1, 1)), 0x445566u);
}

TEST(CursorWithMask, Outline) {
  auto c = masked({"...", ".a.", "..."}, Point(1, 1), letters);
  c->addOutline(0x0000ff);
  // The single pixel grows into a plus: the middle column above and below, and all three columns,
  // 0xe0, in its own row. Diagonal neighbours stay clear.
  EXPECT_EQ(c->mask()[0], 0x40);
  EXPECT_EQ(c->mask()[1], 0xe0);
  EXPECT_EQ(c->mask()[2], 0x40);
  EXPECT_EQ(c->image().getPixel(Point(0, 0)), 0x102030u);
  EXPECT_EQ(c->image().getPixel(Point(0, -1)), 0x0000ffu);
  EXPECT_EQ(c->image().getPixel(Point(-1, -1)), 0x0000ffu) << "background, still transparent";
}

}  // namespace
}  // namespace rfb
