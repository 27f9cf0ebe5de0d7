/*
 * Checks pixel formats, the Raw, CopyRect and Hextile decoders and both cursor forms against bytes
 * written by hand. Each test builds its input in a Wire, reads it through a MemInStream and
 * compares pixels as 0xAARRGGBB. Most rectangle tests go through decode(), which also checks that
 * no input is left over; the cursor tests call CursorShape directly.
 */
#include <gtest/gtest.h>

#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "tools/refviewer/CursorShape.h"
#include "tools/refviewer/DecoderTable.h"
#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/HextileDecoder.h"
#include "tools/refviewer/ScriptedServer_test.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {
namespace {

// Each component is 0 or its maximum, so these colours come through even 2-bit and 3-bit
// components without rounding.
constexpr uint32_t kRed = 0xFFFF0000;
constexpr uint32_t kGreen = 0xFF00FF00;
constexpr uint32_t kBlue = 0xFF0000FF;
constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr uint32_t kBlack = 0xFF000000;

PixelFormat named(const char* name) {
  PixelFormat pf;
  EXPECT_TRUE(PixelFormat::fromName(name, &pf)) << name;
  return pf;
}

// Decodes `data` as one rectangle and checks that it was used up exactly.
void decode(int enc, const Rect& r, const Wire& data, const PixelFormat& pf, Framebuffer& fb) {
  // A new table for each call, so no decoder state passes from one call to the next. enc must have
  // a decoder, since the result of find() is not checked. When decode throws, the check for unread
  // data is not reached.
  DecoderTable table;
  rdr::MemInStream in(data.data().data(), int(data.size()));
  table.find(enc)->decode(r, in, pf, fb);
  EXPECT_EQ(in.nUnread(), 0) << encodingName(enc) << " left data unread";
}

// The letters run from the highest bits down and the digits give their widths: bgr233 has 2 bits
// of blue at shift 6, 3 of green at 3 and 3 of red at 0. A pixel of 24 bits takes 32 unless p24
// packs it into three bytes.
TEST(PixelFormat, NamesGiveTheirLayout) {
  struct Case {
    const char* name;
    int bpp, depth;
    bool bigEndian;
    int redMax, greenMax, blueMax, redShift, greenShift, blueShift;
  } cases[] = {
      {"rgb888", 32, 24, false, 255, 255, 255, 16, 8, 0},
      {"bgr888be", 32, 24, true, 255, 255, 255, 0, 8, 16},
      {"rgb565", 16, 16, false, 31, 63, 31, 11, 5, 0},
      {"rgb555be", 16, 15, true, 31, 31, 31, 10, 5, 0},
      {"bgr233", 8, 8, false, 7, 7, 3, 0, 3, 6},
      {"rgb888p24", 24, 24, false, 255, 255, 255, 16, 8, 0},
      {"rgb888p24be", 24, 24, true, 255, 255, 255, 16, 8, 0},
  };
  for (const Case& c : cases) {
    PixelFormat pf = named(c.name);
    EXPECT_EQ(pf.bpp, c.bpp) << c.name;
    EXPECT_EQ(pf.depth, c.depth) << c.name;
    EXPECT_EQ(pf.bigEndian, c.bigEndian) << c.name;
    EXPECT_EQ(pf.redMax, c.redMax) << c.name;
    EXPECT_EQ(pf.greenMax, c.greenMax) << c.name;
    EXPECT_EQ(pf.blueMax, c.blueMax) << c.name;
    EXPECT_EQ(pf.redShift, c.redShift) << c.name;
    EXPECT_EQ(pf.greenShift, c.greenShift) << c.name;
    EXPECT_EQ(pf.blueShift, c.blueShift) << c.name;
  }
  PixelFormat pf;
  // Among these are a missing width, an unknown letter order, 24 bits of colour packed into 16,
  // and an unknown suffix.
  for (const char* bad : {"", "rgb", "rgb88", "xyz888", "rgb999", "rgb888p16", "rgb888xx"})
    EXPECT_FALSE(PixelFormat::fromName(bad, &pf)) << bad;
}

TEST(PixelFormat, WireFormRoundTripsAndBadFormatsAreInvalid) {
  PixelFormat pf = named("rgb565be");
  Wire w;
  // Bits per pixel, depth, the big-endian and true-colour flags, three 16-bit maxima with the high
  // byte first, three shifts, then three bytes of padding.
  w.bytes({16, 16, 1, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0, 0, 0, 0});
  rdr::MemInStream in(w.data().data(), int(w.size()));
  EXPECT_EQ(PixelFormat::read(in), pf);
  EXPECT_TRUE(pf.isValid());

  // Each case below starts again from the valid format and changes one field, so a failure points
  // to that field.
  PixelFormat bad = pf;
  bad.bpp = 12;
  EXPECT_FALSE(bad.isValid());
  bad = pf;
  bad.greenMax = 62;  // not 2^n - 1
  EXPECT_FALSE(bad.isValid());
  bad = pf;
  bad.redShift = 12;  // red would pass bit 15
  EXPECT_FALSE(bad.isValid());
  bad = pf;
  bad.trueColour = false;
  EXPECT_FALSE(bad.isValid());
}

// Raw pixels written by hand: the bytes of red, green and blue in each
// format, in a 3x1 rectangle at (1, 1) of a 4x3 framebuffer.
TEST(RawDecoder, PixelBytesInEveryDepthAndByteOrder) {
  // The bytes are max << shift in the format's byte order. For rgb565 red is 31 << 11 = 0xF800,
  // sent as 00 F8, or F8 00 in big-endian form; green is 63 << 5 = 0x07E0.
  struct Case {
    const char* format;
    std::initializer_list<unsigned> red, green, blue;
  } cases[] = {
      {"rgb888", {0x00, 0x00, 0xFF, 0x00}, {0x00, 0xFF, 0x00, 0x00}, {0xFF, 0x00, 0x00, 0x00}},
      {"rgb888be", {0x00, 0xFF, 0x00, 0x00}, {0x00, 0x00, 0xFF, 0x00}, {0x00, 0x00, 0x00, 0xFF}},
      {"bgr888", {0xFF, 0x00, 0x00, 0x00}, {0x00, 0xFF, 0x00, 0x00}, {0x00, 0x00, 0xFF, 0x00}},
      {"rgb888p24", {0x00, 0x00, 0xFF}, {0x00, 0xFF, 0x00}, {0xFF, 0x00, 0x00}},
      {"rgb888p24be", {0xFF, 0x00, 0x00}, {0x00, 0xFF, 0x00}, {0x00, 0x00, 0xFF}},
      {"rgb565", {0x00, 0xF8}, {0xE0, 0x07}, {0x1F, 0x00}},
      {"rgb565be", {0xF8, 0x00}, {0x07, 0xE0}, {0x00, 0x1F}},
      {"rgb555", {0x00, 0x7C}, {0xE0, 0x03}, {0x1F, 0x00}},
      {"bgr233", {0x07}, {0x38}, {0xC0}},
      {"rgb332", {0xE0}, {0x1C}, {0x03}},
  };
  for (const Case& c : cases) {
    Wire w;
    w.bytes(c.red).bytes(c.green).bytes(c.blue);
    // White is none of the three colours drawn, so a write to the left, above or below the
    // rectangle would show in the last three checks.
    Framebuffer fb(4, 3, kWhite);
    decode(encoding::kRaw, Rect{1, 1, 3, 1}, w, named(c.format), fb);
    EXPECT_EQ(fb.at(1, 1), kRed) << c.format;
    EXPECT_EQ(fb.at(2, 1), kGreen) << c.format;
    EXPECT_EQ(fb.at(3, 1), kBlue) << c.format;
    EXPECT_EQ(fb.at(0, 1), kWhite) << c.format;
    EXPECT_EQ(fb.at(1, 0), kWhite) << c.format;
    EXPECT_EQ(fb.at(1, 2), kWhite) << c.format;
  }
}

TEST(RawDecoder, ComponentsScaleToEightBits) {
  // rgb565 mid values: red 16/31, green 32/63, blue 1/31.
  Wire w;
  // Little-endian 0x8401. Scaling rounds to nearest: 16 * 255 / 31 = 131.6 gives 132 and 32 * 255
  // / 63 = 129.5 gives 130, where truncation would give 131 and 129.
  w.bytes({0x01, 0x84});
  Framebuffer fb(1, 1);
  decode(encoding::kRaw, Rect{0, 0, 1, 1}, w, named("rgb565"), fb);
  EXPECT_EQ(fb.at(0, 0), 0xFF000000u | (132u << 16) | (130u << 8) | 8u);
}

TEST(RawDecoder, ShortDataIsTheEndOfTheStream) {
  Wire w;
  w.bytes({1, 2, 3});
  Framebuffer fb(2, 1);
  // Two 16-bit pixels need four bytes. The stream's own exception must come through, not a
  // ViewerError, so a caller can tell short input from bad data.
  EXPECT_THROW(decode(encoding::kRaw, Rect{0, 0, 2, 1}, w, named("rgb565"), fb), rdr::EndOfStream);
}

// A framebuffer whose every pixel names its position.
Framebuffer numbered(int w, int h) {
  Framebuffer fb(w, h);
  // Values are unique while w is at most 100: pixel (3, 2) is 203.
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) fb.set(x, y, uint32_t(y * 100 + x));
  return fb;
}

