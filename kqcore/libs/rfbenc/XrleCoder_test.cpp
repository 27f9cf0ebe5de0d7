// The tile coder's choices byte for byte, and the ZRLE2 filter's choices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rfb/ManagedPixelBuffer.h"
#include "kqcore/libs/rfbenc/RecordingCallback_test.h"
#include "kqcore/libs/rfbenc/XrleCallback.h"
#include "kqcore/libs/rfbenc/XrleCoder.h"
#include "kqcore/libs/rfbenc/XrleFilter.h"
#include "kqcore/libs/rfbenc/XrlePack.h"
#include "kqcore/libs/rfbenc/XrleTileCopy.h"

namespace rfb {
namespace {

using Bytes = std::vector<uint8_t>;

struct Settings {
  int tileSize;
  bool reuse;
};
const Settings kTrle{16, true};
const Settings kZrle{64, false};

Bytes code(ManagedPixelBuffer& pb, const Settings& s) {
  RecordingCallback cb;
  XrleCallback hooks;
  XrleCoder coder(&hooks, &cb, s.tileSize, s.reuse, true, false);
  rdr::MemOutStream out;
  coder.writeRect(pb.getRect(), &out, &pb);
  return Bytes(out.data(), out.data() + out.length());
}

// The bytes the buffer holds for the pixel at (x, y).
Bytes pixelBytes(ManagedPixelBuffer& pb, int x, int y) {
  const uint8_t* p = pb.data() + (size_t(y) * pb.getStride() + x) * pb.bytesPerPixel();
  return Bytes(p, p + pb.bytesPerPixel());
}

TEST(XrleCoderTest, SolidTilesAndTheirReuse) {
  ManagedPixelBuffer pb(PixelFormat(), Rect(0, 0, 32, 16));
  pb.fillRect(pb.getRect(), 0x42);
  EXPECT_EQ(code(pb, kTrle), (Bytes{1, 0x42, 127}));
  // ZRLE never reuses: one 32x16 tile anyway.
  EXPECT_EQ(code(pb, kZrle), (Bytes{1, 0x42}));
}

TEST(XrleCoderTest, AlternatingColoursArePacked) {
  ManagedPixelBuffer pb(PixelFormat(), Rect(0, 0, 64, 64));
  for (int y = 0; y < 64; y++)
    for (int x = 0; x < 64; x++) pb.setPixel(Point(x, y), (y * 64 + x) % 2 ? 0xB0 : 0xA0);
  Bytes out = code(pb, kZrle);
  ASSERT_EQ(out.size(), 3u + 512);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{2, 0xA0, 0xB0, 0x55}));
}

// Too many colours for a palette: plain run-length, lengths as 255s and a
// rest (300 = 255 + 44 + 1).
TEST(XrleCoderTest, ManyColoursInRunsArePlainRunLength) {
  ManagedPixelBuffer pb(PixelFormat(), Rect(0, 0, 64, 64));
  pb.fillRect(pb.getRect(), 0);
  for (int i = 300, c = 1; i < 4096; i += 29, c++)
    pb.fillRect(Rect(i % 64, i / 64, std::min(64, i % 64 + 29), i / 64 + 1), uint32_t(c % 256));
  Bytes out = code(pb, kZrle);
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{128, 0, 255, 44}));
}

TEST(XrleCoderTest, CpixelKinds) {
  struct Case {
    const char* name;
    PixelFormat pf;
    int first, count;  // the bytes of the pixel sent
  };
  const Case cases[] = {
      {"le low", PixelFormat(32, 24, false, true, 255, 255, 255, 0, 8, 16), 0, 3},
      {"le high", PixelFormat(32, 24, false, true, 255, 255, 255, 8, 16, 24), 1, 3},
      {"be low", PixelFormat(32, 24, true, true, 255, 255, 255, 0, 8, 16), 1, 3},
      {"be high", PixelFormat(32, 24, true, true, 255, 255, 255, 8, 16, 24), 0, 3},
      {"depth 32", PixelFormat(32, 32, false, true, 255, 255, 255, 0, 8, 16), 0, 4},
      {"spread", PixelFormat(32, 24, false, true, 255, 255, 255, 0, 24, 8), 0, 4},
      {"16 bits", PixelFormat(16, 16, true, true, 31, 63, 31, 11, 5, 0), 0, 2},
  };
  for (const Case& c : cases) {
    ManagedPixelBuffer pb(c.pf, Rect(0, 0, 4, 4));
    pb.fillRect(pb.getRect(), PixelFormat::pixelFromRGB(c.pf, ColourEntry{17, 34, 51}, nullptr));
    Bytes px = pixelBytes(pb, 0, 0);
    Bytes expect{1};
    expect.insert(expect.end(), px.begin() + c.first, px.begin() + c.first + c.count);
    EXPECT_EQ(code(pb, kZrle), expect) << c.name;
  }
}

