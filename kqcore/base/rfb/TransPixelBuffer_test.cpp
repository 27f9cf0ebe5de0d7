/*
 * Checks the pixel translators at two levels. The TransTables tests call the table builders and
 * row loops directly, while the TransPixelBuffer tests set formats, maps and sources on the buffer
 * and look at which translator it picked and what it returns. Expected values come from
 * reference(), which converts one pixel at a time through its colour, or from a plain loop that a
 * faster one has to match byte for byte. Random input uses fixed seeds, so a failure repeats on
 * the next run.
 */
#include "kqcore/base/rfb/TransPixelBuffer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rfb/transInitTempl.h"

namespace rfb {
namespace {

// Reads one pixel as a number. Three-byte pixels are put together low byte first; the other sizes
// are copied in the host's byte order, with memcpy because the address may be unaligned.
uint32_t load(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  if (bytes == 3) return p[0] | (p[1] << 8) | (p[2] << 16);
  std::memcpy(&v, p, size_t(bytes));
  return bytes == 1 ? v & 0xff : bytes == 2 ? v & 0xffff : v;
}

// The inverse of load, so a value stored and loaded at the same size comes back cut to that size.
void store(uint8_t* p, uint32_t v, int bytes) {
  if (bytes == 3) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
  } else if (bytes == 1) {
    *p = uint8_t(v);
  } else if (bytes == 2) {
    // Narrowed first, so that the two bytes copied are the low half of the value on any host.
    uint16_t s = uint16_t(v);
    std::memcpy(p, &s, 2);
  } else {
    std::memcpy(p, &v, 4);
  }
}

// The pixel a translation must give: colour of the input, pixel of that colour.
uint32_t reference(const PixelFormat& in, uint32_t p, const PixelFormat& out) {
  // Both maps are null, so this holds for true-colour formats only; tests with palettes work out
  // their pixels themselves.
  ColourEntry c;
  PixelFormat::rgbFromPixel(in, p, &c, nullptr);
  uint32_t v = PixelFormat::pixelFromRGB(out, c, nullptr);
  // Cut to the 24 bits that load can return for such a pixel.
  return out.bpp == 24 ? v & 0xffffff : v;
}

// Translates n pixels with one row.
std::vector<uint32_t> run(TranslateFn fn, const uint8_t* table, const PixelFormat& in,
                          const std::vector<uint32_t>& pixels, const PixelFormat& out) {
  // Strides are counted in pixels, so n serves as both strides and as the width of the single row.
  int ib = in.bpp / 8, ob = out.bpp / 8, n = int(pixels.size());
  std::vector<uint8_t> src(size_t(n) * ib), dst(size_t(n) * ob);
  for (int i = 0; i < n; i++) store(&src[size_t(i) * ib], pixels[i], ib);
  fn(table, in, src.data(), n, out, dst.data(), n, n, 1);
  std::vector<uint32_t> res;
  for (int i = 0; i < n; i++) res.push_back(load(&dst[size_t(i) * ob], ob));
  return res;
}

const PixelFormat kRgb888 = pixelFormatRgb888();
const PixelFormat kBgr888 = pixelFormatBgr888();
const PixelFormat kRgb565 = pixelFormatRgb565();
const PixelFormat kRgb555 = pixelFormatRgb555();
// The default-constructed format is the 8 bpp one, which is also the target format a new
// TransPixelBuffer starts with.
const PixelFormat kBgr233;
// The arguments are bpp, depth, big-endian, true colour, then the maxima and the shifts, each for
// red, green and blue.
const PixelFormat kRgb24(24, 24, false, true, 255, 255, 255, 16, 8, 0);
const PixelFormat kRgb565BE(16, 16, true, true, 31, 63, 31, 11, 5, 0);

// Lookup tables follow the colour and pixel rules for every input value;
// channel tables agree with them wherever no rounding step differs (input or
// output channels of 8 bits).
TEST(TransTables, TranslationsMatchTheColourRules) {
  struct Case {
    PixelFormat in, out;
  } cases[] = {
      {kRgb888, kRgb565}, {kRgb888, kBgr233},   {kRgb888, kRgb24},  {kRgb24, kRgb565BE},
      {kBgr888, kRgb888}, {kRgb565, kRgb888},   {kRgb555, kBgr888}, {kRgb565, kRgb24},
      {kBgr233, kRgb888}, {kRgb565, kRgb565BE}, {kBgr233, kRgb565},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    int ob = c.out.bpp / 8;
    std::vector<uint32_t> px;
    // Shifting a 32-bit value by 32 is undefined, so the full mask is written out for 32 bpp.
    uint32_t mask = c.in.bpp == 32 ? ~0u : (1u << c.in.bpp) - 1;
    if (c.in.bpp <= 16) {
      // Up to 16 bpp all values are tried; the mask is at most 65535, so v can pass it and end the
      // loop.
      for (uint32_t v = 0; v <= mask; v++) px.push_back(v);
    } else {
      for (int i = 0; i < 5000; i++) px.push_back(rng() & mask);
    }
    std::vector<uint32_t> want;
    // Bits above the depth are padding and must not affect the colour: bit 15 of a 555 pixel, the
    // top byte of an 8888 one. The loops still receive them in px, which tests that they are
    // ignored.
    for (uint32_t p : px) want.push_back(reference(c.in, p & ((1u << c.in.depth) - 1), c.out));
    // One pointer serves both builders, which take its address, and is freed once at the end of
    // the case.
    uint8_t* table = nullptr;
    if (c.in.bpp <= 16) {
      buildLookupTable[ob - 1](&table, c.in, nullptr, c.out, nullptr, nullptr);
      // The first index is 0 for 8 bpp input and 1 for 16 bpp.
      EXPECT_EQ(run(translateByLookup[c.in.bpp / 16][ob - 1], table, c.in, px, c.out), want)
          << "lookup " << int(c.in.bpp) << "->" << int(c.out.bpp);
    }
    // An 8 bpp input is left out because the channel loops start at 16 bpp; 565 to 565BE is left
    // out because neither side has 8-bit channels.
    bool channelsExact = c.in.bpp >= 16 && (c.in.redMax == 255 || c.out.redMax == 255);
    if (channelsExact) {
      buildChannelTables[ob - 1](&table, c.in, c.out, nullptr);
      int idx = c.in.bpp == 16 ? 0 : c.in.bpp == 24 ? 1 : 2;
      EXPECT_EQ(run(translateByChannels[idx][ob - 1], table, c.in, px, c.out), want)
          << "channels " << int(c.in.bpp) << "->" << int(c.out.bpp);
    }
    delete[] table;
  }
}

TEST(TransTables, LookupEdgeCases) {
  uint8_t* t = nullptr;
  // Depth 6 in 8 bits: values 64..255 repeat their low six bits.
  PixelFormat d6 = pixelFormatRgb222();
  buildLookupTable[3](&t, d6, nullptr, kRgb888, nullptr, nullptr);
  const uint32_t* e = reinterpret_cast<const uint32_t*>(t);
  // For example, entry 200 must equal entry 8, since 200 & 63 is 8.
  for (int i = 64; i < 256; i++) ASSERT_EQ(e[i], e[i & 63]) << i;

  // A short colour map: indices beyond it repeat the last colour seen.
  ManagedColourMap cm(3);
  // Only index 2 is set; 0 keeps its initial black, so the red at index 200 can only come from the
  // last entry.
  cm.setColour(2, ColourEntry{255, 0, 0});
  PixelFormat pal8 = pixelFormatPal8();
  buildLookupTable[3](&t, pal8, &cm, kRgb888, nullptr, nullptr);
  e = reinterpret_cast<const uint32_t*>(t);
  EXPECT_EQ(e[0], 0u);
  EXPECT_EQ(e[2], 0xff0000u);
  EXPECT_EQ(e[200], 0xff0000u);
  // No input map: black everywhere; no output map for a palette: 0.
  buildLookupTable[3](&t, pal8, nullptr, kRgb888, nullptr, nullptr);
  // The pointer is read again after each build, because the builder may have put another buffer in
  // t.
  e = reinterpret_cast<const uint32_t*>(t);
  EXPECT_EQ(e[77], 0u);
  buildLookupTable[0](&t, kBgr233, nullptr, pal8, nullptr, nullptr);
  // An 8-bit target has entries of one byte, so t is read without a cast here.
  for (int i = 0; i < 256; i++) ASSERT_EQ(t[i], 0);

  // The 24- and 32-bit builders are the same.
  uint8_t* t24 = nullptr;
  buildLookupTable[2](&t24, kRgb565, nullptr, kRgb888, nullptr, &kBgr233);
  buildLookupTable[3](&t, kRgb565, nullptr, kRgb888, nullptr, &kBgr233);
  // Targets of 24 bpp also use four-byte entries, hence 65536 * 4 bytes in both tables.
  EXPECT_EQ(std::memcmp(t, t24, 65536 * 4), 0);
  delete[] t24;
  delete[] t;
}

TEST(TransTables, ChannelTablesAndLimits) {
  uint8_t* t = nullptr;
  uint8_t* u = nullptr;
  // A limit of all 255 changes nothing.
  buildChannelTables[1](&t, kRgb888, kRgb565, nullptr);
  buildChannelTables[1](&u, kRgb888, kRgb565, &kRgb888);
  // Three runs of 256 entries at two bytes each: (765 + 3) * 2 = 1536 bytes.
  EXPECT_EQ(std::memcmp(t, u, (255 * 3 + 3) * 2), 0);
  // A limit whose red maximum is 0 forces red to 0.
  PixelFormat noRed(16, 11, false, true, 0, 63, 31, 11, 5, 0);
  buildChannelTables[1](&u, kRgb888, kRgb565, &noRed);
  const uint16_t* e = reinterpret_cast<const uint16_t*>(u);
  // The red run comes first and ends at entry 255, the largest red input.
  EXPECT_EQ(e[255], 0);
  // Green starts at 256, so this is full green, which the limit's maximum of 63 leaves whole.
  EXPECT_EQ(e[256 + 255], 63 << 5);
  // An input channel maximum of 0 gives a run of one entry, 0.
  PixelFormat noGreen(32, 16, false, true, 255, 0, 255, 16, 8, 0);
  buildChannelTables[3](&t, noGreen, kRgb888, nullptr);
  const uint32_t* w = reinterpret_cast<const uint32_t*>(t);
  EXPECT_EQ(w[256], 0u);
  // Red fills entries 0 to 255 and green only 256, so blue starts at 257 and its last entry is
  // 512.
  EXPECT_EQ(w[257 + 255], 255u);
  delete[] t;
  delete[] u;
}

// A cube index is a sum of one share per channel, so the ordinary channel loop can produce it. For
// 0x336699 the levels are 1, 2 and 3, giving 36 + 12 + 3 = 51.
TEST(TransTables, PaletteChannelTablesIndexTheCube) {
  ColorCubeOrth cube(6, 6, 6);
  uint8_t* t = nullptr;
  PixelFormat pal8 = pixelFormatPal8();
  buildPaletteChannelTables[0](&t, kRgb888, pal8, &cube, nullptr, nullptr);
  std::vector<uint32_t> px = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff, 0x000000, 0x336699};
  std::vector<uint32_t> want;
  for (uint32_t p : px) {
    ColourEntry c{p >> 16, (p >> 8) & 255, p & 255};
    want.push_back(cube.lookup(c));
  }
  EXPECT_EQ(run(translateByChannels[2][0], t, kRgb888, px, pal8), want);
  // A fixed number as well, since the other values come from the cube's own lookup: full red is 5
  // * 36.
  EXPECT_EQ(want[0], 180u);
  delete[] t;
}

