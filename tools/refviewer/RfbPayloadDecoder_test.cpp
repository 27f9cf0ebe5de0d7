#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/RfbPayloadDecoder.h"
#include "tools/refviewer/RfbPayload_test.h"
#include "tools/refviewer/RfbVarint.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {
namespace {

using namespace payload;

TEST(RfbVarint, Values) {
  struct Case {
    std::vector<uint8_t> bytes;
    int bits;
    bool isSigned;
    int64_t value;
  } cases[] = {
      {{0x40}, 16, false, 64},
      {{0x40}, 16, true, -64},
      {{0x3F}, 16, true, 63},
      {{0xC0, 0x00}, 16, true, 64},
      {{0xFF, 0x7F}, 16, true, -1},
      {{0x87, 0x00}, 16, false, 7},
      {{0xFF, 0xFF, 0x03}, 16, false, 65535},
      {{0x80, 0x80, 0x7E}, 16, true, -32768},
      {{0xFF, 0xFF, 0x01}, 16, true, 32767},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 32, false, 0xFFFFFFFFu},
      {{0x80, 0x80, 0x80, 0x80, 0x78}, 32, true, INT32_MIN},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x07}, 32, true, INT32_MAX},
  };
  for (const Case& c : cases) {
    const uint8_t* p = c.bytes.data();
    const uint8_t* end = p + c.bytes.size();
    int64_t v = c.isSigned ? int64_t(readVarSigned(p, end, c.bits))
                           : int64_t(readVarUnsigned(p, end, c.bits));
    EXPECT_EQ(v, c.value) << c.value;
    EXPECT_EQ(p, end) << c.value;
  }
}