// Source and destination overlap in every case, and each direction needs its own copying order.
// Moving down from the top row would overwrite source rows not yet read, and moving right from the
// left would do the same to columns.
TEST(CopyRectDecoder, OverlappingCopiesReadTheSourceBeforeOverwritingIt) {
  struct Case {
    Rect dest;
    int srcX, srcY;
  } cases[] = {
      {{2, 2, 5, 4}, 1, 1},  // down and right
      {{1, 1, 5, 4}, 2, 2},  // up and left
      {{0, 3, 6, 3}, 0, 1},  // straight down
      {{3, 0, 4, 3}, 1, 0},  // right within the rows
      {{1, 0, 4, 3}, 3, 0},  // left within the rows
  };
  for (const Case& c : cases) {
    Framebuffer fb = numbered(8, 7);
    // Expected values come from this untouched copy, so they do not depend on the order in which
    // copyRect works.
    Framebuffer before = fb;
    Wire w;
    w.u16(unsigned(c.srcX)).u16(unsigned(c.srcY));
    decode(encoding::kCopyRect, c.dest, w, PixelFormat(), fb);
    for (int y = 0; y < fb.height(); y++) {
      for (int x = 0; x < fb.width(); x++) {
        bool inside =
            x >= c.dest.x && x < c.dest.x + c.dest.w && y >= c.dest.y && y < c.dest.y + c.dest.h;
        // In the first case pixel (2, 2) maps back to (1, 1), value 101. Pixels outside the
        // destination must keep their own value.
        uint32_t want =
            inside ? before.at(x - c.dest.x + c.srcX, y - c.dest.y + c.srcY) : before.at(x, y);
        ASSERT_EQ(fb.at(x, y), want)
            << "at " << x << "," << y << " copying to " << c.dest.x << "," << c.dest.y;
      }
    }
  }
}