// A source over caller memory.
// The loops of the common pairs against the table loop, byte for byte: every
// channel value, every instruction set this CPU runs, widths below, at and
// past the vector steps, odd strides whose padding must stay untouched, both
// target byte orders, and limits.
TEST(TransTables, ByteChannelLoopsMatchTheTableLoop) {
  // Derives the depth from the bits in the maxima: 31, 63, 31 gives 5 + 6 + 5 = 16. This works
  // because each maximum is a power of two less one.
  auto tc = [](int bpp, bool be, int rm, int gm, int bm, int rs, int gs, int bs) {
    int depth =
        std::popcount(unsigned(rm)) + std::popcount(unsigned(gm)) + std::popcount(unsigned(bm));
    return PixelFormat(bpp, depth, be, true, rm, gm, bm, rs, gs, bs);
  };
  const PixelFormat argb = pixelFormatArgb8888();
  const PixelFormat sources[] = {kRgb888, kBgr888, argb};
  struct Target {
    PixelFormat pf;
    // Tells whether a dedicated loop is expected for this target; for the others
    // byteChannelTranslator must return null.
    bool common;
  };
  std::vector<Target> targets;
  for (bool be : {false, true}) {
    targets.push_back({tc(32, be, 255, 255, 255, 16, 8, 0), true});
    targets.push_back({tc(32, be, 255, 255, 255, 0, 8, 16), true});
    targets.push_back({tc(16, be, 31, 63, 31, 11, 5, 0), true});
    targets.push_back({tc(16, be, 31, 63, 31, 0, 5, 11), true});
    targets.push_back({tc(16, be, 31, 31, 31, 10, 5, 0), true});
    targets.push_back({tc(16, be, 31, 31, 31, 0, 5, 10), true});
    targets.push_back({tc(16, be, 15, 15, 15, 8, 4, 0), false});
    targets.push_back({tc(32, be, 255, 255, 255, 24, 16, 8), false});
    targets.push_back({tc(32, be, 1023, 1023, 1023, 20, 10, 0), false});
  }
  targets.push_back({kBgr233, true});
  targets.push_back({tc(8, false, 7, 7, 3, 5, 2, 0), true});
  targets.push_back({tc(8, false, 3, 3, 3, 4, 2, 0), true});
  targets.push_back({tc(8, false, 1, 1, 1, 2, 1, 0), true});
  targets.push_back({tc(8, false, 3, 3, 3, 0, 2, 4), false});
  targets.push_back({kRgb24, false});

  // Both strides exceed the widest row of 259 pixels, which leaves 4 pixels of padding in the
  // source and 2 in the target.
  const int H = 3, inStride = 263, outStride = 261;
  using enum ByteChannelIsa;
  for (const PixelFormat& in : sources) {
    // Each byte runs through all 256 values along a row.
    std::vector<uint8_t> src(size_t(inStride) * H * 4);
    // Byte k of pixel j holds j * (2k + 1) + k modulo 256. The odd factors 1, 3, 5 and 7 reach
    // every value within 256 pixels, each in another order, so the channels do not move together.
    for (size_t i = 0; i < src.size(); i++) src[i] = uint8_t((i / 4) * (2 * (i % 4) + 1) + i % 4);
    for (const Target& t : targets) {
      for (const PixelFormat* limit :
           {static_cast<const PixelFormat*>(nullptr), &kRgb888, &kBgr233}) {
        char name[128] = "";
        t.pf.print(name);
        SCOPED_TRACE(std::string(name) +
                     (limit ? limit == &kRgb888 ? " limit rgb888" : " limit bgr233" : ""));
        // A limit with all maxima at 255 changes nothing and keeps the loop; the 233 limit needs
        // the tables, so no loop may be offered.
        const bool served = t.common && limit != &kBgr233;
        ASSERT_EQ(byteChannelTranslator(in, t.pf, limit) != nullptr, served);
        if (!served) continue;
        const int ob = t.pf.bpp / 8;
        uint8_t* table = nullptr;
        buildChannelTables[ob - 1](&table, in, t.pf, limit);
        for (ByteChannelIsa isa : {kPortable, kSse2, kAvx2}) {
          TranslateFn fn = byteChannelTranslator(in, t.pf, limit, isa);
          if (!fn) continue;  // not on this CPU
          // 259 covers all 256 byte values plus three pixels over, 33 is one past a multiple of
          // 32, and 7 is below 8.
          for (int w : {259, 33, 7}) {
            SCOPED_TRACE(testing::Message() << "instruction set " << int(isa) << " width " << w);
            // The filler fills both buffers, padding included, so comparing them whole also
            // catches a write beyond the row width.
            std::vector<uint8_t> want(size_t(outStride) * H * ob, 0xa5), got = want;
            // Index 2 selects the loop for 32 bpp sources, which all three of these are.
            translateByChannels[2][ob - 1](table, in, src.data(), inStride, t.pf, want.data(),
                                           outStride, w, H);
            fn(table, in, src.data(), inStride, t.pf, got.data(), outStride, w, H);
            ASSERT_EQ(got, want);
          }
        }
        delete[] table;
      }
    }
  }

  // A big-endian source whose channels are whole bytes takes the loop of its
  // little-endian twin.
  const int W = 259;
  // In big-endian order shifts 24, 16, 8 put red, green and blue in bytes 0, 1 and 2. Read as
  // little-endian, the same bytes have shifts 0, 8, 16, which is kBgr888.
  const PixelFormat beSource(32, 24, true, true, 255, 255, 255, 24, 16, 8);
  std::vector<uint8_t> mem(size_t(W) * H * 4);
  for (size_t i = 0; i < mem.size(); i++) mem[i] = uint8_t(i * 37 + 11);
  FullFramePixelBuffer pb(beSource, Rect(0, 0, W, H), nullptr, mem.data(), 0);
  TransPixelBuffer trans;
  trans.setPF(kRgb565BE);
  trans.setSource(&pb);
  // The source is set last, so the one choice made already sees the final target format.
  EXPECT_EQ(trans.translator(), byteChannelTranslator(kBgr888, kRgb565BE, nullptr));
  std::vector<uint8_t> got(size_t(W) * H * 2), want(got.size());
  trans.getImage(got.data(), pb.getRect());
  uint8_t* table = nullptr;
  buildChannelTables[1](&table, kBgr888, kRgb565BE, nullptr);
  // The table is built for the little-endian twin but reads the big-endian source's memory
  // unchanged.
  translateByChannels[2][1](table, kBgr888, mem.data(), W, kRgb565BE, want.data(), W, W, H);
  delete[] table;
  EXPECT_EQ(got, want);
}