// TRLE reuses the previous palette when the new colours are all in it and
// index at the same width: 127 and 64 bytes of 2-bit indices after four
// colours, its own three-colour palette after five.
TEST(XrleCoderTest, PaletteReuseNeedsTheSameIndexWidth) {
  const PixelFormat pf(32, 32, false, true, 255, 255, 255, 16, 8, 0);
  for (int firstColours : {4, 5}) {
    ManagedPixelBuffer pb(pf, Rect(0, 0, 32, 16));
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++) {
        pb.setPixel(Point(x, y), uint32_t(0x100 + (x + y * 16) % firstColours));
        pb.setPixel(Point(16 + x, y), uint32_t(0x100 + (x + y * 16) % 3));
      }
    Bytes out = code(pb, kTrle);
    const size_t first = 1 + 4 * size_t(firstColours) + (firstColours == 4 ? 64 : 128);
    ASSERT_GT(out.size(), first) << firstColours;
    EXPECT_EQ(out[0], firstColours);
    Bytes second(out.begin() + long(first), out.end());
    if (firstColours == 4) {
      ASSERT_EQ(second.size(), 65u);
      EXPECT_EQ(second[0], 127);
    } else {
      ASSERT_EQ(second.size(), 1u + 12 + 64);
      EXPECT_EQ(second[0], 3);
    }
  }
}

// ---- The filter ----

struct FilterCase {
  const char* name;
  int bytesPerPixel;
  Bytes pixel0, pixel1;  // alternating along the first row, then every row repeats it
  bool alternate;
  int positions[4];
  uint8_t expect;
};

TEST(XrleFilterTest, Choices) {
  const FilterCase cases[] = {
      {"8 bits", 1, {7}, {9}, true, {-1, -1, -1, -1}, 0},
      {"solid 2 bytes", 2, {3, 4}, {3, 4}, false, {-1, -1, -1, -1}, kXrleFilterGradient},
      {"solid zero", 2, {0, 0}, {0, 0}, false, {-1, -1, -1, -1}, kXrleFilterNone},
      {"striped rows", 2, {0, 0}, {100, 100}, true, {-1, -1, -1, -1}, kXrleFilterUp},
      {"grey",
       4,
       {90, 90, 90, 0},
       {90, 90, 90, 0},
       false,
       {2, 1, 0, 3},
       kXrleFilterColour | kXrleFilterGradient},
      {"grey, no positions",
       4,
       {90, 90, 90, 0},
       {90, 90, 90, 0},
       false,
       {-1, 1, 0, 3},
       kXrleFilterGradient},
  };
  for (const FilterCase& c : cases) {
    const int w = 8, h = 8, d = c.bytesPerPixel;
    XrleTileInfo info;
    Bytes tile(size_t(w * h + 1) * d);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        std::memcpy(&tile[size_t(y * w + x) * d],
                    (c.alternate && x % 2 ? c.pixel1 : c.pixel0).data(), size_t(d));
    const Bytes before = tile;
    info.data = tile.data();
    EXPECT_EQ(XrleFilterTile(w, h, d, info, c.positions[0], c.positions[1], c.positions[2],
                             c.positions[3]),
              c.expect)
        << c.name;
    if (c.expect == 0) {
      EXPECT_EQ(Bytes(info.data, info.data + w * h * d), Bytes(before.begin(), before.end() - d))
          << c.name;
    }
  }
}

