// Raw and Hextile through a decoder written from the RFB standard alone: it
// treats a pixel as bytesPerPixel opaque bytes and shares nothing with the
// encoders.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rfb/ManagedPixelBuffer.h"
#include "kqcore/libs/rfbenc/HextileEncoder.h"
#include "kqcore/libs/rfbenc/RawEncoder.h"
#include "kqcore/libs/rfbenc/RecordingCallback_test.h"
#include "kqcore/libs/rfbenc/ViewerFormat_test.h"
#include "tools/refviewer/DecoderTable.h"

namespace rfb {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- The decoder ----

struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  bool ok = true;
  const uint8_t* take(int n) {
    if (!ok || end - p < n) {
      ok = false;
      return nullptr;
    }
    const uint8_t* q = p;
    p += n;
    return q;
  }
};

// Pixels of a w x h rectangle, bpp bytes each, row after row.
struct Image {
  int w, h, bpp;
  Bytes px;
  Image(int w_, int h_, int bpp_) : w(w_), h(h_), bpp(bpp_), px(size_t(w_) * h_ * bpp_, 0) {}
  void fill(int x, int y, int fw, int fh, const uint8_t* pixel) {
    for (int j = y; j < y + fh; j++)
      for (int i = x; i < x + fw; i++) std::memcpy(&px[(size_t(j) * w + i) * bpp], pixel, bpp);
  }
};

// Returns an error text, empty on success; the data must be used up exactly.
std::string decodeRaw(Reader in, Image& img) {
  const uint8_t* d = in.take(img.w * img.h * img.bpp);
  if (!d) return "raw data short";
  std::memcpy(img.px.data(), d, img.px.size());
  return in.p == in.end ? "" : "bytes left after raw data";
}

std::string decodeHextile(Reader in, Image& img) {
  const int b = img.bpp;
  uint8_t bg[4], fg[4];
  bool haveBg = false, haveFg = false;
  for (int ty = 0; ty < img.h; ty += 16) {
    for (int tx = 0; tx < img.w; tx += 16) {
      int tw = std::min(16, img.w - tx), th = std::min(16, img.h - ty);
      const uint8_t* t = in.take(1);
      if (!t) return "tile header missing";
      uint8_t type = *t;
      if (type & ~31) return "unknown tile bits";
      if (type & 1) {
        for (int y = 0; y < th; y++) {
          const uint8_t* row = in.take(tw * b);
          if (!row) return "raw tile short";
          std::memcpy(&img.px[(size_t(ty + y) * img.w + tx) * b], row, size_t(tw) * b);
        }
        // What a raw tile leaves behind is not defined.
        haveBg = haveFg = false;
        continue;
      }
      if (type & 2) {
        const uint8_t* q = in.take(b);
        if (!q) return "background short";
        std::memcpy(bg, q, b);
        haveBg = true;
      }
      if (!haveBg) return "tile without a background";
      if ((type & 4) && (type & 16)) return "foreground with coloured subrectangles";
      if (type & 4) {
        const uint8_t* q = in.take(b);
        if (!q) return "foreground short";
        std::memcpy(fg, q, b);
        haveFg = true;
      }
      img.fill(tx, ty, tw, th, bg);
      if (!(type & 8)) continue;
      const uint8_t* c = in.take(1);
      if (!c) return "subrectangle count missing";
      for (int i = 0; i < *c; i++) {
        const uint8_t* colour = fg;
        if (type & 16) {
          colour = in.take(b);
          if (!colour) return "subrectangle colour short";
        } else if (!haveFg) {
          return "subrectangle without a foreground";
        }
        const uint8_t* g = in.take(2);
        if (!g) return "subrectangle geometry short";
        int x = g[0] >> 4, y = g[0] & 15, w = (g[1] >> 4) + 1, h = (g[1] & 15) + 1;
        if (x + w > tw || y + h > th) return "subrectangle outside its tile";
        img.fill(tx + x, ty + y, w, h, colour);
      }
      if (type & 16) haveFg = false;
    }
  }
  return in.p == in.end ? "" : "bytes left after the last tile";
}

// ---- Fixtures ----

struct Format {
  const char* name;
  PixelFormat pf;
};