// The shuffle loops of the byte reorderings give the plain loop's bytes,
// padding included, at every width and byte alignment; they read nothing
// past a row's pixels (the source ends with the last row) and write nothing
// outside them (the rest of the target keeps its filler).
TEST(TransTables, ByteReorderLoopsMatchThePlainLoop) {
  struct Kind {
    TranslateFn fn;
    int inBytes, outBytes;
  } kinds[] = {{reorder32to24, 4, 3}, {reorder24to32, 3, 4}, {swapOuterBytes32, 4, 4}};
  std::mt19937 rng(5);
  const int H = 3;
  using enum ByteChannelIsa;
  for (const Kind& k : kinds) {
    ASSERT_NE(byteReorderLoop(k.fn, kPortable), nullptr);
    // The byte shuffle instruction arrived with SSSE3, so plain SSE2 has no version of these
    // loops.
    EXPECT_EQ(byteReorderLoop(k.fn, kSse2), nullptr);
    for (ByteChannelIsa isa : {kSsse3, kAvx2, kBest}) {
      TranslateFn fn = byteReorderLoop(k.fn, isa);
      if (!fn) continue;  // not on this CPU
      // Widths from 1 to 40 cover rows too short for a vector step as well as the remainders after
      // one or more steps.
      for (int w = 1; w <= 40; w++) {
        for (int inOff : {0, 1, 3}) {
          for (int outOff : {0, 2}) {
            SCOPED_TRACE(testing::Message()
                         << k.inBytes << " to " << k.outBytes << " set " << int(isa) << " width "
                         << w << " offsets " << inOff << "," << outOff);
            // Strides differ from the width and from each other, so a loop that mixes them up, or
            // takes one for the width, gives other bytes.
            const int inStride = w + 1 + inOff, outStride = w + 2;
            // The last row has no padding. With width 5, offset 1 and four-byte pixels the stride
            // is 7, and the size is 1 + (2 * 7 + 5) * 4 = 77 bytes.
            std::vector<uint8_t> src(size_t(inOff) +
                                     size_t((H - 1) * inStride + w) * size_t(k.inBytes));
            for (uint8_t& b : src) b = uint8_t(rng());
            std::vector<uint8_t> want(size_t(outOff + H * outStride * k.outBytes), 0xa5);
            std::vector<uint8_t> got = want;
            // The table is null and the formats are the same for all three kinds, so only the
            // function tells which reordering is done.
            byteReorderLoop(k.fn, kPortable)(nullptr, kRgb888, src.data() + inOff, inStride,
                                             kBgr888, want.data() + outOff, outStride, w, H);
            fn(nullptr, kRgb888, src.data() + inOff, inStride, kBgr888, got.data() + outOff,
               outStride, w, H);
            ASSERT_EQ(got, want);
          }
        }
      }
    }
  }
  // A translator that is not one of the byte reorderings has no counterpart.
  EXPECT_EQ(byteReorderLoop(translateByLookup[0][0], kPortable), nullptr);
}