// Both implementations give the same filter byte and the same bytes, on
// smooth and noisy tiles of every shape and pixel size.
TEST(XrleFilterTest, PathsAgree) {
  if (!xrleFilterHasSse2()) GTEST_SKIP() << "no SSE2";
  std::mt19937 rng(3);
  for (int d : {2, 4})
    for (int round = 0; round < 300; round++) {
      int w = 1 + int(rng() % 64), h = 1 + int(rng() % 64), n = w * h;
      Bytes tile(size_t(n + 1) * d);
      int smooth = int(rng() % 3);
      for (size_t i = 0; i < tile.size(); i++)
        tile[i] = smooth == 0 ? uint8_t(rng())
                              : uint8_t(i / size_t(d * (smooth == 1 ? 1 : w)) * 3 + rng() % 4);
      int pos[4] = {2, 1, 0, round % 2 ? 3 : -1};
      Bytes copies[2] = {tile, tile};
      XrleTileInfo info[2];
      uint8_t filter[2];
      const XrleFilterPath paths[2] = {XrleFilterPath::kPortable, XrleFilterPath::kSse2};
      for (int p = 0; p < 2; p++) {
        info[p].data = copies[p].data();
        filter[p] = XrleFilterTileWith(paths[p], w, h, d, info[p], pos[0], pos[1], pos[2], pos[3]);
      }
      ASSERT_EQ(filter[0], filter[1]) << d << " " << w << "x" << h;
      ASSERT_EQ(Bytes(info[0].data, info[0].data + n * d),
                Bytes(info[1].data, info[1].data + n * d))
          << d << " " << w << "x" << h;
    }
}

// Chosen on a band of rows, the filter is still applied to the whole tile:
// where the band and the tile agree on the best filter, the bytes are those
// of the full search. A band taller than the tile is the full search.
TEST(XrleFilterTest, SampledChoiceFiltersTheWholeTile) {
  std::mt19937 rng(5);
  const struct {
    const char* name;
    int bytesPerPixel, w, h;
    int kind;  // 0 ramp (gradient), 1 equal rows (up), 2 equal columns (left)
  } cases[] = {
      {"ramp 2 bytes", 2, 64, 64, 0}, {"ramp 4 bytes", 4, 64, 64, 0},
      {"rows 4 bytes", 4, 64, 64, 1}, {"columns 2 bytes", 2, 64, 40, 2},
      {"short ramp", 4, 33, 5, 0},
  };
  for (const auto& c : cases) {
    const int d = c.bytesPerPixel, n = c.w * c.h;
    Bytes noise(size_t(std::max(c.w, c.h)) * 4);
    for (uint8_t& b : noise) b = uint8_t(rng());
    Bytes tile(size_t(n + 1) * d);
    for (int y = 0; y < c.h; y++)
      for (int x = 0; x < c.w; x++)
        for (int b = 0; b < d; b++)
          tile[size_t(y * c.w + x) * d + b] = c.kind == 0 ? uint8_t(3 * x + 5 * y + 40 * b)
                                              : c.kind == 1
                                                  ? noise[size_t(x * d + b) % noise.size()]
                                                  : noise[size_t(y * d + b) % noise.size()];
    Bytes exact = tile, sampled = tile;
    XrleTileInfo ei, si;
    ei.data = exact.data();
    si.data = sampled.data();
    const uint8_t full = XrleFilterTile(c.w, c.h, d, ei, 2, 1, 0, 3);
    EXPECT_NE(full & 3, kXrleFilterNone) << c.name;
    EXPECT_EQ(XrleFilterTileSampled(c.w, c.h, d, si, 2, 1, 0, 3, 8), full) << c.name;
    EXPECT_EQ(Bytes(si.data, si.data + n * d), Bytes(ei.data, ei.data + n * d)) << c.name;
  }
  for (int round = 0; round < 100; round++) {
    int w = 1 + int(rng() % 64), h = 1 + int(rng() % 64), d = round % 2 ? 4 : 2;
    Bytes tile(size_t(w * h + 1) * d);
    for (size_t i = 0; i < tile.size(); i++) tile[i] = uint8_t(i / size_t(d) * 3 + rng() % 8);
    Bytes a = tile, b = tile;
    XrleTileInfo ai, bi;
    ai.data = a.data();
    bi.data = b.data();
    ASSERT_EQ(XrleFilterTileSampled(w, h, d, ai, 2, 1, 0, 3, 64),
              XrleFilterTile(w, h, d, bi, 2, 1, 0, 3));
    ASSERT_EQ(Bytes(ai.data, ai.data + w * h * d), Bytes(bi.data, bi.data + w * h * d));
  }
}