const Format kFormats[] = {
    {"8", PixelFormat()},
    {"16le", PixelFormat(16, 16, false, true, 31, 63, 31, 11, 5, 0)},
    {"16be", PixelFormat(16, 16, true, true, 31, 63, 31, 11, 5, 0)},
    {"24", PixelFormat(24, 24, false, true, 255, 255, 255, 16, 8, 0)},
    {"32le", PixelFormat(32, 24, false, true, 255, 255, 255, 16, 8, 0)},
    {"32be", PixelFormat(32, 24, true, true, 255, 255, 255, 16, 8, 0)},
};

enum Scene { kNoise, kSolid, kTwoColour, kFewColours, kManyBlocks, kNineColours };
const char* const kSceneNames[] = {"noise",       "solid",       "two-colour",
                                   "few colours", "many blocks", "nine colours"};

// k distinct colours of the format.
std::vector<uint32_t> palette(const PixelFormat& pf, int k, std::mt19937& rng) {
  std::vector<uint32_t> out;
  while (int(out.size()) < k) {
    ColourEntry c{uint32_t(rng() & 255), uint32_t(rng() & 255), uint32_t(rng() & 255)};
    uint32_t p = PixelFormat::pixelFromRGB(pf, c, nullptr);
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

void paint(ManagedPixelBuffer& pb, Scene s, uint32_t seed) {
  std::mt19937 rng(seed);
  const Rect all = pb.getRect();
  if (s == kNoise) {
    for (int64_t i = 0; i < pb.sizeBytes(); i++) pb.data()[i] = uint8_t(rng());
    return;
  }
  int k = s == kSolid ? 1 : s == kTwoColour ? 2 : s == kFewColours ? 5 : s == kManyBlocks ? 4 : 12;
  std::vector<uint32_t> pal = palette(pb.getPF(), k, rng);
  pb.fillRect(all, pal[0]);
  if (s == kSolid) return;
  if (s == kTwoColour || s == kFewColours) {
    // Text-like strokes: short runs and single pixels.
    for (int i = 0; i < all.area() / 6; i++) {
      int x = int(rng() % all.width()), y = int(rng() % all.height());
      int len = 1 + int(rng() % 4);
      pb.fillRect(rng() & 1 ? Rect(x, y, x + len, y + 1) : Rect(x, y, x + 1, y + len),
                  pal[1 + rng() % (k - 1)]);
    }
  } else if (s == kManyBlocks) {
    // Subrectangle-heavy: many small overlapping blocks.
    for (int i = 0; i < all.area() / 20; i++) {
      int x = int(rng() % all.width()), y = int(rng() % all.height());
      pb.fillRect(Rect(x, y, x + 1 + int(rng() % 6), y + 1 + int(rng() % 6)), pal[rng() % k]);
    }
  } else {
    for (int y = 0; y < all.height(); y++)
      for (int x = 0; x < all.width(); x++)
        pb.setPixel(Point(x, y), pal[(x * 7 + y * 3 + rng() % 2) % k]);
  }
}

// The bytes the buffer holds for r.
Image expected(ManagedPixelBuffer& pb, const Rect& r) {
  Image img(r.width(), r.height(), pb.bytesPerPixel());
  for (int y = 0; y < r.height(); y++)
    std::memcpy(&img.px[size_t(y) * r.width() * img.bpp],
                pb.data() + (size_t(r.tl.y + y) * pb.getStride() + r.tl.x) * img.bpp,
                size_t(r.width()) * img.bpp);
  return img;
}

// The encoders under test, without the process-wide registry.
std::unique_ptr<Encoder> makeEncoder(int encoding, EncoderCallback* cb) {
  if (encoding == kEncodingHextile) return Encoder::factory<HextileEncoder>(cb, encoding);
  return Encoder::factory<RawEncoder>(cb, encoding);
}

// The reference viewer's decoder of the encoding must give the same pixels,
// compared as values of the format's colour bits (the viewer keeps no
// padding bits); its refusal or a mismatch is the error.
std::string viewerDecode(int encoding, ManagedPixelBuffer& pb, const Rect& r, const uint8_t* data,
                         int length) {
  const PixelFormat& pf = pb.getPF();
  const refviewer::PixelFormat vpf = viewerFormat(pf);
  const uint32_t colourBits = uint32_t(pf.redMax) << pf.redShift |
                              uint32_t(pf.greenMax) << pf.greenShift |
                              uint32_t(pf.blueMax) << pf.blueShift;
  refviewer::Framebuffer fb(r.width(), r.height());
  rdr::MemInStream in(data, length);
  try {
    refviewer::DecoderTable().find(encoding)->decode(refviewer::Rect{0, 0, r.width(), r.height()},
                                                     in, vpf, fb);
  } catch (std::exception& e) {
    return std::string("reference viewer: ") + e.what();
  }
  if (in.pos() != length) return "reference viewer left bytes";
  for (int y = 0; y < r.height(); y++)
    for (int x = 0; x < r.width(); x++) {
      // The bytes the buffer holds for the pixel, read as the wire does.
      const uint8_t* p =
          pb.data() + (size_t(r.tl.y + y) * pb.getStride() + r.tl.x + x) * pb.bytesPerPixel();
      if (vpf.fromArgb(fb.at(x, y)) != (vpf.pixelFromBytes(p) & colourBits))
        return "reference viewer's pixels differ";
    }
  return "";
}

// Encodes r and decodes it again, by this file's decoder and the reference
// viewer's; gives a decoder's error or a mismatch.
std::string roundTrip(int encoding, ManagedPixelBuffer& pb, const Rect& r, int* dataLength) {
  RecordingCallback cb;
  std::unique_ptr<Encoder> enc = makeEncoder(encoding, &cb);
  enc->writeRect(r, &pb, &pb);
  if (cb.records.size() != 1) return "not one rectangle";
  const RecordingCallback::Record& rec = cb.records[0];
  if (rec.r != r || rec.encoding != encoding) return "wrong rectangle header";
  Image img(r.width(), r.height(), pb.bytesPerPixel());
  Reader in{cb.dataOf(rec), cb.dataOf(rec) + cb.lengthOf(rec)};
  std::string err = encoding == kEncodingRaw ? decodeRaw(in, img) : decodeHextile(in, img);
  if (!err.empty()) return err;
  if (dataLength) *dataLength = cb.lengthOf(rec);
  if (img.px != expected(pb, r).px) return "decoded pixels differ";
  return viewerDecode(encoding, pb, r, cb.dataOf(rec), cb.lengthOf(rec));
}

class RoundTripTest : public ::testing::TestWithParam<int> {};

// Whole buffers of odd and exact sizes, and rectangles inside a larger buffer
// whose last tiles are cut at the right and bottom.
TEST_P(RoundTripTest, EveryFormatSceneAndShape) {
  const int encoding = GetParam();
  const Point sizes[] = {{1, 1}, {16, 16}, {17, 33}, {37, 21}, {64, 48}, {5, 70}};
  uint32_t seed = 1;
  for (const Format& f : kFormats) {
    for (int s = kNoise; s <= kNineColours; s++) {
      for (const Point& sz : sizes) {
        ManagedPixelBuffer pb(f.pf, Rect(0, 0, sz.x, sz.y));
        paint(pb, Scene(s), seed++);
        SCOPED_TRACE(std::string(f.name) + " " + kSceneNames[s] + " " + std::to_string(sz.x) + "x" +
                     std::to_string(sz.y));
        EXPECT_EQ(roundTrip(encoding, pb, pb.getRect(), nullptr), "");
      }
      ManagedPixelBuffer big(f.pf, Rect(0, 0, 50, 40));
      paint(big, Scene(s), seed++);
      for (const Rect& r : {Rect(3, 5, 50, 40), Rect(40, 30, 50, 40), Rect(49, 0, 50, 40)}) {
        SCOPED_TRACE(std::string(f.name) + " " + kSceneNames[s] + " inner rect");
        EXPECT_EQ(roundTrip(encoding, big, r, nullptr), "");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Encoders, RoundTripTest,
                         ::testing::Values(int(kEncodingRaw), int(kEncodingHextile)),
                         [](const auto& info) {
                           return std::string(info.param == kEncodingRaw ? "Raw" : "Hextile");
                         });

// Raw writes exactly the pixels, in rows, with nothing around them.
TEST(RawEncoderTest, DataIsThePixelBytes) {
  for (const Format& f : kFormats) {
    ManagedPixelBuffer pb(f.pf, Rect(0, 0, 9, 7));
    paint(pb, kNoise, 7);
    int len = 0;
    EXPECT_EQ(roundTrip(kEncodingRaw, pb, Rect(2, 1, 9, 7), &len), "") << f.name;
    EXPECT_EQ(len, 7 * 6 * f.pf.bpp / 8) << f.name;
  }
}

// A pixel size no coder handles, or a rectangle outside the frame, is an
// ordinary error for the connection, never an abort.
TEST(PixelEncodersTest, BadSourceThrows) {
  PixelFormat odd = pixelFormatRgb888();
  odd.bpp = 12;
  ManagedPixelBuffer good(pixelFormatRgb888(), Rect(0, 0, 8, 8));
  for (int encoding : {int(kEncodingRaw), int(kEncodingHextile)}) {
    RecordingCallback cb;
    std::unique_ptr<Encoder> enc = makeEncoder(encoding, &cb);
    EXPECT_THROW(enc->writeRectData(Rect(0, 0, 9, 8), &cb.out, &good, &good), plat::Exception);
    EXPECT_THROW(enc->writeRectData(Rect(-1, 0, 4, 4), &cb.out, &good, &good), plat::Exception);
    ManagedPixelBuffer bad(odd, Rect(0, 0, 8, 8));
    EXPECT_THROW(enc->writeRectData(Rect(0, 0, 8, 8), &cb.out, &bad, &bad), plat::Exception);
    EXPECT_EQ(cb.out.length(), 0);
  }
}

// ---- Hextile's own choices, byte for byte, at 8 bits per pixel ----

Bytes hextileOf(ManagedPixelBuffer& pb) {
  RecordingCallback cb;
  HextileEncoder enc(&cb, kEncodingHextile);
  enc.writeRect(pb.getRect(), &pb, &pb);
  Image img(pb.width(), pb.height(), pb.bytesPerPixel());
  const auto& rec = cb.records.at(0);
  EXPECT_EQ(decodeHextile(Reader{cb.dataOf(rec), cb.dataOf(rec) + cb.lengthOf(rec)}, img), "");
  EXPECT_EQ(img.px, expected(pb, pb.getRect()).px);
  return Bytes(cb.dataOf(rec), cb.dataOf(rec) + cb.lengthOf(rec));
}

// Tile i of a row of 16x16 tiles.
Rect tile(int i) {
  return Rect(16 * i, 0, 16 * i + 16, 16);
}

TEST(HextileEncoderTest, SolidTilesRepeatTheirBackground) {
  ManagedPixelBuffer pb(PixelFormat(), Rect(0, 0, 32, 16));
  pb.fillRect(pb.getRect(), 0x42);
  EXPECT_EQ(hextileOf(pb), (Bytes{2, 0x42, 0}));
}

TEST(HextileEncoderTest, NineColoursGoRawAndForgetTheBackground) {
  // Nine colours at sampled positions (every seventh pixel), then nine only
  // in unsampled ones while the sample holds two.
  for (bool sampled : {true, false}) {
    ManagedPixelBuffer pb(PixelFormat(), Rect(0, 0, 32, 16));
    pb.fillRect(pb.getRect(), 0x10);
    for (int i = 0; i < 8; i++) {
      int pos = sampled ? 7 * (i + 1) : 7 * i + 1;
      pb.setPixel(Point(pos % 16, pos / 16), uint32_t(0x20 + i));
    }
    Bytes out = hextileOf(pb);
    ASSERT_EQ(out.size(), 1u + 256 + 2) << sampled;
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(Bytes(out.begin() + 257, out.end()), (Bytes{2, 0x10})) << sampled;
  }
}

TEST(HextileEncoderTest, ForegroundIsResentOnlyWhenItChangedOrWasLost) {
  ManagedPixelBuffer pb(PixelFormat(), Rect(0, 0, 80, 16));
  pb.fillRect(pb.getRect(), 0x01);
  pb.fillRect(Rect(2, 3, 5, 4), 0x07);              // two colours
  pb.fillRect(Rect(16 + 9, 9, 16 + 10, 12), 0x07);  // same foreground
  pb.fillRect(Rect(32, 0, 33, 1), 0x03);            // three colours: coloured
  pb.fillRect(Rect(34, 0, 35, 1), 0x05);
  pb.fillRect(Rect(48, 15, 49, 16), 0x07);  // foreground again after it
  pb.fillRect(Rect(64, 0, 65, 1), 0x08);    // a new foreground
  Bytes out = hextileOf(pb);
  const Bytes expect = {
      2 | 4 | 8, 0x01,  0x07, 1,    0x23, 0x20,  // bg, fg, one 3x1 at (2, 3)
      8,         1,     0x99, 0x02,              // one 1x3 at (9, 9)
      8 | 16,    2,     0x03, 0x00, 0x00, 0x05, 0x20,
      0x00,      4 | 8, 0x07, 1,    0x0f, 0x00,  // foreground resent
      4 | 8,     0x08,  1,    0x00, 0x00,        // and sent when it changed
  };
  EXPECT_EQ(out, expect);
}

// A byte of the encoding, or a pixel: its value in the format's bytes.
struct Item {
  uint32_t value;
  bool pixel = false;
};
Item px(uint32_t value) {
  return {value, true};
}

// The background is the commoner colour (the first seen on a tie) and the
// foreground the other, at every pixel size, and a colour that only pixels
// off the every-seventh sample hold still counts.
TEST(HextileEncoderTest, OneAndTwoColourTilesAtEveryPixelSize) {
  constexpr uint32_t A = 0x11, B = 0x22, C = 0x33;
  struct Case {
    const char* name;
    std::vector<std::pair<Rect, uint32_t>> fills;  // over a tile of A
    std::vector<Item> expect;
  };
  const Case cases[] = {
      {"solid", {}, {{2}, px(A)}},
      {"the other colour commoner",
       {{Rect(0, 1, 16, 16), B}},
       {{2 | 4 | 8}, px(B), px(A), {1}, {0x00}, {0xf0}}},
      {"a tie", {{Rect(0, 8, 16, 16), B}}, {{2 | 4 | 8}, px(A), px(B), {1}, {0x08}, {0xf7}}},
      {"a second colour off the sample",
       {{Rect(1, 0, 2, 1), B}},
       {{2 | 4 | 8}, px(A), px(B), {1}, {0x10}, {0x00}}},
      {"a third colour off the sample",
       {{Rect(7, 0, 8, 1), B}, {Rect(1, 0, 2, 1), C}},
       {{2 | 8 | 16}, px(A), {2}, px(C), {0x10}, {0x00}, px(B), {0x70}, {0x00}}},
  };
  for (const Format& f : kFormats) {
    // Little-endian formats only, so that a pixel's bytes are its value's.
    if (f.pf.bigEndian) continue;
    for (const Case& c : cases) {
      ManagedPixelBuffer pb(f.pf, Rect(0, 0, 16, 16));
      pb.fillRect(pb.getRect(), A);
      for (const auto& [r, colour] : c.fills) pb.fillRect(r, colour);
      Bytes expect;
      for (const Item& e : c.expect)
        for (int i = 0; i < (e.pixel ? f.pf.bpp / 8 : 1); i++)
          expect.push_back(uint8_t(e.value >> (8 * i)));
      EXPECT_EQ(hextileOf(pb), expect) << f.name << ": " << c.name;
    }
  }
}

TEST(HextileEncoderTest, TallCandidateWinsForAT) {
  ManagedPixelBuffer pb(PixelFormat(), Rect(0, 0, 16, 16));
  pb.fillRect(tile(0), 0x00);
  pb.fillRect(Rect(0, 0, 4, 1), 0x09);
  pb.fillRect(Rect(0, 1, 1, 16), 0x09);
  // (0, 0) 1 wide and 16 high, then (1, 0) 3 wide and 1 high.
  EXPECT_EQ(hextileOf(pb), (Bytes{2 | 4 | 8, 0x00, 0x09, 2, 0x00, 0x0f, 0x10, 0x20}));
}

TEST(HextileEncoderTest, CheckerboardIsCheaperRaw) {
  ManagedPixelBuffer pb(PixelFormat(), Rect(0, 0, 16, 16));
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) pb.setPixel(Point(x, y), (x + y) & 1 ? 0x11 : 0x22);
  Bytes out = hextileOf(pb);
  ASSERT_EQ(out.size(), 257u);
  EXPECT_EQ(out[0], 1);
}

}  // namespace
}  // namespace rfb