// Owns its pixel memory and a buffer over it. The memory must be declared before pb, since members
// are built in that order and pb is given mem.data(). Tests may change bytes in mem later and pb
// shows them, but mem must not be resized.
struct Source {
  std::vector<uint8_t> mem;
  FullFramePixelBuffer pb;
  Source(const PixelFormat& pf, int w, int h, const ColourMap* cm = nullptr)
      : mem(size_t(w) * h * (pf.bpp / 8)), pb(pf, Rect(0, 0, w, h), cm, mem.data(), 0) {
    // A fixed byte pattern in which neighbouring bytes differ, so that a shifted read shows up.
    for (size_t i = 0; i < mem.size(); i++) mem[i] = uint8_t(i * 7 + 3);
  }
};

TEST(TransPixelBuffer, EqualFormatsReadTheSource) {
  Source s(kRgb888, 4, 4);
  TransPixelBuffer t;
  t.setPF(kRgb888);
  t.setSource(&s.pb);
  EXPECT_EQ(t.translator(), nullptr);
  int stride = 0;
  // The same address shows that nothing was copied.
  EXPECT_EQ(t.getPixels(Rect(1, 1, 3, 3), &stride), s.pb.getPixels(Rect(1, 1, 3, 3), nullptr));
  EXPECT_EQ(t.getRect(), Rect(0, 0, 4, 4));

  // A limit below the target depth still translates through it.
  TransPixelBuffer lim;
  // Set before the source, because a limit counts only from the next choice on. Its depth of 8 is
  // below the target's 24, which rules out reading the source directly.
  lim.setLimitPF(kBgr233);
  lim.setLimitPF(pixelFormatPal8());  // not true colour: ignored
  lim.setPF(kRgb888);
  lim.setSource(&s.pb);
  ASSERT_NE(lim.translator(), nullptr);
  uint32_t out[16];
  lim.getImage(out, Rect(0, 0, 4, 4));
  ColourEntry c;
  // The expected colour is pushed through the limit format by hand: to a 233 pixel, back to a
  // colour, then to the target. Point (2, 1) is out[4 + 2] in rows of 4.
  PixelFormat::rgbFromPixel(kRgb888, s.pb.getPixel(Point(2, 1)), &c, nullptr);
  uint32_t q = PixelFormat::pixelFromRGB(kBgr233, c, nullptr);
  PixelFormat::rgbFromPixel(kBgr233, q, &c, nullptr);
  EXPECT_EQ(out[4 + 2], PixelFormat::pixelFromRGB(kRgb888, c, nullptr));
}