// Noise gains nothing from a filter: a band guess leaves it as it is.
TEST(XrleFilterTest, SampledChoiceLeavesNoiseUnfiltered) {
  std::mt19937 rng(9);
  for (int d : {2, 4}) {
    Bytes tile(size_t(64 * 64 + 1) * d);
    for (uint8_t& b : tile) b = uint8_t(rng());
    const Bytes before = tile;
    XrleTileInfo info;
    info.data = tile.data();
    EXPECT_EQ(XrleFilterTileSampled(64, 64, d, info, 2, 1, 0, 3, 8), kXrleFilterNone) << d;
    EXPECT_EQ(Bytes(info.data, info.data + 64 * 64 * d), Bytes(before.begin(), before.end() - d));
  }
}

// The choice in two halves sees only the band: rows outside it may still be
// unloaded, and once loaded the apply gives the bytes of the one call.
TEST(XrleFilterTest, ChoiceReadsOnlyTheBand) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; round++) {
    const int w = 1 + int(rng() % 64), h = 1 + int(rng() % 64), d = round % 2 ? 4 : 2;
    const int kind = round / 2 % 3;  // smooth, noise, smooth with noisy rows
    Bytes tile(size_t(w * h + 1) * d);
    for (size_t i = 0; i < tile.size(); i++) {
      const size_t row = i / size_t(w * d);
      const bool noisy = kind == 1 || (kind == 2 && row % 3 == 0);
      tile[i] = noisy ? uint8_t(rng()) : uint8_t(i / size_t(d) * 3 + rng() % 8);
    }
    Bytes whole = tile;
    XrleTileInfo wi;
    wi.data = whole.data();
    const uint8_t expect = XrleFilterTileSampled(w, h, d, wi, 2, 1, 0, 3, 8);

    int first = 0, rows = 0;
    xrleFilterBand(h, 8, &first, &rows);
    ASSERT_EQ(rows, std::min(h, 8));
    ASSERT_EQ(first, (h - rows) / 2);
    Bytes split(tile.size(), 0xa5);
    const size_t rowBytes = size_t(w * d);
    std::copy_n(tile.begin() + first * rowBytes, rows * rowBytes, split.begin() + first * rowBytes);
    XrleTileInfo si;
    si.data = split.data();
    const uint8_t got = XrleFilterChooseSampled(w, h, d, si, 2, 1, 0, 3, 8);
    ASSERT_EQ(got, expect) << w << "x" << h << " " << d;
    std::copy(tile.begin(), tile.end(), split.begin());
    XrleFilterApplySampled(w, h, d, si, 2, 1, 0, 8, got);
    ASSERT_EQ(Bytes(si.data, si.data + w * h * d), Bytes(wi.data, wi.data + w * h * d))
        << w << "x" << h << " " << d;
  }
}