TEST(CopyRectDecoder, SourceOutsideTheFramebufferIsRefused) {
  Framebuffer fb = numbered(8, 7);
  Wire w;
  // The source spans x 5 to 8, but the last column is 7. The destination itself fits, so only the
  // source can be the reason for refusal.
  w.u16(5).u16(0);
  EXPECT_THROW(decode(encoding::kCopyRect, Rect{0, 0, 4, 2}, w, PixelFormat(), fb), ViewerError);
}

// A 20x18 rectangle at (2, 1): tiles of 16x16, 4x16, 16x2 and 4x2.
TEST(HextileDecoder, TilesOfEveryKind) {
  PixelFormat pf = named("rgb565be");
  // Sends a colour as two bytes, so it suits only 16-bit formats such as this one.
  auto px = [&](Wire& w, uint32_t argb) {
    uint8_t b[4];
    pf.pixelToBytes(pf.fromArgb(argb), b);
    w.u8(b[0]).u8(b[1]);
  };
  Wire w;
  // Tile 1: background blue, foreground red, two subrectangles.
  w.u8(HextileDecoder::kBackgroundSpecified | HextileDecoder::kForegroundSpecified |
       HextileDecoder::kAnySubrects);
  // Order matters: the background comes before the foreground, and both before the subrectangle
  // count.
  px(w, kBlue);
  px(w, kRed);
  // The first byte holds x and y, the second width - 1 and height - 1, four bits each. So 0x35 is
  // x 3, y 5 and 0x21 is 3 wide, 2 high.
  w.u8(2).u8(0x00).u8(0x00);  // 1x1 at (0, 0)
  w.u8(0x35).u8(0x21);        // 3x2 at (3, 5)
  // Tile 2 (4x16): raw, a column pattern.
  w.u8(HextileDecoder::kRaw);
  // The white pixel moves one column right on each row and wraps after four, so rows read with the
  // wrong length or order would not match.
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 4; x++) px(w, x == y % 4 ? kWhite : kBlack);
  // Tile 3 (16x2): nothing given, so the blue background carries over.
  w.u8(0);
  // Tile 4 (4x2): coloured subrectangles on the carried background; the
  // foreground is not used.
  w.u8(HextileDecoder::kAnySubrects | HextileDecoder::kSubrectsColoured);
  // With coloured subrectangles each one's colour comes just before its position and size.
  w.u8(2);
  px(w, kGreen);
  w.u8(0x00).u8(0x10);  // 2x1 at (0, 0)
  px(w, kWhite);
  w.u8(0x31).u8(0x00);  // 1x1 at (3, 1)

  // A fill used by no tile, so a pixel left undrawn or drawn outside the rectangle can be told
  // apart.
  Framebuffer fb(24, 20, 0xFF123456);
  decode(encoding::kHextile, Rect{2, 1, 20, 18}, w, pf, fb);

  EXPECT_EQ(fb.at(2, 1), kRed);
  EXPECT_EQ(fb.at(3, 1), kBlue);
  // Framebuffer positions add the rectangle's origin (2, 1): the subrectangle at (3, 5) starts at
  // (5, 6) and ends at (7, 7). The two checks after the loop look just past its right and bottom
  // edges.
  for (int y = 6; y < 8; y++)
    for (int x = 5; x < 8; x++) EXPECT_EQ(fb.at(x, y), kRed) << x << "," << y;
  EXPECT_EQ(fb.at(8, 6), kBlue);
  EXPECT_EQ(fb.at(5, 8), kBlue);
  EXPECT_EQ(fb.at(17, 16), kBlue);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 4; x++)
      ASSERT_EQ(fb.at(18 + x, 1 + y), x == y % 4 ? kWhite : kBlack) << x << "," << y;
  // The blue set by tile 1 must outlast the raw tile in between.
  EXPECT_EQ(fb.at(2, 17), kBlue);
  EXPECT_EQ(fb.at(17, 18), kBlue);
  // Tile 4 starts at (2 + 16, 1 + 16) = (18, 17), so its white pixel at (3, 1) is (21, 18).
  EXPECT_EQ(fb.at(18, 17), kGreen);
  EXPECT_EQ(fb.at(19, 17), kGreen);
  EXPECT_EQ(fb.at(20, 17), kBlue);
  EXPECT_EQ(fb.at(21, 18), kWhite);
  EXPECT_EQ(fb.at(18, 18), kBlue);
  // Nothing outside the rectangle is touched.
  EXPECT_EQ(fb.at(1, 1), 0xFF123456u);
  // The rectangle covers x 2 to 21 and y 1 to 18, so 22 and 19 are the first column and row beyond
  // it.
  EXPECT_EQ(fb.at(22, 1), 0xFF123456u);
  EXPECT_EQ(fb.at(2, 0), 0xFF123456u);
  EXPECT_EQ(fb.at(2, 19), 0xFF123456u);
}