TEST(RfbVarint, Faults) {
  struct Case {
    std::vector<uint8_t> bytes;
    int bits;
    bool isSigned;
    const char* message;
  } cases[] = {
      {{0x80, 0x80, 0x80}, 16, true, "too many varint bytes"},
      {{0x80, 0x80, 0x04}, 16, false, "excess varint precision"},
      {{0xFF, 0xFF, 0x03}, 16, true, "excess varint precision"},
      {{0x80, 0x80, 0x7C}, 16, true, "excess varint precision"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, 32, false, "excess varint precision"},
      {{0x80, 0x80, 0x80, 0x80, 0x80}, 32, false, "too many varint bytes"},
      {{0x80}, 16, false, "varint ends early"},
      {{}, 32, true, "varint ends early"},
  };
  for (const Case& c : cases) {
    const uint8_t* p = c.bytes.data();
    const uint8_t* end = p + c.bytes.size();
    try {
      if (c.isSigned)
        readVarSigned(p, end, c.bits);
      else
        readVarUnsigned(p, end, c.bits);
      ADD_FAILURE() << c.message;
    } catch (const ViewerError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(RfbPayloadDecoder, RecordsAreRelativeToThePreviousInTheirPayload) {
  Framebuffer fb;
  RfbPayloadDecoder d(fb);
  // Two 2x2 tiles side by side: the second is x + 2 with the same size.
  d.decode(payloadStart(77, true) +
           fragment(record(encoding::kRaw, 0, 0, 2, 2,
                           rawPixels({0x110000, 0x120000, 0x130000, 0x140000}))) +
           fragment(record(encoding::kRaw, 2, 0, 0, 0,
                           rawPixels({0x000011, 0x000012, 0x000013, 0x000014}))));
  EXPECT_TRUE(d.haveFormat());
  EXPECT_EQ(d.formatNumber(), 77);
  ASSERT_EQ(fb.width(), 4);
  ASSERT_EQ(fb.height(), 2);
  EXPECT_EQ(fb.at(0, 0), 0xFF110000u);
  EXPECT_EQ(fb.at(1, 1), 0xFF140000u);
  EXPECT_EQ(fb.at(2, 0), 0xFF000011u);
  EXPECT_EQ(fb.at(3, 1), 0xFF000014u);
  // The next payload starts from zero again: x 3, y 1, 1x1.
  d.decode(payloadStart(77, false) +
           fragment(record(encoding::kRaw, 3, 1, 1, 1, rawPixels({0x00FF00}))));
  EXPECT_EQ(fb.at(3, 1), 0xFF00FF00u);
  EXPECT_EQ(d.recordsDrawn(), 3);
}

// A record split over three payloads: its differences are those of the
// payload it started in; the record after it counts from zero.
TEST(RfbPayloadDecoder, SplitRecords) {
  Framebuffer fb;
  RfbPayloadDecoder d(fb);
  std::string big = record(encoding::kRaw, 0, 1, 3, 0,
                           rawPixels({0x000001, 0x000002, 0x000003, 0x000004}));  // row 1
  d.decode(payloadStart(5, true) +
           fragment(record(encoding::kRaw, 0, 0, 1, 1, rawPixels({0x0A0000}))) +
           fragment(big.substr(0, 6), 2));
  EXPECT_EQ(d.recordsDrawn(), 1);
  d.decode(payloadStart(5, false) + fragment(big.substr(6, 5), 0));
  d.decode(payloadStart(5, false) + fragment(big.substr(11), 1) +
           fragment(record(encoding::kRaw, 1, 0, 1, 1, rawPixels({0x0B0000}))));
  EXPECT_EQ(d.recordsDrawn(), 3);
  EXPECT_EQ(fb.at(0, 0), 0xFF0A0000u);
  EXPECT_EQ(fb.at(1, 0), 0xFF0B0000u);
  for (int x = 0; x < 4; x++) EXPECT_EQ(fb.at(x, 1), 0xFF000000u | uint32_t(x + 1)) << x;
}

TEST(RfbPayloadDecoder, CopyRectOffsetsAndTheColourMap) {
  Framebuffer fb;
  RfbPayloadDecoder d(fb);
  d.decode(payloadStart(1, true) +
           fragment(record(encoding::kRaw, 0, 0, 1, 2, rawPixels({0x010101, 0x020202}))));
  // Two copies of column 0: to column 1 (offset 1, 0) and to column 3
  // (offset 3, 0, written as 2 more than the one before).
  d.decode(payloadStart(1, false) +
           fragment(record(encoding::kCopyRect, 1, 0, 1, 2, PayloadBytes().varS(1).varS(0).str())) +
           fragment(record(encoding::kCopyRect, 2, 0, 0, 0, PayloadBytes().varS(2).varS(0).str())));
  EXPECT_EQ(fb.at(1, 1), 0xFF020202u);
  EXPECT_EQ(fb.at(3, 0), 0xFF010101u);
  EXPECT_EQ(fb.at(2, 0), 0xFF000000u);

  // A palette frame: the colour map, then a tile of indexes over the same
  // rectangle (differences 0 from the colour map's record).
  d.decode(payloadStart(2, true, 2, 1, kPalette8) +
           fragment(record(
               RfbPayloadDecoder::kColourMapEncoding, 0, 0, 2, 1,
               PayloadBytes().u16(3).raw(std::string("\xFF\x00\x00\x00\x80\xFF", 6)).str())) +
           fragment(record(encoding::kRaw, 0, 0, 0, 0, "\x04\x03")));
  EXPECT_FALSE(d.pixelFormat().trueColour);
  EXPECT_EQ(fb.at(0, 0), 0xFF0080FFu);
  EXPECT_EQ(fb.at(1, 0), 0xFFFF0000u);
}

// The server's encoder starts afresh for each payload: a ZRLE tile in a
// new payload opens a new zlib stream, two tiles in one payload share it.
// As in a 4.1 rectangle message, the tile's zlib data has no length prefix.
TEST(RfbPayloadDecoder, DecodersStartAfreshInEachPayload) {
  z_stream z{};
  auto zrleTile = [&z](uint32_t rgb) {
    std::string in =
        std::string("\x01", 1) + char(rgb & 0xFF) + char(rgb >> 8 & 0xFF) + char(rgb >> 16 & 0xFF);
    std::string out(64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
    out.resize(out.size() - z.avail_out);
    // No length before the zlib data: the record's length bounds it.
    return out;
  };
  Framebuffer fb;
  RfbPayloadDecoder d(fb);
  // The tiles are made in order: one stream for the first payload's two,
  // a new one for the next payload's.
  ASSERT_EQ(deflateInit(&z, Z_DEFAULT_COMPRESSION), Z_OK);
  std::string first = zrleTile(0x112233);
  std::string second = zrleTile(0x445566);
  deflateEnd(&z);
  ASSERT_EQ(deflateInit(&z, Z_DEFAULT_COMPRESSION), Z_OK);
  std::string third = zrleTile(0x778899);
  deflateEnd(&z);
  d.decode(payloadStart(9, true) + fragment(record(encoding::kZRLE, 0, 0, 2, 2, first)) +
           fragment(record(encoding::kZRLE, 2, 0, 0, 0, second)));
  d.decode(payloadStart(9, false) + fragment(record(encoding::kZRLE, 1, 0, 2, 2, third)));
  EXPECT_EQ(fb.at(0, 0), 0xFF112233u);
  EXPECT_EQ(fb.at(3, 1), 0xFF445566u);
  EXPECT_EQ(fb.at(1, 1), 0xFF778899u);
  EXPECT_EQ(fb.at(2, 0), 0xFF778899u);
}

// After a loss, what cannot be placed is skipped and the rest is drawn.
TEST(RfbPayloadDecoder, LostPayloads) {
  Framebuffer fb;
  RfbPayloadDecoder d(fb);
  std::string big = record(encoding::kRaw, 0, 1, 2, 1, rawPixels({1, 2}));
  d.decode(payloadStart(4, true) + fragment(big.substr(0, 4), 2));
  // The middle fragment was lost: the end of the record is skipped, the
  // record after it drawn.
  d.decode(payloadStart(4, false) + fragment(big.substr(8), 1) +
               fragment(record(encoding::kRaw, 0, 0, 1, 1, rawPixels({0x0C0000}))),
           false);
  EXPECT_EQ(fb.at(0, 0), 0xFF0C0000u);
  EXPECT_EQ(fb.at(0, 1), 0xFF000000u);
  EXPECT_EQ(d.recordsDrawn(), 1);
  // A frame header with a new format number was lost: its payloads are
  // skipped until the next header.
  d.decode(payloadStart(5, false) + fragment(record(encoding::kRaw, 0, 0, 1, 1, rawPixels({1}))),
           false);
  EXPECT_FALSE(d.haveFormat());
  d.decode(payloadStart(5, false) + fragment(record(encoding::kRaw, 0, 0, 1, 1, rawPixels({1}))));
  EXPECT_EQ(d.recordsDrawn(), 1);
  d.decode(
      payloadStart(6, true) + fragment(record(encoding::kRaw, 0, 0, 1, 1, rawPixels({0x0D0000}))),
      false);
  EXPECT_EQ(fb.at(0, 0), 0xFF0D0000u);
}

// A frame header whose sides are each within bounds but whose area is not
// is refused before anything is allocated, and the picture stays as it was.
TEST(RfbPayloadDecoder, FramesTooLargeToHold) {
  struct Case {
    int width, height;
  } cases[] = {{32767, 32767}, {8193, 8192}, {32767, 2049}};
  for (const Case& c : cases) {
    Framebuffer fb;
    RfbPayloadDecoder d(fb);
    d.decode(payloadStart(1, true));
    try {
      d.decode(payloadStart(2, true, c.width, c.height));
      ADD_FAILURE() << c.width << "x" << c.height;
    } catch (const ViewerError& e) {
      EXPECT_EQ(e.kind(), ViewerError::Kind::Unsupported) << c.width << "x" << c.height;
    }
    EXPECT_EQ(fb.width(), 4);
    EXPECT_EQ(fb.height(), 2);
    EXPECT_EQ(d.formatNumber(), 1);
  }
}

TEST(RfbPayloadDecoder, PayloadsTheServerNeverWrites) {
  std::string tile = record(encoding::kRaw, 0, 0, 1, 1, rawPixels({1}));
  struct Case {
    const char* what;
    std::string payload;
  } cases[] = {
      {"one byte", "\x80"},
      {"frame header cut", payloadStart(1, true).substr(0, 20)},
      {"frame too large", payloadStart(1, true, 40000, 2)},
      {"pixel format the viewer cannot show",
       payloadStart(
           1, true, 4, 2,
           std::string("\x20\x18\x00\x01\x00\xFE\x00\xFF\x00\xFF\x10\x08\x00\x00\x00\x00", 16))},
      {"colour map with shifts beyond its pixel",
       payloadStart(
           1, true, 4, 2,
           std::string("\x08\x08\x00\x00\x00\x07\x00\x07\x00\x03\xEF\x00\x00\x00\x00\x00", 16))},
      {"fragment past the payload", payloadStart(1, true) + fragment(tile).substr(0, 8)},
      {"fragment with a 1-byte header",
       payloadStart(1, true) + PayloadBytes().u8(4 * 3 + 2).raw(tile.substr(0, 3)).str()},
      {"whole record with a 3-byte header",
       payloadStart(1, true) + PayloadBytes()
                                   .u8(0x80 | ((tile.size() * 4 + 3) & 0x7F))
                                   .u8(0x80 | ((tile.size() * 4 + 3) >> 7))
                                   .u8(0)
                                   .raw(tile)
                                   .str()},
      {"rectangle outside",
       payloadStart(1, true) + fragment(record(encoding::kRaw, 4, 0, 1, 1, rawPixels({1})))},
      {"negative position",
       payloadStart(1, true) + fragment(record(encoding::kRaw, -1, 0, 1, 1, rawPixels({1})))},
      {"huge width",
       payloadStart(1, true) + fragment(record(encoding::kRaw, 1, 0, INT32_MAX, 1, ""))},
      {"encoding without decoder", payloadStart(1, true) + fragment(record(99, 0, 0, 1, 1, ""))},
      {"tile data left over", payloadStart(1, true) + fragment(tile + "x")},
      {"tile data short", payloadStart(1, true) + fragment(tile.substr(0, tile.size() - 1))},
      {"CopyRect from outside",
       payloadStart(1, true) +
           fragment(record(encoding::kCopyRect, 0, 0, 1, 1, PayloadBytes().varS(1).varS(0).str()))},
      {"CopyRect with bytes left",
       payloadStart(1, true) + fragment(record(encoding::kCopyRect, 1, 0, 1, 1,
                                               PayloadBytes().varS(1).varS(0).u8(0).str()))},
      {"colour map smaller than the framebuffer",
       payloadStart(1, true) + fragment(record(RfbPayloadDecoder::kColourMapEncoding, 0, 0, 2, 2,
                                               PayloadBytes().u16(0).raw("abc").str()))},
      {"colour map of a broken entry",
       payloadStart(1, true) + fragment(record(RfbPayloadDecoder::kColourMapEncoding, 0, 0, 4, 2,
                                               PayloadBytes().u16(0).raw("ab").str()))},
      {"colour map past the last entry",
       payloadStart(1, true) + fragment(record(RfbPayloadDecoder::kColourMapEncoding, 0, 0, 4, 2,
                                               PayloadBytes().u16(65535).raw("abcabc").str()))},
      {"fragment continuing nothing", payloadStart(1, true) + fragment(tile.substr(0, 3), 1)},
      {"continuing fragment after a whole one",
       payloadStart(1, true) + fragment(tile) + fragment(tile, 1)},
      {"split record not ending the payload",
       payloadStart(1, true) + fragment(tile.substr(0, 3), 2) + fragment(tile)},
  };
  for (const Case& c : cases) {
    Framebuffer fb;
    RfbPayloadDecoder d(fb);
    EXPECT_THROW(d.decode(c.payload), ViewerError) << c.what;
  }

  // A split record is buffered only up to its limit.
  {
    Framebuffer fb;
    RfbPayloadDecoder d(fb);
    std::string chunk(4000, 'x');
    d.decode(payloadStart(1, true) + fragment(tile.substr(0, 3), 2));
    size_t buffered = 3;
    while (buffered + chunk.size() <= RfbPayloadDecoder::kMaxRecord) {
      d.decode(payloadStart(1, false) + fragment(chunk, 0));
      buffered += chunk.size();
    }
    EXPECT_THROW(d.decode(payloadStart(1, false) + fragment(chunk, 0)), ViewerError);
  }

  // Across payloads, in order.
  struct Pair {
    const char* what;
    std::string second;
  } pairs[] = {
      {"rectangle inside a split one", payloadStart(1, false) + fragment(tile)},
      {"frame start inside a split one", payloadStart(1, true) + fragment(tile)},
      {"format change without a frame header",
       payloadStart(2, false) + fragment(tile.substr(3), 1)},
  };
  for (const Pair& c : pairs) {
    Framebuffer fb;
    RfbPayloadDecoder d(fb);
    d.decode(payloadStart(1, true) + fragment(tile.substr(0, 3), 2));
    EXPECT_THROW(d.decode(c.second), ViewerError) << c.what;
  }
}

}  // namespace
}  // namespace refviewer