TEST(TransPixelBuffer, ByteReorderings) {
  struct Case {
    PixelFormat in, out;
    TranslateFn fn;
  } cases[] = {
      {kRgb888, PixelFormat(24, 24, false, true, 255, 255, 255, 0, 8, 16), reorder32to24},
      {kRgb888, kBgr888, swapOuterBytes32},
      {kRgb24, kBgr888, reorder24to32},
  };
  // Each pair differs only in byte positions, so the buffer must prefer the reordering to a
  // channel table.
  for (const Case& c : cases) {
    Source s(c.in, 5, 3);
    TransPixelBuffer t;
    t.setPF(c.out);
    t.setSource(&s.pb);
    EXPECT_EQ(t.translator(), c.fn);
    int stride = 0;
    const uint8_t* p = t.getPixels(Rect(1, 1, 5, 3), &stride);
    // The stride is the width of the requested rect, 4, and not the source's 5.
    ASSERT_EQ(stride, 4);
    int ob = c.out.bpp / 8;
    for (int y = 0; y < 2; y++)
      for (int x = 0; x < 4; x++) {
        // Padding bits are not colour: compare the channels only.
        uint32_t colourBits = (uint32_t(c.out.redMax) << c.out.redShift) |
                              (uint32_t(c.out.greenMax) << c.out.greenShift) |
                              (uint32_t(c.out.blueMax) << c.out.blueShift);
        uint32_t got = load(p + (y * stride + x) * ob, ob) & colourBits;
        // The rect starts at (1, 1), so output pixel (x, y) comes from one column and one row
        // further on in the source.
        ASSERT_EQ(got, reference(c.in, s.pb.getPixel(Point(x + 1, y + 1)), c.out));
      }
  }
}

// The scratch frame is kept across requests of other sizes; every request
// still gets exactly its own pixels at a stride of its width.
TEST(TransPixelBuffer, GetPixelsAcrossTileSizes) {
  Source s(kRgb888, 40, 30);
  TransPixelBuffer t;
  t.setPF(kRgb565);
  t.setSource(&s.pb);
  // The first request is the largest, so the later ones fit in its frame. One rect in the middle
  // has no width, and the request after it must still get a usable frame.
  for (const Rect& r : {Rect(0, 0, 40, 30), Rect(3, 4, 8, 7), Rect(1, 1, 40, 2), Rect(5, 5, 5, 9),
                        Rect(2, 0, 39, 30)}) {
    // Packs the size into one number: 5003 stands for 5 by 3.
    SCOPED_TRACE(r.width() * 1000 + r.height());
    // A value no stride can have, so a call that does not set it fails the check below.
    int stride = -1;
    const uint8_t* p = t.getPixels(r, &stride);
    if (r.isEmpty()) {
      EXPECT_EQ(p, nullptr);
      continue;
    }
    ASSERT_EQ(stride, r.width());
    std::vector<uint16_t> want(size_t(r.area()));
    // getImage writes straight to its target without the scratch frame, which makes it an
    // independent check of the frame's handling.
    t.getImage(want.data(), r);
    ASSERT_EQ(std::memcmp(p, want.data(), want.size() * 2), 0);
  }
}