TEST(HextileDecoder, ForegroundCarriesOverToPlainSubrectangles) {
  PixelFormat pf = named("bgr233");
  Wire w;
  // Two 16x16 tiles; the second has subrectangles of the first's foreground.
  w.u8(HextileDecoder::kBackgroundSpecified | HextileDecoder::kForegroundSpecified)
      .u8(pf.fromArgb(kBlack))
      .u8(pf.fromArgb(kGreen));
  // Position 0xFF is the last pixel of the second tile, at x 16 + 15 = 31. The first tile gave a
  // foreground without drawing with it, and that must still be remembered.
  w.u8(HextileDecoder::kAnySubrects).u8(1).u8(0xFF).u8(0x00);  // 1x1 at (15, 15)
  Framebuffer fb(32, 16, kWhite);
  decode(encoding::kHextile, Rect{0, 0, 32, 16}, w, pf, fb);
  EXPECT_EQ(fb.at(15, 15), kBlack);
  EXPECT_EQ(fb.at(31, 15), kGreen);
  EXPECT_EQ(fb.at(30, 15), kBlack);
}

TEST(HextileDecoder, BadTilesAreRefused) {
  // The first byte holds the tile's flags, followed by the colours and subrectangles they
  // announce. The last case starts at x 7 with width 2 and ends at 9: it would fit a full 16x16
  // tile, so the limit has to be the tile's real size.
  struct Case {
    const char* what;
    std::initializer_list<unsigned> data;
  } cases[] = {
      {"no background in the first tile", {0}},
      {"foreground with coloured subrects",
       {HextileDecoder::kBackgroundSpecified | HextileDecoder::kForegroundSpecified |
            HextileDecoder::kSubrectsColoured,
        1, 2}},
      {"plain subrects without a foreground",
       {HextileDecoder::kBackgroundSpecified | HextileDecoder::kAnySubrects, 1, 1, 0, 0}},
      {"subrect past the tile's edge",
       {HextileDecoder::kBackgroundSpecified | HextileDecoder::kAnySubrects |
            HextileDecoder::kSubrectsColoured,
        1, 1, 2, 0x70, 0x10}},
  };
  for (const Case& c : cases) {
    Wire w;
    w.bytes(c.data);
    // One 8x8 tile: the last case's 2-wide subrect at x 7 passes its edge.
    Framebuffer fb(8, 8);
    EXPECT_THROW(decode(encoding::kHextile, Rect{0, 0, 8, 8}, w, named("bgr233"), fb), ViewerError)
        << c.what;
  }
}

