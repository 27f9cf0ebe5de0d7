/*
 * Tests the encoder registry, the default writeRects path and the scratch buffer and box list of
 * EncoderCallback. The registry tests share one process-wide table, so their fixture undoes the
 * changes after each test. The others drive a small encoder or a RecordingCallback directly and
 * compare the recorded rectangles, bytes and buffer sizes with worked values.
 */
#include "kqcore/libs/rfbenc/Encoder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "kqcore/base/rfb/ManagedPixelBuffer.h"
#include "kqcore/base/rfb/Region.h"
#include "kqcore/libs/rfbenc/RawEncoder.h"
#include "kqcore/libs/rfbenc/RecordingCallback_test.h"

namespace rfb {
namespace {

// Writes one byte per rectangle: its top-left x.
class MarkEncoder : public Encoder {
 public:
  using Encoder::Encoder;
  void writeRectData(const Rect& r, rdr::OutStream* os, PixelBuffer*, PixelBuffer*) override {
    os->writeU8(uint8_t(r.tl.x));
  }
};

// Raw normally accepts every whole-byte format, so a refusal proves that the replacement's own
// check is in use.
bool refuseAll(const PixelFormat&) {
  return false;
}

class EncoderRegistryTest : public ::testing::Test {
 protected:
  // Does its work just once per process, which is why TearDown has to restore Raw itself.
  void SetUp() override { registerAllEncoders(); }
  // The registry is process-wide: put Raw back and drop the test numbers.
  void TearDown() override {
    Encoder::registerEncoder(kEncodingRaw, Encoder::factory<RawEncoder>, true);
    // Removal ignores the factory argument and does nothing for a number that is not there, so
    // this suits every test.
    Encoder::registerEncoder(1000, nullptr, false);
  }
};

TEST_F(EncoderRegistryTest, RegistersOnceListsAscendingAndCreates) {
  const std::vector<int32_t>& list = Encoder::supportedEncodings();
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
  // The list is sorted, so equal numbers would be neighbours; reaching the end means there are no
  // duplicates.
  EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end());
  EXPECT_NE(std::find(list.begin(), list.end(), kEncodingRaw), list.end());
  EXPECT_NE(std::find(list.begin(), list.end(), kEncodingHextile), list.end());

  // A later call must not put back what the program replaced.
  Encoder::registerEncoder(kEncodingRaw, Encoder::factory<MarkEncoder>, true, refuseAll);
  registerAllEncoders();
  RecordingCallback cb;
  std::unique_ptr<Encoder> e = Encoder::createEncoder(kEncodingRaw, &cb);
  ASSERT_TRUE(e);
  EXPECT_NE(dynamic_cast<MarkEncoder*>(e.get()), nullptr);
  EXPECT_EQ(e->encoding, kEncodingRaw);
  EXPECT_EQ(e->callback, &cb);
  EXPECT_FALSE(Encoder::canEncode(kEncodingRaw, pixelFormatRgb888()));
}

TEST_F(EncoderRegistryTest, UnknownNumbersAndRemoval) {
  RecordingCallback cb;
  // Takes the size and not the list, because each later call rebuilds the same vector.
  size_t before = Encoder::supportedEncodings().size();
  Encoder::registerEncoder(1000, nullptr, false);  // not there: nothing changes
  EXPECT_EQ(Encoder::supportedEncodings().size(), before);
  EXPECT_FALSE(Encoder::isSupported(kEncodingCopyRect));
  EXPECT_EQ(Encoder::createEncoder(kEncodingCopyRect, &cb), nullptr);
  EXPECT_FALSE(Encoder::canEncode(kEncodingCopyRect, pixelFormatRgb888()));

  Encoder::registerEncoder(1000, Encoder::factory<MarkEncoder>, true);
  EXPECT_TRUE(Encoder::isSupported(1000));
  // The list ascends and 1000 is above the numbers registerAllEncoders uses, so it comes last.
  EXPECT_EQ(Encoder::supportedEncodings().back(), 1000);
  EXPECT_EQ(Encoder::createEncoder(1000, &cb)->encoding, 1000);
  Encoder::registerEncoder(1000, nullptr, false);
  EXPECT_FALSE(Encoder::isSupported(1000));
  EXPECT_EQ(Encoder::supportedEncodings().size(), before);
}

// Every pixel size a valid format can have is accepted, 24 bits included;
// anything else is refused rather than written wrongly.
TEST_F(EncoderRegistryTest, PixelSizes) {
  for (int enc : {kEncodingRaw, kEncodingHextile}) {
    for (int bpp : {8, 16, 24, 32}) {
      // The channel values stay the same for each size, since the default check looks at bpp
      // alone.
      PixelFormat pf(bpp, bpp == 8 ? 8 : 16, false, true, 31, 31, 31, 10, 5, 0);
      EXPECT_TRUE(Encoder::canEncode(enc, pf)) << enc << " " << bpp;
    }
    PixelFormat odd = pixelFormatRgb888();
    // 12 bits is not a whole number of bytes, so isWritablePixelSize must refuse it.
    odd.bpp = 12;
    EXPECT_FALSE(Encoder::canEncode(enc, odd));
  }
}

TEST(EncoderBaseTest, WriteRectsWritesEachBoxInOrder) {
  RecordingCallback cb;
  MarkEncoder e(&cb, 77);
  ManagedPixelBuffer pb(pixelFormatRgb888(), Rect(0, 0, 64, 64));

  // An empty region must write nothing at all, not even a rectangle header.
  Region written(Rect(1, 1, 2, 2));
  EXPECT_TRUE(e.writeRects(Region(), &pb, &pb, &written));
  EXPECT_TRUE(cb.records.empty());
  EXPECT_EQ(cb.out.length(), 0);

  // The first two rectangles share a band with a gap between them and the third lies lower, so
  // nothing merges; the boxes come top to bottom, then left to right.
  Region changed;
  changed.unionWith(Region(Rect(0, 0, 10, 5)));
  changed.unionWith(Region(Rect(20, 0, 30, 5)));
  changed.unionWith(Region(Rect(5, 10, 40, 12)));
  written = changed;
  EXPECT_TRUE(e.writeRects(changed, &pb, &pb, &written));
  // The base writeRects sends everything and leaves the caller's preset alone.
  EXPECT_EQ(written, changed);
  ASSERT_EQ(cb.records.size(), 3u);
  const Rect expect[] = {Rect(0, 0, 10, 5), Rect(20, 0, 30, 5), Rect(5, 10, 40, 12)};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(cb.records[i].r, expect[i]);
    EXPECT_EQ(cb.records[i].encoding, 77);
    ASSERT_EQ(cb.lengthOf(cb.records[i]), 1);
    EXPECT_EQ(*cb.dataOf(cb.records[i]), uint8_t(expect[i].tl.x));
  }
}