// ZRLE2 tiles: subencoding 0, the filter byte, the CPIXELs. A tile made
// mostly of runs goes unfiltered (its pixels as they are); a smooth one
// is filtered.
TEST(XrleCoderTest, Zrle2FiltersOnlyTilesWithoutRuns) {
  const struct {
    const char* name;
    PixelFormat pf;
    bool smooth;
    int cpixel;
  } cases[] = {
      {"solid 16 bits", PixelFormat(16, 16, false, true, 31, 63, 31, 11, 5, 0), false, 2},
      {"solid 3-byte", PixelFormat(32, 24, false, true, 255, 255, 255, 16, 8, 0), false, 3},
      {"solid 4-byte", PixelFormat(32, 32, false, true, 255, 255, 255, 16, 8, 0), false, 4},
      {"smooth 16 bits", PixelFormat(16, 16, false, true, 31, 63, 31, 11, 5, 0), true, 2},
      {"smooth 3-byte", PixelFormat(32, 24, false, true, 255, 255, 255, 16, 8, 0), true, 3},
  };
  for (const auto& c : cases) {
    ManagedPixelBuffer pb(c.pf, Rect(0, 0, 64, 64));
    for (int y = 0; y < 64; y++)
      for (int x = 0; x < 64; x++)
        pb.setPixel(Point(x, y),
                    c.smooth ? PixelFormat::pixelFromRGB(
                                   c.pf, ColourEntry{99, uint32_t(4 * x), uint32_t(4 * y)}, nullptr)
                             : PixelFormat::pixelFromRGB(c.pf, ColourEntry{200, 100, 50}, nullptr));
    RecordingCallback cb;
    XrleCallback hooks;
    XrleCoder coder(&hooks, &cb, 64, true, false, true);
    rdr::MemOutStream out;
    coder.writeRect(pb.getRect(), &out, &pb);
    Bytes got(out.data(), out.data() + out.length());
    ASSERT_EQ(got.size(), 2u + 64 * 64 * size_t(c.cpixel)) << c.name;
    EXPECT_EQ(got[0], 0) << c.name;
    if (c.smooth) {
      EXPECT_NE(got[1], kXrleFilterNone) << c.name;
      continue;
    }
    EXPECT_EQ(got[1], kXrleFilterNone) << c.name;
    Bytes px = pixelBytes(pb, 0, 0);
    for (int i = 0; i < 64 * 64; i++)
      ASSERT_EQ(Bytes(got.begin() + 2 + i * c.cpixel, got.begin() + 2 + (i + 1) * c.cpixel),
                Bytes(px.begin(), px.begin() + c.cpixel))
          << c.name << " pixel " << i;
  }
}

// A stream with a window of a few hundred bytes, too small for a whole
// ZRLE2 tile: every overrun moves the window's bytes out.
class NarrowOutStream : public rdr::OutStream {
 public:
  NarrowOutStream() {
    ptr = window_;
    end = window_ + sizeof window_;
  }
  int length() override { return int(bytes_.size() + size_t(ptr - window_)); }
  int spaceAvailable() override { return kUnlimited; }
  int overrun(int itemSize, int nItems) override {
    bytes_.insert(bytes_.end(), window_, ptr);
    ptr = window_;
    return std::min(nItems, int(sizeof window_) / itemSize);
  }
  Bytes take() {
    overrun(1, 1);
    return bytes_;
  }

 private:
  uint8_t window_[600];
  Bytes bytes_;
};

// ZRLE2 writes a tile straight into the stream's window when it fits and
// through the tile buffer when not: both give the same bytes, on flat,
// smooth and noisy tiles, cut tiles at the edges and every pixel size.
TEST(XrleCoderTest, Zrle2BytesDoNotDependOnTheWindow) {
  const struct {
    const char* name;
    PixelFormat pf;
  } cases[] = {
      {"8 bits", PixelFormat()},
      {"16 bits", PixelFormat(16, 16, false, true, 31, 63, 31, 11, 5, 0)},
      {"3-byte first", PixelFormat(32, 24, false, true, 255, 255, 255, 16, 8, 0)},
      {"3-byte last", PixelFormat(32, 24, false, true, 255, 255, 255, 24, 16, 8)},
      {"4-byte", PixelFormat(32, 32, false, true, 255, 255, 255, 16, 8, 0)},
  };
  for (const auto& c : cases) {
    ManagedPixelBuffer pb(c.pf, Rect(0, 0, 150, 70));
    std::mt19937 rng(7);
    for (int y = 0; y < 70; y++)
      for (int x = 0; x < 150; x++) {
        // Left tiles flat, middle ones smooth, the rest noise.
        ColourEntry col = x < 64    ? ColourEntry{200, 100, 50}
                          : x < 128 ? ColourEntry{99, uint32_t(3 * x), uint32_t(3 * y)}
                                    : ColourEntry{uint32_t(rng() & 255), uint32_t(rng() & 255),
                                                  uint32_t(rng() & 255)};
        pb.setPixel(Point(x, y), PixelFormat::pixelFromRGB(c.pf, col, nullptr));
      }
    // Bits outside the channels of the 4-byte pixels are sent as they are.
    if (c.pf.depth == 32)
      for (int y = 0; y < 70; y++)
        for (int x = 64; x < 150; x += 3) pb.data()[4 * (y * 150 + x) + 3] = uint8_t(rng());
    Bytes got[2];
    for (int narrow = 0; narrow < 2; narrow++) {
      RecordingCallback cb;
      XrleCallback hooks;
      XrleCoder coder(&hooks, &cb, 64, true, false, true);
      rdr::MemOutStream wide(1 << 20);
      NarrowOutStream small;
      coder.writeRect(pb.getRect(), narrow ? static_cast<rdr::OutStream*>(&small) : &wide, &pb);
      got[narrow] = narrow ? small.take() : Bytes(wide.data(), wide.data() + wide.length());
    }
    EXPECT_EQ(got[0], got[1]) << c.name;
    // The flat first tile goes unfiltered, the smooth second one filtered.
    const int k = XrleCoder::cpixelOf(c.pf) == XrleCoder::Cpixel::kWhole ? c.pf.bpp / 8 : 3;
    ASSERT_GT(got[0].size(), size_t(4 + 64 * 64 * k)) << c.name;
    EXPECT_EQ(got[0][1], kXrleFilterNone) << c.name;
    if (c.pf.bpp > 8) {
      EXPECT_NE(got[0][3 + 64 * 64 * k], kXrleFilterNone) << c.name;
    }
  }
}

