// TRLE, ZRLE and ZRLE2 decoding of hand-made data: each subencoding draws
// what the standard says, and bad data is a protocol error, never a crash.
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <memory>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "tools/refviewer/TrleDecoder.h"
#include "tools/refviewer/ViewerError.h"
#include "tools/refviewer/Zrle2Decoder.h"
#include "tools/refviewer/ZrleDecoder.h"

namespace refviewer {
namespace {

using Bytes = std::vector<uint8_t>;

// rgb888 little-endian: CPIXELs are the three low bytes, blue first.
PixelFormat rgb888() {
  PixelFormat pf;
  EXPECT_TRUE(PixelFormat::fromName("rgb888", &pf));
  return pf;
}

// Z_SYNC_FLUSH brings out all the input on a byte boundary without ending the stream, so a decoder
// sees a zlib stream that could still go on. The 64 spare bytes leave room for the header and
// flush marker on these tiny inputs.
Bytes deflated(const Bytes& plain) {
  z_stream zs{};
  EXPECT_EQ(deflateInit(&zs, 6), Z_OK);
  Bytes out(plain.size() + 64);
  zs.next_in = const_cast<Bytef*>(plain.data());
  zs.avail_in = unsigned(plain.size());
  zs.next_out = out.data();
  zs.avail_out = unsigned(out.size());
  EXPECT_EQ(deflate(&zs, Z_SYNC_FLUSH), Z_OK);
  // avail_out is what deflate left unused, so this trims the buffer to the bytes produced.
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

// Prefixes a four-byte big-endian length: five bytes of data start with 0, 0, 0, 5.
Bytes withLength(const Bytes& data) {
  Bytes out{uint8_t(data.size() >> 24), uint8_t(data.size() >> 16), uint8_t(data.size() >> 8),
            uint8_t(data.size())};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Besides drawing, a decoder must consume exactly its data, as one byte too many or too few would
// put a real stream out of step.
void decode(Decoder& d, const Rect& r, const Bytes& data, Framebuffer& fb) {
  rdr::MemInStream in(data.data(), int(data.size()));
  d.decode(r, in, rgb888(), fb);
  EXPECT_EQ(in.nUnread(), 0);
}

// The ARGB results that the CPIXELs below must give: bytes 0x30, 0x20, 0x10 are blue, green, red,
// hence 0xFF102030.
constexpr uint32_t kA = 0xFF102030, kB = 0xFF405060;
const Bytes kPixA = {0x30, 0x20, 0x10}, kPixB = {0x60, 0x50, 0x40};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A 4x2 rectangle, pixels A A A B / B B B B in every subencoding.
TEST(TileDecoders, SubencodingsDrawTheirPixels) {
  struct Case {
    const char* name;
    Bytes tile;
  };
  // The packed rows use one bit per pixel, top bit first: 0x10 starts 0001, so A A A B, and 0xF0
  // is B B B B. A run's length byte is one less than its length, so 2 gives three A and 4 gives
  // five B, the latter crossing into the second row. In the palette runs 0x80 and 0x81 are indexes
  // 0 and 1 with the run bit set.
  const Case cases[] = {
      {"raw", cat({{0}, kPixA, kPixA, kPixA, kPixB, kPixB, kPixB, kPixB, kPixB})},
      {"packed", cat({{2}, kPixA, kPixB, {0x10, 0xF0}})},
      {"plain runs", cat({{128}, kPixA, {2}, kPixB, {4}})},
      {"palette runs", cat({{130}, kPixA, kPixB, {0x80, 2, 0x81, 4}})},
  };
  for (const Case& c : cases) {
    // The 4x2 rectangle fits in a single tile for both decoders, so the same tile bytes serve for
    // both; ZRLE just gets them compressed behind a length.
    for (int kind = 0; kind < 2; kind++) {
      Framebuffer fb(4, 2);
      std::unique_ptr<Decoder> d;
      Bytes data = c.tile;
      if (kind == 0) {
        d = std::make_unique<TrleDecoder>();
      } else {
        d = std::make_unique<ZrleDecoder>(true);
        data = withLength(deflated(c.tile));
      }
      decode(*d, Rect{0, 0, 4, 2}, data, fb);
      const uint32_t expect[8] = {kA, kA, kA, kB, kB, kB, kB, kB};
      for (int i = 0; i < 8; i++) EXPECT_EQ(fb.at(i % 4, i / 4), expect[i]) << c.name << " " << i;
    }
  }
}

// TRLE's 127 reuses the last palette sent, also a solid tile's colour.
TEST(TileDecoders, TrleReusesThePreviousPalette) {
  // 32 pixels make two TRLE tiles of 16. The second is the lone byte 127, since a palette of one
  // colour needs no index data.
  Framebuffer fb(32, 1);
  TrleDecoder d;
  Bytes data = cat({{1}, kPixB, {127}});
  decode(d, Rect{0, 0, 32, 1}, data, fb);
  EXPECT_EQ(fb.at(0, 0), kB);
  EXPECT_EQ(fb.at(31, 0), kB);
}

TEST(TileDecoders, BadDataIsAProtocolError) {
  struct Case {
    const char* name;
    int kind;  // 0 TRLE, 1 ZRLE, 2 ZRLE2 (tile data uncompressed here)
    Bytes tile;
  };
  // The run byte 200 means 201 pixels in a tile of 16, and index 5 goes with a palette of two. The
  // raw tile with two bytes lacks the third of its one CPIXEL. Filter 4 lies outside the known
  // bits, while filter 1 is known but belongs to raw tiles.
  const Case cases[] = {
      {"unused subencoding", 0, {17}},
      {"palette never sent", 0, {127}},
      {"index beyond palette", 0, cat({{130}, kPixA, kPixB, {5}})},
      {"run past the tile", 0, cat({{128}, kPixA, {200}})},
      {"reuse in ZRLE", 1, cat({{1}, kPixA, {127}})},
      {"data after the tiles", 1, cat({{1}, kPixA, {0}})},
      {"data end inside a tile", 1, {0, 1, 2}},
      {"unknown filter bits", 2, cat({{0, 4}, kPixA})},
      {"filter on a palette tile", 2, cat({{1, 1}, kPixA})},
  };
  for (const Case& c : cases) {
    Framebuffer fb(16, 1);
    std::unique_ptr<Decoder> d;
    Bytes data = c.tile;
    if (c.kind == 0) {
      d = std::make_unique<TrleDecoder>();
    } else if (c.kind == 1) {
      d = std::make_unique<ZrleDecoder>(true);
      data = withLength(deflated(c.tile));
    } else {
      d = std::make_unique<Zrle2Decoder>(true);
      Bytes z(ZSTD_compressBound(c.tile.size()));
      // The bound is a worst case, so the buffer shrinks to the real compressed size before its
      // length is written in front.
      z.resize(ZSTD_compress(z.data(), z.size(), c.tile.data(), c.tile.size(), 1));
      data = withLength(z);
    }
    rdr::MemInStream in(data.data(), int(data.size()));
    // The compressed kinds use a 1x1 rectangle, so one solid tile completes it and whatever
    // follows counts as data after the tiles.
    EXPECT_THROW(d->decode(Rect{0, 0, c.kind == 0 ? 16 : 1, 1}, in, rgb888(), fb), ViewerError)
        << c.name;
  }
  // Not zlib data at all, and a length beyond any rectangle.
  for (const Bytes& data : {withLength({1, 2, 3, 4, 5}), Bytes{0x7F, 0, 0, 0}}) {
    // The first input has a correct length and fails on its content; the second announces
    // 0x7F000000 bytes, about two thousand million, for sixteen pixels.
    ZrleDecoder d(true);
    Framebuffer fb(4, 4);
    rdr::MemInStream in(data.data(), int(data.size()));
    EXPECT_THROW(d.decode(Rect{0, 0, 4, 4}, in, rgb888(), fb), ViewerError);
  }
}

}  // namespace
}  // namespace refviewer