TEST(TransPixelBuffer, PaletteTargetGetsACube) {
  Source s(kRgb888, 2, 1);
  uint32_t red = 0xff0000, teal = 0x0099cc;
  std::memcpy(s.mem.data(), &red, 4);
  std::memcpy(s.mem.data() + 4, &teal, 4);
  TransPixelBuffer t;
  t.setPF(pixelFormatPal8());
  t.setSource(&s.pb);
  ASSERT_NE(t.cube(), nullptr);
  EXPECT_EQ(t.getColourMap(), t.cube());
  // Depth 8 allows 256 colours, and 6 * 6 * 6 is the largest cube within that.
  EXPECT_EQ(t.cube()->size(), 216);
  ColourEntry c;
  std::vector<uint32_t> levels;
  for (uint32_t b = 0; b < 6; b++) {
    t.cube()->getColour(b, &c);
    levels.push_back(c.b);
  }
  EXPECT_EQ(levels, (std::vector<uint32_t>{0, 51, 102, 153, 204, 255}));
  uint8_t out[2];
  t.getImage(out, Rect(0, 0, 2, 1));
  EXPECT_EQ(out[0], 5 * 36);
  // Green 153 is level 3 and blue 204 is level 4, so the index is 3 * 6 + 4 = 22.
  EXPECT_EQ(out[1], (0 * 6 + 3) * 6 + 4);

  // Depth 1: an empty cube, every pixel index 0.
  PixelFormat pal1(8, 1, false, false, 0, 0, 0, 0, 0, 0);
  // Two palette entries are fewer than the three at which the cube gets its first cell.
  t.setPF(pal1);
  EXPECT_EQ(t.cube()->size(), 0);
  t.getImage(out, Rect(0, 0, 2, 1));
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);

  // A target map that is not orthogonal goes through the cube; also when
  // the cube is empty.
  ManagedColourMap cm(2);
  cm.setColour(1, ColourEntry{255, 0, 0});
  for (const PixelFormat& pf : {pixelFormatPal8(), pal1}) {
    t.setPF(pf);
    t.setColourMap(&cm);
    // The first index stands for 32 bpp input, the second for 8 bpp output.
    EXPECT_EQ(t.translator(), translateByChannelsToPalette[2][0]);
    t.getImage(out, Rect(0, 0, 2, 1));
    // With depth 8 red falls in cube cell 180, whose colour is the map's entry 1. The empty cube
    // has no cells, so everything becomes 0.
    EXPECT_EQ(out[0], pf.depth == 8 ? 1 : 0);
    EXPECT_EQ(out[1], 0);
    // The map is removed so that the next round, and the true-colour check after the loop, start
    // without one.
    t.setColourMap(nullptr);
  }
  // A true-colour target again drops the cube.
  t.setPF(kRgb565);
  EXPECT_EQ(t.cube(), nullptr);
}

TEST(TransPixelBuffer, ColourMappedSources) {
  ManagedColourMap cm(256);
  cm.setColour(9, ColourEntry{0, 255, 0});
  Source s(pixelFormatPal8(), 3, 1, &cm);
  // Only the middle pixel is set to the green entry; pb reads mem directly, so the change is
  // visible to it.
  s.mem[1] = 9;
  TransPixelBuffer t;
  t.setPF(pixelFormatPal8());
  t.setSource(&s.pb);
  EXPECT_EQ(t.translator(), nullptr) << "same width, no target map";
  // Neither a target map nor a cube exists, so the source's map is the one reported.
  EXPECT_EQ(t.getColourMap(), &cm);
  t.setPF(kRgb565);
  uint16_t out[3];
  t.getImage(out, Rect(0, 0, 3, 1));
  // Full green in 565: the channel maximum 63 at shift 5.
  EXPECT_EQ(out[1], 63 << 5);

  // A 32 bpp colour-mapped source has no lookup translator: refused.
  PixelFormat pal32(32, 8, false, false, 0, 0, 0, 0, 0, 0);
  Source wide(pal32, 2, 2, &cm);
  TransPixelBuffer w;
  w.setPF(kRgb565);
  EXPECT_THROW(w.setSource(&wide.pb), plat::Exception);
  // The rect is cleared along with the source when a choice is refused.
  EXPECT_TRUE(w.getRect().isEmpty());

  // Accepted untranslated first, then refused by a new target format or map:
  // the source goes as well, never read in its own format for the new one.
  for (int change = 0; change < 2; change++) {
    // Declared before v, so the map is still there when v is destroyed.
    ManagedColourMap target(16);
    TransPixelBuffer v;
    v.setPF(pal32);
    // Equal width and no target map are accepted before the source's depth in bits is checked,
    // which is why a 32 bpp palette gets through here.
    v.setSource(&wide.pb);
    ASSERT_EQ(v.translator(), nullptr);
    if (change == 0)
      EXPECT_THROW(v.setPF(kRgb565), plat::Exception);
    else
      EXPECT_THROW(v.setColourMap(&target), plat::Exception);
    EXPECT_TRUE(v.getRect().isEmpty()) << change;
    // Clearing the source again after it was dropped must do no harm.
    v.setSource(nullptr);
  }
}