// A ZRLE2 tile is flat, and goes unfiltered, when at least half the pixels
// of every fourth row from the first (every sixteenth for 2-byte pixels)
// repeat the one before them in row order (the first pixel of a row after
// the previous row's last); the other rows do not count. The tiles are
// ramps that a filter flattens, with repeats placed at random.
TEST(XrleCoderTest, Zrle2FlatFromHalfThePixelsRepeating) {
  const struct {
    PixelFormat pf;
    uint32_t step;
    int rowStep;
  } formats[] = {
      {PixelFormat(16, 16, false, true, 31, 63, 31, 11, 5, 0), 3, 16},
      {PixelFormat(32, 24, false, true, 255, 255, 255, 16, 8, 0), 0x030201, 4},
      {PixelFormat(32, 32, false, true, 255, 255, 255, 16, 8, 0), 0x01030201, 4},
  };
  const int sizes[][2] = {{64, 64}, {37, 64}, {5, 9}, {64, 1}, {13, 3}, {9, 20}};
  std::mt19937 rng(11);
  for (const auto& f : formats)
    for (const auto& size : sizes) {
      const int w = size[0], h = size[1], n = w * h;
      // Positions that may repeat, judged ones first.
      std::vector<int> judged, others;
      for (int i = 1; i < n; i++) (i / w % f.rowStep ? others : judged).push_back(i);
      std::shuffle(judged.begin(), judged.end(), rng);
      std::shuffle(others.begin(), others.end(), rng);
      const int half = ((h + f.rowStep - 1) / f.rowStep * w + 1) / 2;
      for (int repeats : {half, half - 1}) {
        std::vector<bool> repeat(size_t(n), false);
        for (int i = 0; i < repeats; i++) repeat[size_t(judged[size_t(i)])] = true;
        for (size_t i = 0; i < others.size() / 2; i++) repeat[size_t(others[i])] = true;
        ManagedPixelBuffer pb(f.pf, Rect(0, 0, w, h));
        uint32_t value = 0x100;
        for (int i = 0; i < n; i++) {
          if (i > 0 && !repeat[size_t(i)]) value += f.step;
          pb.setPixel(Point(i % w, i / w), value & (f.pf.bpp == 16 ? 0xFFFF : 0xFFFFFFFF));
        }
        RecordingCallback cb;
        XrleCallback hooks;
        XrleCoder coder(&hooks, &cb, 64, true, false, true);
        rdr::MemOutStream out(1 << 16);
        coder.writeRect(pb.getRect(), &out, &pb);
        ASSERT_GE(out.length(), 2);
        const bool flat = out.data()[1] == kXrleFilterNone;
        EXPECT_EQ(flat, repeats == half)
            << f.pf.bpp << "/" << f.pf.depth << " " << w << "x" << h << " repeats " << repeats;
      }
    }
}