TEST(CursorShape, ClassicFormTakesItsMaskFromTheBits) {
  // 10x2 cursor in bgr233: every pixel red, the mask opens columns 0 and 9
  // of row 0 and column 8 of row 1.
  Wire w;
  for (int i = 0; i < 20; i++) w.u8(0x07);
  // Ten columns take (10 + 7) / 8 = 2 mask bytes a row. Column 9 is the second bit of the second
  // byte, 0x40, and column 8 its first, 0x80.
  w.bytes({0x80, 0x40, 0x00, 0x80});
  rdr::MemInStream in(w.data().data(), int(w.size()));
  CursorShape cursor;
  // Here x and y are the hotspot, so the image itself still starts at (0, 0).
  cursor.readClassic(Rect{3, 1, 10, 2}, in, named("bgr233"));
  EXPECT_EQ(in.nUnread(), 0);
  EXPECT_EQ(cursor.hotX, 3);
  EXPECT_EQ(cursor.hotY, 1);
  EXPECT_EQ(cursor.image.at(0, 0), kRed);
  // A transparent pixel keeps its red and loses only its alpha.
  EXPECT_EQ(cursor.image.at(1, 0), kRed & 0xFFFFFF);
  EXPECT_EQ(cursor.image.at(9, 0), kRed);
  EXPECT_EQ(cursor.image.at(8, 1), kRed);
  EXPECT_EQ(cursor.image.at(9, 1), kRed & 0xFFFFFF);
}

TEST(CursorShape, AlphaFormIsDecodedByItsSubEncoding) {
  DecoderTable table;
  // 2x1, Raw: bytes R, G, B, A.
  Wire raw;
  raw.u32(encoding::kRaw).bytes({0xFF, 0x00, 0x00, 0x80, 0x00, 0x00, 0xFF, 0x00});
  rdr::MemInStream in(raw.data().data(), int(raw.size()));
  CursorShape cursor;
  cursor.readAlpha(Rect{1, 0, 2, 1}, encoding::kCursorWithAlpha, in, table);
  EXPECT_EQ(in.nUnread(), 0);
  // Alpha comes from the wire and is not forced to opaque. Read little-endian, FF 00 00 80 is
  // 0x800000FF with red lowest, which becomes 0x80FF0000 in the image.
  EXPECT_EQ(cursor.image.at(0, 0), 0x80FF0000u);
  EXPECT_EQ(cursor.image.at(1, 0), 0x000000FFu);
  EXPECT_EQ(cursor.subEncoding, encoding::kRaw);

  // The same image in Hextile: one tile, background of the first pixel and
  // one coloured subrectangle with the second.
  Wire hex;
  // Pixels take four bytes here, alpha included. Position 0x10 is x 1, y 0 and size 0x00 is 1x1,
  // so the subrectangle covers just the second pixel.
  hex.u32(encoding::kHextile)
      .u8(HextileDecoder::kBackgroundSpecified | HextileDecoder::kAnySubrects |
          HextileDecoder::kSubrectsColoured)
      .bytes({0xFF, 0x00, 0x00, 0x80})
      .u8(1)
      .bytes({0x00, 0x00, 0xFF, 0x00})
      .u8(0x10)
      .u8(0x00);
  rdr::MemInStream in2(hex.data().data(), int(hex.size()));
  CursorShape second;
  second.readAlpha(Rect{1, 0, 2, 1}, encoding::kCursorWithAlphaOld, in2, table);
  // Comparing whole images shows that alpha passes through Hextile's background and subrectangle
  // colours as it does through Raw.
  EXPECT_EQ(second.image.pixels(), cursor.image.pixels());

  Wire copy;
  // The table does have a CopyRect decoder and source (0, 0) fits a 1x1 image, so the refusal must
  // come from readAlpha itself.
  copy.u32(encoding::kCopyRect).u16(0).u16(0);
  rdr::MemInStream in3(copy.data().data(), int(copy.size()));
  EXPECT_THROW(second.readAlpha(Rect{0, 0, 1, 1}, encoding::kCursorWithAlpha, in3, table),
               ViewerError);
}

}  // namespace
}  // namespace refviewer