TEST(TransPixelBuffer, SameSourceFormatKeepsTheTable) {
  Source a(kRgb565, 4, 4), b(kRgb565, 8, 2);
  TransPixelBuffer t;
  t.setPF(kRgb888);
  t.setSource(&a.pb);
  TranslateFn fn = t.translator();
  ASSERT_NE(fn, nullptr);
  uint32_t before[8];
  // Only the pointer and the rect change here; the translator and its table depend on the format,
  // which is the same.
  t.setSource(&b.pb);
  EXPECT_EQ(t.translator(), fn);
  EXPECT_EQ(t.getRect(), Rect(0, 0, 8, 2));
  t.getImage(before, Rect(0, 0, 8, 1));
  EXPECT_EQ(before[3], reference(kRgb565, b.pb.getPixel(Point(3, 0)), kRgb888));
}

// Big-endian sources whose channels are whole bytes use channel tables in
// their little-endian form.
TEST(TransPixelBuffer, BigEndianByteAlignedSource) {
  // Byte 0 is padding and red, green and blue follow, so in little-endian form the shifts are 8,
  // 16 and 24.
  PixelFormat be(32, 24, true, true, 255, 255, 255, 16, 8, 0);
  Source s(be, 4, 2);
  TransPixelBuffer t;
  t.setPF(kRgb565);
  t.setSource(&s.pb);
  uint16_t out[8];
  t.getImage(out, Rect(0, 0, 4, 2));
  for (int i = 0; i < 8; i++)
    ASSERT_EQ(out[i], reference(be, s.pb.getPixel(Point(i % 4, i / 4)), kRgb565));
}