// Every packing path cuts the same three bytes from each pixel and writes
// nothing past the pack's spare bytes.
TEST(XrlePackTest, PathsGiveTheSameBytes) {
  std::mt19937 rng(3);
  Bytes pixels(4 * 100);
  for (uint8_t& b : pixels) b = uint8_t(rng());
  for (XrlePackPath path : {XrlePackPath::kPortable, XrlePackPath::kSse2, XrlePackPath::kSsse3}) {
    if (!xrlePackHas(path)) continue;
    for (bool last : {false, true})
      for (int count = 0; count <= 100; count++) {
        Bytes out(3 * 100 + kXrlePackSlack + 8, 0xEE);
        xrlePackThreeWith(path, out.data(), pixels.data(), count, last);
        for (int i = 0; i < count; i++)
          ASSERT_EQ(Bytes(out.begin() + 3 * i, out.begin() + 3 * i + 3),
                    Bytes(pixels.begin() + 4 * i + last, pixels.begin() + 4 * i + last + 3))
              << int(path) << " " << last << " " << count << " pixel " << i;
        for (size_t i = size_t(3 * count + kXrlePackSlack); i < out.size(); i++)
          ASSERT_EQ(out[i], 0xEE) << int(path) << " " << count << " byte " << i;
      }
  }
}

// Every copy path lays the rows out one after the other, each row's bytes
// as in the frame, and writes nothing after the last row: row lengths of
// every size a tile row can have (1 to 256 bytes), across the wide
// stores' widths.
TEST(XrleTileCopyTest, PathsGiveTheSameBytes) {
  std::mt19937 rng(5);
  const size_t stride = 300;
  Bytes frame(stride * 9 + 64);
  for (uint8_t& b : frame) b = uint8_t(rng());
  for (XrleCopyPath path : {XrleCopyPath::kPortable, XrleCopyPath::kSse2, XrleCopyPath::kAvx2}) {
    if (!xrleCopyHas(path)) continue;
    for (int rowBytes = 1; rowBytes <= 256; rowBytes++)
      for (int rows : {1, 2, 9}) {
        // Off the frame's first byte, so no load is aligned.
        const uint8_t* src = frame.data() + 3;
        Bytes out(size_t(rowBytes * rows) + 64, 0xEE);
        xrleCopyTileWith(path, out.data(), src, stride, rowBytes, rows);
        for (int y = 0; y < rows; y++)
          ASSERT_EQ(Bytes(out.begin() + y * rowBytes, out.begin() + (y + 1) * rowBytes),
                    Bytes(src + size_t(y) * stride, src + size_t(y) * stride + size_t(rowBytes)))
              << int(path) << " " << rowBytes << " bytes, row " << y;
        for (size_t i = size_t(rowBytes * rows); i < out.size(); i++)
          ASSERT_EQ(out[i], 0xEE) << int(path) << " " << rowBytes << " byte " << i;
      }
  }
}

// The positions the coder gives the filter: none for channels that are not
// whole bytes, mirrored for big-endian pixels, the dropped byte as spare.
TEST(XrleFilterTest, Positions) {
  struct Case {
    PixelFormat pf;
    int expect[4];
  };
  const Case cases[] = {
      {PixelFormat(32, 24, false, true, 255, 255, 255, 16, 8, 0), {2, 1, 0, 3}},
      {PixelFormat(32, 24, true, true, 255, 255, 255, 16, 8, 0), {1, 2, 3, 0}},
      {PixelFormat(32, 24, false, true, 255, 255, 255, 24, 16, 8), {3, 2, 1, 0}},
      {PixelFormat(32, 32, false, true, 255, 255, 255, 16, 8, 0), {2, 1, 0, 3}},
      {PixelFormat(32, 24, false, true, 63, 255, 255, 16, 8, 0), {-1, 1, 0, 3}},
      {PixelFormat(16, 16, false, true, 31, 63, 31, 11, 5, 0), {-1, -1, -1, -1}},
  };
  for (const Case& c : cases) {
    int pos[4];
    XrleCoder::filterPositions(c.pf, XrleCoder::cpixelOf(c.pf), pos);
    EXPECT_EQ(std::vector<int>(pos, pos + 4), std::vector<int>(c.expect, c.expect + 4));
  }
}

}  // namespace
}  // namespace rfb