TEST(EncoderCallbackTest, GetBufferGrowsOnlyWhenTooSmall) {
  RecordingCallback cb;
  int got = 0;
  // The required 4097 * 4 = 16388 bytes exceed the limit of 16384 and are still granted, even with
  // nothing wanted.
  uint8_t* a = cb.getBuffer(4, 4097, 0, &got);
  EXPECT_EQ(got, 4097);
  EXPECT_EQ(cb.scratchLength(), 16388);
  // 16384 is not more than 16388: the same buffer, all of it.
  EXPECT_EQ(cb.getBuffer(1, 1, 100000, &got), a);
  EXPECT_EQ(got, 16388);
  // Asking for zero bytes keeps the buffer, and a null count pointer is allowed.
  EXPECT_EQ(cb.getBuffer(3, 0, 0, nullptr), a);

  RecordingCallback small;
  // 100 wanted elements of 2 bytes are 200 bytes, within the limit, so all of them are granted and
  // not just the 10 required.
  small.getBuffer(2, 10, 100, &got);
  EXPECT_EQ(got, 100);
  // 2 * 2^30 bytes would overflow an int; worked out in 64 bits and capped, it leaves 16384 / 2 =
  // 8192 elements.
  small.getBuffer(2, 1, 1 << 30, &got);  // wanted is capped at the limit
  EXPECT_EQ(got, 8192);
  EXPECT_EQ(small.scratchLength(), 16384);
  // Required space is not capped: 4 * 2^30 bytes is more than INT_MAX, so the call throws.
  EXPECT_THROW(small.getBuffer(4, 1 << 30, 0, &got), plat::Exception);
}

TEST(EncoderCallbackTest, GetRectsOfSingleAndBandedRegions) {
  RecordingCallback cb;
  const RgnRect* boxes = nullptr;
  // With a count of 0 the box pointer is not to be read.
  EXPECT_EQ(cb.getRects(Region(), &boxes), 0);
  Region one(Rect(3, 4, 50, 60));
  EXPECT_EQ(cb.getRects(one, &boxes), 1);
  EXPECT_EQ(Rect(boxes[0]), Rect(3, 4, 50, 60));
  Region two(Rect(0, 0, 4, 4));
  // The gap from x = 4 to x = 10 keeps the two squares apart as separate boxes of one band.
  two.unionWith(Region(Rect(10, 0, 14, 4)));
  EXPECT_EQ(cb.getRects(two, &boxes), 2);
  EXPECT_EQ(Rect(boxes[1]), Rect(10, 0, 14, 4));
}

}  // namespace
}  // namespace rfb