// Every pair of a matrix of formats through the translating buffer: the
// translator chosen, and every output pixel against the colour rules.
TEST(TransPixelBuffer, FormatMatrix) {
  // The expected route of a pair: no translation, one of three byte reorderings, a lookup table,
  // channel tables to true colour, channel tables to a cube index, or channels through the cube to
  // a target map.
  enum Kind { kNone, kR32to24, kR24to32, kSwap, kLookup, kChannels, kCubeChannels, kToPalette };
  const PixelFormat kBgr24(24, 24, false, true, 255, 255, 255, 0, 8, 16);
  const PixelFormat kRgb888BE(32, 24, true, true, 255, 255, 255, 16, 8, 0);
  const PixelFormat kPal8 = pixelFormatPal8();
  ManagedColourMap srcMap(256), dstMap(16);
  std::mt19937 rng(11);
  // Initialisers in braces are evaluated left to right, so the seed gives the same red, green and
  // blue with every compiler.
  for (int i = 0; i < 256; i++)
    srcMap.setColour(uint32_t(i), ColourEntry{uint32_t(rng() & 255), uint32_t(rng() & 255),
                                              uint32_t(rng() & 255)});
  for (int i = 0; i < 16; i++)
    dstMap.setColour(uint32_t(i), ColourEntry{uint32_t(rng() & 255), uint32_t(rng() & 255),
                                              uint32_t(rng() & 255)});

  struct Fmt {
    const char* name;
    PixelFormat pf;
    const ColourMap* map;  // the source's map, or the target map
  };
  const Fmt sources[] = {
      {"rgb888", kRgb888, nullptr},     {"bgr888", kBgr888, nullptr},
      {"rgb565", kRgb565, nullptr},     {"rgb555", kRgb555, nullptr},
      {"pal8", kPal8, &srcMap},         {"rgb24", kRgb24, nullptr},
      {"bgr24", kBgr24, nullptr},       {"rgb888be", kRgb888BE, nullptr},
      {"rgb565be", kRgb565BE, nullptr},
  };
  const Fmt targets[] = {
      {"rgb888", kRgb888, nullptr},     {"bgr888", kBgr888, nullptr},
      {"rgb565", kRgb565, nullptr},     {"rgb555", kRgb555, nullptr},
      {"rgb24", kRgb24, nullptr},       {"bgr24", kBgr24, nullptr},
      {"rgb888be", kRgb888BE, nullptr}, {"rgb565be", kRgb565BE, nullptr},
      {"pal8+map", kPal8, &dstMap},     {"pal8 cube", kPal8, nullptr},
  };
  // The byte reorderings, pair by pair; everything else follows the kinds.
  struct Reorder {
    const char *in, *out;
    Kind kind;
  } reorders[] = {
      {"rgb888", "bgr24", kR32to24}, {"bgr888", "rgb24", kR32to24}, {"rgb24", "bgr888", kR24to32},
      {"bgr24", "rgb888", kR24to32}, {"rgb888", "bgr888", kSwap},   {"bgr888", "rgb888", kSwap},
  };

  for (const Fmt& in : sources) {
    // A small frame is enough, since whole value ranges are covered by the table tests; here the
    // pairing counts.
    const int W = 9, H = 4, ib = in.pf.bpp / 8;
    std::vector<uint8_t> mem(size_t(W) * H * ib);
    for (uint8_t& b : mem) b = uint8_t(rng());
    FullFramePixelBuffer src(in.pf, Rect(0, 0, W, H), in.map, mem.data(), 0);
    for (const Fmt& out : targets) {
      Kind want;
      bool palette = !out.pf.trueColour;
      if (!in.pf.trueColour) {
        // Indices can stay as they are only if the target is a palette without a map of its own.
        want = palette && !out.map ? kNone : kLookup;
      } else if (in.pf == out.pf) {
        want = kNone;
      } else if (in.pf.bpp <= 16) {
        // The buffer is built without channelTables16, so 16 bpp input uses a lookup table just
        // like 8 bpp.
        want = kLookup;
      } else if (palette) {
        // The target map is not orthogonal and so needs the cube as a step in between.
        want = out.map ? kToPalette : kCubeChannels;
      } else {
        want = kChannels;
        for (const Reorder& r : reorders)
          if (!strcmp(r.in, in.name) && !strcmp(r.out, out.name)) want = r.kind;
      }
      SCOPED_TRACE(std::string(in.name) + " -> " + out.name);
      TransPixelBuffer t;
      t.setPF(out.pf);
      t.setColourMap(out.map);
      // Format and map are only stored while there is no source, so a single choice is made here
      // with everything known.
      t.setSource(&src);
      // These are bytes per pixel less one. The channel loops start at 16 bpp, hence ii - 1: 0 for
      // 16, 1 for 24 and 2 for 32 bpp.
      const int ob = out.pf.bpp / 8, ii = in.pf.bpp / 8 - 1, oi = ob - 1;
      TranslateFn expected = nullptr;
      switch (want) {
        case kNone:
          break;
        case kR32to24:
          expected = reorder32to24;
          break;
        case kR24to32:
          expected = reorder24to32;
          break;
        case kSwap:
          expected = swapOuterBytes32;
          break;
        case kLookup:
          expected = translateByLookup[ii == 0 ? 0 : 1][oi];
          break;
        case kChannels:
          // A dedicated loop comes first and the table loop is the fallback, in the order the
          // buffer uses.
          expected = byteChannelTranslator(in.pf, out.pf, nullptr);
          if (!expected) expected = translateByChannels[ii - 1][oi];
          break;
        case kCubeChannels:
          expected = translateByChannels[ii - 1][oi];
          break;
        case kToPalette:
          expected = translateByChannelsToPalette[ii - 1][oi];
          break;
      }
      EXPECT_EQ(t.translator(), expected);

      // The output pixel each kind must give.
      const ColourMap* cube = t.cube();
      // Computes one expected pixel from the raw input value; without translation that is the
      // value itself.
      auto wantPixel = [&](uint32_t p) -> uint32_t {
        if (want == kNone) return p;
        ColourEntry c;
        PixelFormat::rgbFromPixel(in.pf, p, &c, in.map);
        if (want == kR32to24 || want == kR24to32 || want == kSwap || want == kChannels ||
            (want == kLookup && !palette)) {
          uint32_t v = PixelFormat::pixelFromRGB(out.pf, c, nullptr);
          return ob == 3 ? v & 0xffffff : v;
        }
        // Colours are rounded twice on this route, first to a cube cell and then to the map, so
        // looking up the original colour directly could give another index.
        if (want == kToPalette) {
          ColourEntry k;
          cube->getColour(cube->lookup(c), &k);
          return out.map->lookup(k);
        }
        // The target map takes precedence over the cube, as in getColourMap.
        return (out.map ? out.map : cube)->lookup(c);
      };
      // Padding bits of a reordered pixel carry no colour.
      uint32_t colourBits = ~0u;
      // A 24-bit result has no padding, and table results are compared in full, so only these two
      // kinds need the mask.
      if (want == kR24to32 || want == kSwap)
        colourBits = (uint32_t(out.pf.redMax) << out.pf.redShift) |
                     (uint32_t(out.pf.greenMax) << out.pf.greenShift) |
                     (uint32_t(out.pf.blueMax) << out.pf.blueShift);

      // A rect of 7 by 3 that starts off the origin and touches the right and bottom edges, so
      // errors in offset or stride show.
      const Rect part(2, 1, 9, 4);
      int stride = -1;
      const uint8_t* px = t.getPixels(part, &stride);
      ASSERT_NE(px, nullptr);
      // Rows one pixel wider than the rect, to test a stride given by the caller.
      std::vector<uint8_t> image(size_t(part.width() + 1) * part.height() * ob);
      t.getImage(image.data(), part, part.width() + 1);
      for (int y = part.tl.y; y < part.br.y; y++)
        for (int x = part.tl.x; x < part.br.x; x++) {
          uint32_t p = load(&mem[(size_t(y) * W + x) * ib], ib);
          uint32_t w = wantPixel(p);
          int dx = x - part.tl.x, dy = y - part.tl.y;
          // The returned stride is used instead of the width, because an untranslated read hands
          // out the source's memory with the source's stride.
          ASSERT_EQ(load(px + (size_t(dy) * stride + dx) * ob, ob) & colourBits, w & colourBits)
              << x << "," << y << " from " << std::hex << p;
          ASSERT_EQ(load(&image[(size_t(dy) * (part.width() + 1) + dx) * ob], ob) & colourBits,
                    w & colourBits)
              << "getImage " << x << "," << y;
        }
    }
  }
}

}  // namespace
}  // namespace rfb
