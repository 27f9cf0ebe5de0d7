/*
 * Checks how a pixel format is read, written, compared, described and parsed, and how colours turn
 * into stored pixel values and back. Small helpers pass a format through in-memory streams or a
 * text buffer, so a test can compare whole byte vectors or strings. Most tests walk a table of
 * cases, each holding an input and the result expected of it. The expected values are written out
 * as literals, so a change to the wire layout, the printed text or the rounding of colours shows
 * up here.
 */
#include "kqcore/base/rfb/PixelFormat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace rfb {
namespace {

// Reads over a default format, so any field the reader failed to set would keep its 8 bpp default.
// A vector shorter than the 16-byte form makes the read throw.
PixelFormat fromWire(const std::vector<uint8_t>& b) {
  rdr::MemInStream is(b.data(), int(b.size()));
  PixelFormat pf;
  pf.read(is);
  return pf;
}

std::vector<uint8_t> toWire(const PixelFormat& pf) {
  rdr::MemOutStream os;
  pf.write(os);
  return std::vector<uint8_t>(os.data(), os.data() + os.length());
}

// The buffer starts as an empty string because print appends to what is already there.
std::string printed(const PixelFormat& pf) {
  char buf[128] = "";
  pf.print(buf);
  return buf;
}

TEST(PixelFormat, WireLayout) {
  PixelFormat pf(32, 32, true, true, 255, 255, 255, 16, 8, 0, 24, 255);
  std::vector<uint8_t> w = toWire(pf);
  // Each maximum takes two bytes, high byte first, so 255 appears as 0, 255. Counting from 0, byte
  // 13 holds the alpha shift and bytes 14 and 15 the alpha maximum.
  EXPECT_EQ(w, (std::vector<uint8_t>{32, 32, 1, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 24, 0, 255}));
  EXPECT_EQ(fromWire(w), pf);
  EXPECT_EQ(fromWire(w).alphaMax, 255);
  EXPECT_EQ(fromWire(toWire(PixelFormat())), PixelFormat());
}

// Three 8-bit colour channels and 8 bits of alpha need 32 bits. A declared depth of 24 therefore
// rules the alpha out, while 32 leaves room for it.
TEST(PixelFormat, ReadingDecidesOnAlpha) {
  struct Case {
    std::vector<uint8_t> bytes;
    int alphaMax, alphaShift, bigEndian;
  } cases[] = {
      // Zero padding: no alpha.
      {{32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0}, 0, 0, 0},
      // Alpha in the padding that depth 24 cannot hold is dropped...
      {{32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 24, 0, 255}, 0, 0, 0},
      // ...and kept at depth 32.
      {{32, 32, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 24, 0, 255}, 255, 24, 0},
      // A shift without a maximum is cleared; any non-zero flag reads as 1.
      {{32, 24, 7, 9, 0, 255, 0, 255, 0, 255, 16, 8, 0, 24, 0, 0}, 0, 0, 1},
  };
  for (const Case& c : cases) {
    PixelFormat pf = fromWire(c.bytes);
    EXPECT_EQ(pf.alphaMax, c.alphaMax);
    EXPECT_EQ(pf.alphaShift, c.alphaShift);
    EXPECT_EQ(pf.bigEndian, c.bigEndian);
    EXPECT_EQ(pf.trueColour, 1);
  }
}

TEST(PixelFormat, ShortInputRaisesTheStreamError) {
  // One byte less than the 16 a format takes.
  std::vector<uint8_t> b(15, 8);
  EXPECT_THROW(fromWire(b), rdr::EndOfStream);
}

TEST(PixelFormat, Validity) {
  struct Case {
    PixelFormat pf;
    bool valid;
  } cases[] = {
      {PixelFormat(12, 8, false, true, 7, 7, 3, 0, 3, 6), false},
      {PixelFormat(8, 0, false, true, 7, 7, 3, 0, 3, 6), false},
      {PixelFormat(16, 17, false, true, 31, 63, 31, 11, 5, 0), false},
      {PixelFormat(16, 9, false, false, 0, 0, 0, 0, 0, 0), false},
      {PixelFormat(16, 16, false, true, 31, 63, 31, 12, 5, 0), false},
      {PixelFormat(32, 24, false, true, 0, 255, 255, 32, 8, 0), true},
      {PixelFormat(24, 24, false, true, 255, 255, 255, 16, 8, 0), true},
      {PixelFormat(16, 8, false, false, 0, 0, 0, 0, 0, 0), true},
      {pixelFormatRgb565(), true},
      {pixelFormatArgb8888(), true},
      {PixelFormat(), true},
      // A maximum that is not 2^n - 1, and channels that share bits.
      {PixelFormat(16, 16, false, true, 30, 63, 31, 11, 5, 0), false},
      {PixelFormat(32, 24, false, true, 255, 255, 0x7f7f, 16, 8, 0), false},
      {PixelFormat(16, 16, false, true, 31, 63, 31, 10, 5, 0), false},
      {PixelFormat(32, 32, false, true, 255, 255, 255, 16, 8, 0, 16, 255), false},
      {PixelFormat(32, 24, false, true, 255, 255, 255, 0, 0, 16), false},
      {PixelFormat(32, 32, false, true, 255, 255, 255, 16, 8, 0, 24, 255), true},
  };
  // A red maximum of 31 at shift 12 would reach bit 16 of a 16-bit pixel, so it is refused; at
  // shift 10 it shares bit 10 with green. A channel with maximum 0 occupies no bits, which is why
  // its shift of 32 is accepted. A palette format is limited to depth 8 even at 16 bpp. Printing
  // the format on failure tells which row was wrong.
  for (const Case& c : cases) EXPECT_EQ(c.pf.isValid(), c.valid) << printed(c.pf);
}

TEST(PixelFormat, Equality) {
  PixelFormat a(8, 8, false, true, 7, 7, 3, 0, 3, 6), b = a;
  // Byte order means nothing for a one-byte pixel, so the flag does not count at 8 bpp.
  b.bigEndian = 1;
  EXPECT_EQ(a, b);
  // Palette formats have no channels, so differing maxima and shifts are ignored.
  PixelFormat p1(8, 8, false, false, 1, 2, 3, 4, 5, 6), p2(8, 8, false, false, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(p1, p2);
  PixelFormat t1 = pixelFormatRgb888(), t2 = t1;
  // The alpha shift counts for true colour even though the alpha maximum is 0 in both.
  t2.alphaShift = 24;
  EXPECT_NE(t1, t2);
  t2 = t1;
  t2.bigEndian = 1;
  EXPECT_NE(t1, t2);
}

TEST(PixelFormat, ToNativeEndian) {
  PixelFormat be(32, 24, true, true, 255, 255, 255, 16, 8, 0);
  EXPECT_TRUE(be.toNativeEndian());
  // The big-endian value stores its bytes as unused, red, green, blue. Read low byte first, red
  // lands at shift 8, green at 16 and blue at 24.
  EXPECT_EQ(be, PixelFormat(32, 24, false, true, 255, 255, 255, 8, 16, 24));
  PixelFormat be565 = pixelFormatRgb565();
  // Green's six bits straddle the two bytes of a 565 pixel, so no set of little-endian shifts can
  // describe the swapped value and the call must refuse.
  be565.bigEndian = 1;
  PixelFormat before = be565;
  EXPECT_FALSE(be565.toNativeEndian());
  EXPECT_EQ(be565, before);
  // With a single byte there is nothing to rearrange; clearing the flag is enough.
  PixelFormat be8(8, 8, true, true, 7, 7, 3, 0, 3, 6);
  EXPECT_TRUE(be8.toNativeEndian());
  EXPECT_EQ(be8.bigEndian, 0);
  EXPECT_EQ(pixelFormatRgb888Native(), pixelFormatRgb888());
}

TEST(PixelFormat, UpdateDepth) {
  PixelFormat pf(32, 1, false, true, 255, 255, 255, 16, 8, 0, 24, 255);
  // The masks cover 24 colour bits and 8 alpha bits, so the wrong depth of 1 becomes 32. The
  // palette format below keeps its depth, having no masks to count.
  pf.updateDepth();
  EXPECT_EQ(pf.depth, 32);
  PixelFormat pal(8, 3, false, false, 0, 0, 0, 0, 0, 0);
  pal.updateDepth();
  EXPECT_EQ(pal.depth, 3);
}

TEST(PixelFormat, Print) {
  struct Case {
    PixelFormat pf;
    const char* text;
  } cases[] = {
      {PixelFormat(), "depth 8 (8 bpp) bgr233"},
      {pixelFormatRgb888(), "depth 24 (32 bpp) little-endian rgb888"},
      {pixelFormatRgb565(), "depth 16 (16 bpp) little-endian rgb565"},
      {pixelFormatArgb8888(), "depth 32 (32 bpp) little-endian argb8888"},
      {pixelFormatRgba8888(), "depth 32 (32 bpp) little-endian abgr8888"},
      {PixelFormat(32, 32, true, true, 255, 255, 255, 24, 16, 8, 0, 255),
       "depth 32 (32 bpp) big-endian rgba8888"},
      {PixelFormat(16, 8, false, false, 0, 0, 0, 0, 0, 0),
       "depth 8 (16 bpp) little-endian colour-map"},
      {PixelFormat(16, 12, false, true, 15, 15, 15, 0, 4, 9),
       "depth 12 (16 bpp) little-endian rgb max 15,15,15 shift 0,4,9"},
      {PixelFormat(32, 32, false, true, 255, 255, 255, 0, 8, 16, 30, 3),
       "depth 32 (32 bpp) little-endian rgb max 255,255,255 shift 0,8,16 alpha max 3 shift 30"},
  };
  // The short names list channels from the highest bits down, with a digit for each width. Shifts
  // 0, 4, 9 leave bit 8 unused, and a 2-bit alpha at 30 leaves a gap above blue, so both fall back
  // to listing maxima and shifts.
  for (const Case& c : cases) EXPECT_EQ(printed(c.pf), c.text);
}

TEST(PixelFormat, Parse) {
  PixelFormat pf;
  ASSERT_TRUE(pf.parse("RGB565"));
  EXPECT_EQ(pf, pixelFormatRgb565());
  ASSERT_TRUE(pf.parse("bgr233"));
  EXPECT_EQ(pf, PixelFormat());
  ASSERT_TRUE(pf.parse("rgb888"));
  EXPECT_EQ(pf.bpp, 32);
  // Three 8-bit channels give depth 24, yet the pixel is widened to 32 bits.
  EXPECT_EQ(pf.depth, 24);
  // A space before the number and text after it are tolerated for palettes.
  ASSERT_TRUE(pf.parse("pal 8x"));
  EXPECT_EQ(pf, pixelFormatPal8());
  PixelFormat keep = pixelFormatRgb565();
  // Refused are a channel of zero bits, a fourth digit, palette depths outside the accepted range,
  // and unknown or cut-off names. Just bpp and redShift are compared, since a failed palette name
  // still changes trueColour.
  for (const char* bad : {"rgb088", "rgb5655", "pal9", "pal0", "pal", "xyz123", "rg", ""}) {
    PixelFormat p = keep;
    EXPECT_FALSE(p.parse(bad)) << bad;
    EXPECT_EQ(p.bpp, keep.bpp) << bad;
    EXPECT_EQ(p.redShift, keep.redShift) << bad;
  }
  PixelFormat p = keep;
  EXPECT_FALSE(p.parse("pal9"));
  EXPECT_EQ(p.trueColour, 0);  // set before the number is examined
}

TEST(PixelFormat, ColourConversions) {
  uint32_t rgba[4] = {};
  // Widths of 5 and 6 bits both scale so that their maximum, 31 or 63, becomes 255.
  PixelFormat::rgbaFromPixel(pixelFormatRgb565(), 0xFFFF, rgba, nullptr);
  EXPECT_EQ(std::vector<uint32_t>(rgba, rgba + 4), (std::vector<uint32_t>{255, 255, 255, 255}));
  PixelFormat::rgbaFromPixel(pixelFormatArgb8888(), 0x80102030, rgba, nullptr);
  EXPECT_EQ(std::vector<uint32_t>(rgba, rgba + 4), (std::vector<uint32_t>{0x10, 0x20, 0x30, 0x80}));

  ManagedColourMap cm(2);
  cm.setColour(1, ColourEntry{1, 2, 3});
  uint32_t keep[4] = {7, 8, 9, 0};
  // Index 5 lies outside the two-entry map: the caller's 7, 8, 9 stay, but alpha is still set to
  // 255.
  PixelFormat::rgbaFromPixel(pixelFormatPal8(), 5, keep, &cm);
  EXPECT_EQ(std::vector<uint32_t>(keep, keep + 4), (std::vector<uint32_t>{7, 8, 9, 255}));
  PixelFormat::rgbaFromPixel(pixelFormatPal8(), 1, keep, &cm);
  EXPECT_EQ(std::vector<uint32_t>(keep, keep + 4), (std::vector<uint32_t>{1, 2, 3, 255}));

  EXPECT_EQ(PixelFormat::pixelFromRGB(pixelFormatRgb565(), ColourEntry{255, 0, 255}, nullptr),
            0xF81Fu);
  // The value 0xF81F comes back with its two bytes swapped, because the result is what a
  // little-endian host stores.
  PixelFormat be565 = pixelFormatRgb565();
  be565.bigEndian = 1;
  EXPECT_EQ(PixelFormat::pixelFromRGB(be565, ColourEntry{255, 0, 255}, nullptr), 0x1FF8u);
  PixelFormat be32(32, 24, true, true, 255, 255, 255, 16, 8, 0);
  EXPECT_EQ(PixelFormat::pixelFromRGB(be32, ColourEntry{1, 2, 3}, nullptr), 0x03020100u);
  PixelFormat::rgbaFromPixel(be32, 0x03020100u, rgba, nullptr);
  EXPECT_EQ(std::vector<uint32_t>(rgba, rgba + 3), (std::vector<uint32_t>{1, 2, 3}));
  // No entry equals 1, 2, 4 exactly, so the closest one, index 1, is chosen. Without a map the
  // result is 0.
  EXPECT_EQ(PixelFormat::pixelFromRGB(pixelFormatPal8(), ColourEntry{1, 2, 4}, &cm), 1u);
  EXPECT_EQ(PixelFormat::pixelFromRGB(pixelFormatPal8(), ColourEntry{1, 2, 4}, nullptr), 0u);

  // Shifts that reach past 31 bits give 0 instead of undefined results.
  PixelFormat odd(32, 24, false, true, 0, 255, 255, 200, 8, 0);
  PixelFormat::rgbaFromPixel(odd, 0xffffffff, rgba, nullptr);
  EXPECT_EQ(rgba[0], 0u);
}

}  // namespace
}  // namespace rfb
