/*
 * Checks font parsing, caching, measuring, wrapping and drawing. Two kinds of font are used: the
 * built-in "helv16", for real metrics and pixels, and small fonts assembled by FontBytes, whose
 * round advances let widths be worked out by hand. Synthetic fonts go straight to the FontTvqBm
 * constructor through load, or are packed by gzip and registered as resources to reach getFont and
 * loadBuiltinFont. Drawing tests clear a buffer, draw with pixel 7 and compare the result as rows
 * of text.
 */
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kqcore/base/kqutil/FontCache.h"
#include "kqcore/base/plat/BuiltinResources.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rfb/ManagedPixelBuffer.h"

namespace kqutil {
namespace {

// A font file made in memory: glyph 0 advances 7, every other code point of
// page 0 10 except space and tab (5); page 0x2000 holds only the ellipsis
// (advance 6). No glyph has pixels unless `bitmapEnd` asks for some.
struct FontBytes {
  uint32_t magic = FontTvqBm::kMagic;
  int pages = 1;
  // The bitmap size the reader should arrive at; 0 means no bitmap at all.
  uint32_t bitmapEnd = 0;
  // Leaves out the bitmap bytes while the glyph records still ask for them.
  bool truncate = false;

  // Writes the fields in the order the FontTvqBm constructor reads them, high byte first. The
  // default line height is 8 + 2 = 10.
  std::string make() const {
    std::string s;
    auto u8 = [&s](unsigned v) { s += char(v & 0xFF); };
    auto u16 = [&](unsigned v) {
      u8(v >> 8);
      u8(v);
    };
    auto u32 = [&](uint32_t v) {
      u16(v >> 16);
      u16(v);
    };
    u32(magic);
    u16(8);  // ascent
    u16(2);  // descent
    u16(unsigned(pages));
    // Bases rise by 128 from 0x2000, so the pages never overlap each other or page 0.
    for (int p = 0; p < pages; p++) u32(0x2000 + 0x80 * uint32_t(p));
    for (int page = 0; page <= pages; page++) {
      for (int i = 0; i < 128; i++) {
        // Index 0x26 on page 1 is code point 0x2026, the ellipsis that ellipsize appends.
        int adv = page                      ? (i == 0x26 && page == 1 ? 6 : 7)
                  : i == 0                  ? 7
                  : (i == ' ' || i == '\t') ? 5
                                            : 10;
        // One 1x1 glyph at offset bitmapEnd - 1 takes one byte and so ends exactly at bitmapEnd,
        // which fixes the size the reader derives without needing real glyph shapes.
        bool big = bitmapEnd && page == 0 && i == 'z';
        u32(big ? bitmapEnd - 1 : 0);
        u16(unsigned(adv));
        u8(0);
        u8(0);
        u8(big ? 1 : 0);
        u8(big ? 1 : 0);
      }
    }
    if (bitmapEnd && !truncate) s.append(bitmapEnd, '\0');
    return s;
  }
};

// The font is returned as a temporary because Font cannot be copied. It stays usable after the
// stream is gone, since the constructor reads everything.
FontTvqBm load(const std::string& bytes) {
  rdr::MemInStream in(bytes.data(), int(bytes.size()));
  return FontTvqBm(in);
}

// Window bits of 15 + 16 make zlib write a gzip header and trailer, matching the ".gz" resources.
// A single deflate call must finish the stream, so the output is sized from deflateBound
// beforehand and shrunk to the real length afterwards.
std::string gzip(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, uLong(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The buffer as rows of '#' (the pixel) and '.'.
std::vector<std::string> picture(rfb::ManagedPixelBuffer& pb, uint32_t pixel) {
  std::vector<std::string> rows;
  for (int y = 0; y < pb.height(); y++) {
    std::string row;
    for (int x = 0; x < pb.width(); x++) row += pb.getPixel(rfb::Point(x, y)) == pixel ? '#' : '.';
    rows.push_back(row);
  }
  return rows;
}

// Fills with 0, which differs from the 7 the tests draw with, so picture marks just the drawn
// pixels.
rfb::ManagedPixelBuffer* clearBuffer(rfb::ManagedPixelBuffer& pb) {
  pb.fillRect(pb.getRect(), 0);
  return &pb;
}

// Pins the metrics, pages and bitmap size of the built-in font, then the size-based choice and its
// fallback.
TEST(FontTest, BuiltinHelv16) {
  FontHandle f = getFont("helv16");
  ASSERT_TRUE(f.get());
  // Equal pointers show that the second request came from the cache.
  EXPECT_EQ(getFont("helv16").get(), f.get());
  auto* bm = dynamic_cast<FontTvqBm*>(f.get());
  ASSERT_TRUE(bm);
  EXPECT_EQ(f->ascent(), 13);
  EXPECT_EQ(f->height(), 16u);
  std::vector<uint32_t> pages = {0x80,   0x100,  0x180,  0x200,  0x280,  0x300, 0x380,
                                 0x1e00, 0x1e80, 0x2000, 0x2080, 0x2100, 0x2200};
  EXPECT_EQ(bm->pageBases(), pages);
  EXPECT_EQ(bm->bitmapSize(), 10443u);
  // Outside every page: the missing-glyph box.
  EXPECT_EQ(f->advance(0x4E00), 10);
  // A negative code point is what nextCodePoint gives for invalid bytes, so it must measure like
  // the missing glyph.
  EXPECT_EQ(f->advance(-1), 10);
  EXPECT_EQ(f->advance('H'), 10);
  EXPECT_EQ(f->advance(0x2026), 15);

  // The agent's request: size 240 with the default 4 units per mm.
  EXPECT_EQ(getRegularFont(240), f.get());
  EXPECT_EQ(chooseFont(FontRequest{nullptr, 240, 400}), f.get());
  try {
    // All four bold names are tried, and only the failure of the last one, "helv15", comes out.
    getBoldFont(240);
    ADD_FAILURE() << "no bold font is built in";
  } catch (const plat::Exception& e) {
    EXPECT_STREQ(e.str(), "Failed to read font helv15: resource not found");
  }
  // 100 * 4 = 400 is below 484, so only "helv15" is tried; there is no fallback to the larger
  // "helv16".
  EXPECT_THROW(getRegularFont(100), plat::Exception);
}

TEST(FontTest, DrawsGlyphPixels) {
  FontHandle f = getFont("helv16");
  rfb::ManagedPixelBuffer pb(rfb::pixelFormatPal8(), rfb::Rect(0, 0, 26, 16));
  clearBuffer(pb);
  // The pen starts at x = 1 and H advances 10, so the i is drawn from pen 11. The letters end in
  // row 12, just above the baseline at ascent 13.
  f->drawString(pb, "HiT", rfb::Point(1, 0), 7);
  std::vector<std::string> hiT = {
      "..........................",  //
      "..........................",  //
      "..#......#..#.#########...",  //
      "..#......#..#.....#.......",  //
      "..#......#........#.......",  //
      "..#......#..#.....#.......",  //
      "..#......#..#.....#.......",  //
      "..########..#.....#.......",  //
      "..#......#..#.....#.......",  //
      "..#......#..#.....#.......",  //
      "..#......#..#.....#.......",  //
      "..#......#..#.....#.......",  //
      "..#......#..#.....#.......",  //
      "..........................",  //
      "..........................",  //
      "..........................",  //
  };
  EXPECT_EQ(picture(pb, 7), hiT);

  // Outside the pages and invalid UTF-8: the box, clipped at the left edge.
  clearBuffer(pb);
  // The first three bytes are U+4E00 and the last is invalid. The boxes use pens -4 and 6, so the
  // left columns of the first one fall outside the buffer.
  f->drawString(pb, "\xE4\xB8\x80\xFF", rfb::Point(-4, 0), 7);
  std::vector<std::string> boxes = {
      "..........................",  //
      "..........................",  //
      ".#.#...#.#.#.#............",  //
      "..........................",  //
      "...#...#.....#............",  //
      "..........................",  //
      "...#...#.....#............",  //
      "..........................",  //
      "...#...#.....#............",  //
      "..........................",  //
      "...#...#.....#............",  //
      "..........................",  //
      ".#.#...#.#.#.#............",  //
      "..........................",  //
      "..........................",  //
      "..........................",  //
  };
  EXPECT_EQ(picture(pb, 7), boxes);
}

// Compares against a plain drawString at the expected place, so the cut and the alignment are
// tested without a stored picture.
TEST(FontTest, EllipsisDrawsTheCutText) {
  FontHandle f = getFont("helv16");
  rfb::ManagedPixelBuffer got(rfb::pixelFormatPal8(), rfb::Rect(0, 0, 60, 20));
  rfb::ManagedPixelBuffer want(rfb::pixelFormatPal8(), rfb::Rect(0, 0, 60, 20));
  clearBuffer(got);
  clearBuffer(want);
  // "HHHHHH" is 60 wide; 50 leaves room for 3 H and the 15-pixel ellipsis.
  f->drawTextEllipsis(got, "HHHHHH", rfb::Rect(0, 0, 50, 20), 7, kAlignEnd, kAlignCentre);
  // The cut text is 3 * 10 + 15 = 45 wide: x = (50 - 45) * 2 / 2 = 5, and y = (20 - 16) * 1 / 2 =
  // 2.
  f->drawString(want, "HHH\xE2\x80\xA6", rfb::Point(5, 2), 7);
  EXPECT_EQ(picture(got, 7), picture(want, 7));
  EXPECT_STREQ(f->ellipsize("HHHHHH", 50), "HHH\xE2\x80\xA6");
  // A text exactly as wide as the limit counts as fitting.
  EXPECT_TRUE(f->ellipsize("HHHHHH", 60).isNull());
}

TEST(FontTest, MeasureAndCaret) {
  FontTvqBm f = load(FontBytes().make());
  EXPECT_EQ(f.height(), 10u);
  // Three letters of 10 and a space of 5.
  EXPECT_EQ(f.textWidth("ab c"), 35);
  const char* t = "abcd";
  EXPECT_EQ(f.textWidth(t, t + 2), 20);
  EXPECT_EQ(f.fitChars(t, 25), t + 2);
  EXPECT_EQ(f.fitChars(t, 40), t + 4);
  // All three characters before end fit, so the result is end itself, not the NUL.
  EXPECT_EQ(f.fitChars(t, 40, t + 3), t + 3);
  EXPECT_EQ(f.fitChars(t, -1), t);
  // Each x is paired with the expected character index. For x = 16 the first character takes 10,
  // and the remaining 6 is past the middle of the second, so the caret is at 2. Beyond the text it
  // stays at the end.
  struct Caret {
    int x;
    int pos;
  } carets[] = {{0, 0}, {4, 0}, {5, 0}, {6, 1}, {14, 1}, {16, 2}, {39, 4}, {100, 4}};
  for (const Caret& c : carets) EXPECT_EQ(f.positionAt(c.x, t) - t, c.pos) << c.x;
  // An invalid byte counts as the box (7).
  EXPECT_EQ(f.textWidth("a\xFF"), 17);
}

// Each case gives the lines and the widest width, trailing spaces included. For "a bbbbbb c" at
// 30, the second b would reach 35, so "a " is emitted; the long word then overflows and, with its
// space, measures 6 * 10 + 5 = 65.
TEST(FontTest, WrapLines) {
  FontTvqBm f = load(FontBytes().make());
  struct Case {
    const char* text;
    int maxWidth;
    bool keepNewlines;
    bool breakLongWords;
    std::vector<std::string> lines;
    int widest;
  } cases[] = {
      {"aa bb cc", 30, false, false, {"aa ", "bb ", "cc"}, 25},
      {"aa bb cc", 0, false, false, {"aa bb cc"}, 70},
      {"a bbbbbb c", 30, false, false, {"a ", "bbbbbb ", "c"}, 65},
      {"bbbbbbb", 30, false, true, {"bbb", "bbb", "b"}, 30},
      {"bbbbbbb", 30, false, false, {"bbbbbbb"}, 70},
      // A character wider than the limit at the start of a line makes no
      // empty line.
      {"ab", 5, false, true, {"a", "b"}, 10},
      {"ab\ncd", 0, false, false, {"ab", "cd"}, 20},
      {"ab\ncd", 0, true, false, {"ab\n", "cd"}, 20},
      {"ab\n", 100, false, false, {"ab", ""}, 20},
      // After a LF the next word is no break point.
      {"a \nbbbbb", 20, false, false, {"a ", "bbbbb"}, 50},
      {"", 10, false, false, {""}, 0},
  };
  // Reused for all cases, so lines left over from an earlier call would show up as a mismatch.
  std::vector<Font::Line> lines;
  for (const Case& c : cases) {
    EXPECT_EQ(f.wrapLines(c.text, c.maxWidth, lines, c.keepNewlines, c.breakLongWords), c.widest)
        << c.text;
    std::vector<std::string> got;
    // A Line only points into the case's text, so it is copied to a string for comparing.
    for (const Font::Line& l : lines) got.emplace_back(l.begin, l.end);
    EXPECT_EQ(got, c.lines) << c.text;
  }
  // Null gives no lines at all, unlike "", which gives one empty line.
  EXPECT_EQ(f.wrapLines(nullptr, 10, lines, false, false), 0);
  EXPECT_TRUE(lines.empty());
}

TEST(FontTest, TextBoxes) {
  FontTvqBm f = load(FontBytes().make());
  // The buffer can be smaller than the boxes because this font has no pixels; only the returned
  // rectangles are checked.
  rfb::ManagedPixelBuffer pb(rfb::pixelFormatPal8(), rfb::Rect(0, 0, 8, 8));
  rfb::Rect box(0, 0, 100, 50);
  // "aa bb" is 45 wide and 10 high: left = (100 - 45) / 2 = 27 and top = (50 - 10) / 2 = 20.
  EXPECT_EQ(f.drawText(pb, "aa bb", box, 1, kAlignCentre, kAlignCentre), rfb::Rect(27, 20, 72, 30));
  EXPECT_EQ(f.drawText(pb, "aa bb", box, 1, kAlignEnd, kAlignEnd), rfb::Rect(55, 40, 100, 50));
  // Empty text still makes one line, so the rectangle has no width but is one line high.
  EXPECT_EQ(f.drawText(pb, "", box, 1, kAlignCentre, kAlignStart), rfb::Rect(50, 0, 50, 10));
  // A word wider than the box overflows it.
  EXPECT_EQ(f.drawText(pb, "a bbbbbb c", rfb::Rect(0, 0, 30, 50), 1, kAlignCentre, kAlignStart),
            rfb::Rect(-17, 0, 48, 30));
  EXPECT_TRUE(f.ellipsize("abcdef", 60).isNull());
  // The text is 70 wide. Setting aside 6 for the ellipsis leaves 54, enough for five letters.
  EXPECT_STREQ(f.ellipsize("abcdefg", 60), "abcde\xE2\x80\xA6");
  const char* t = "abcdefg";
  // Only the six characters before end are measured, and they are exactly 60 wide.
  EXPECT_TRUE(f.ellipsize(t, 60, t + 6).isNull());
}

// Checks each limit of the format from both sides, then how failures look through the resource
// loader.
TEST(FontTest, RefusesBadData) {
  FontBytes wrongMagic;
  wrongMagic.magic = 0x7ccf0c73;
  FontBytes tooManyPages;
  // One more than kMaxPages.
  tooManyPages.pages = 1024;
  FontBytes hugeBitmap;
  hugeBitmap.bitmapEnd = FontTvqBm::kMaxBitmap + 1;
  // The size is refused from the glyph records, before any bitmap byte is read, so the bytes need
  // not be there.
  hugeBitmap.truncate = true;
  for (const FontBytes& bad : {wrongMagic, tooManyPages, hugeBitmap}) {
    try {
      load(bad.make());
      ADD_FAILURE() << "accepted";
    } catch (const plat::Exception& e) {
      EXPECT_STREQ(e.str(), "Bad font data");
    }
  }
  // Both limits are reached exactly and must still be accepted.
  FontBytes full;
  full.pages = 1023;
  full.bitmapEnd = FontTvqBm::kMaxBitmap;
  EXPECT_EQ(load(full.make()).bitmapSize(), FontTvqBm::kMaxBitmap);
  FontBytes cut = full;
  cut.truncate = true;
  // With valid records but no bitmap bytes, the stream's own exception comes through, since the
  // constructor does not rename it.
  EXPECT_THROW(load(cut.make()), rdr::EndOfStream);

  // Through the resources, every failure names the font; a failed load is
  // tried again on the next request.
  static const std::string badGz = gzip(wrongMagic.make());
  static const std::string goodGz = gzip(FontBytes().make());
  plat::registerBuiltinResource("testfont.gz", uint32_t(badGz.size()), badGz.data());
  try {
    getFont("testfont");
    ADD_FAILURE() << "accepted";
  } catch (const plat::Exception& e) {
    EXPECT_STREQ(e.str(), "Failed to read font testfont: Bad font data");
  }
  plat::registerBuiltinResource("testfont.gz", uint32_t(goodGz.size()), goodGz.data());
  // Succeeds only if the second registration took effect and the failed load left nothing in the
  // cache.
  EXPECT_EQ(getFont("testfont")->advance('a'), 10);
  // Half of a gzip stream, so decompression runs out of input. Only the exception type is checked,
  // not the reason.
  static const std::string cutGz = badGz.substr(0, badGz.size() / 2);
  plat::registerBuiltinResource("cutfont.gz", uint32_t(cutGz.size()), cutGz.data());
  EXPECT_THROW(loadBuiltinFont("cutfont"), plat::Exception);
  try {
    loadBuiltinFont("nosuchfont");
    ADD_FAILURE() << "accepted";
  } catch (const plat::Exception& e) {
    EXPECT_STREQ(e.str(), "Failed to read font nosuchfont: resource not found");
  }
}

}  // namespace
}  // namespace kqutil
