// The RFB video payloads, read back by a payload reader written from the
// format alone and the reference viewer's tile decoders, with a fresh set of
// decoders for every payload.
#include "kqcore/libs/rfb/VideoEncoderRfb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rfb/ColourMap.h"
#include "kqcore/base/rfb/ManagedPixelBuffer.h"
#include "kqcore/libs/rfb/VideoEncoderFactoryRfb.h"
#include "kqcore/libs/rfbenc/Encoder.h"
#include "kqcore/libs/rfbenc/ViewerFormat_test.h"
#include "kqcore/libs/rtp/RtpWriter.h"
#include "kqcore/libs/rtp/TimerVideoPacketiser.h"
#include "tools/refviewer/DecoderTable.h"
#include "tools/refviewer/Framebuffer.h"
#include "tools/refviewer/Zrle2Decoder.h"
#include "tools/refviewer/ZrleDecoder.h"

namespace rfb {
namespace {

using Bytes = std::vector<uint8_t>;

// One payload as the encoder handed it over, with the bytes copied out so that a test can read
// them after the whole frame is done.
struct Sent {
  bool last;
  Bytes bytes;
  Region region;
  bool hasCopyRect;
};

// Keeps the payloads in sending order and answers each with the count so far, so the first one
// gets 1.
struct PayloadRecorder : rtp::VideoEncoderCallback {
  std::vector<Sent> sent;
  uint32_t writePacket(bool marker, int64_t, int length, const uint8_t* payload,
                       const Region& region, bool hasCopyRect) override {
    sent.push_back({marker, Bytes(payload, payload + length), region, hasCopyRect});
    return uint32_t(sent.size());
  }
};

// Answers the factory's questions about the viewer. The encoder's constructor takes the preferred
// encoding, so a test that needs one sets it before it calls make(); -1 stands for none.
struct Owner : VideoEncoderFactoryRfb::Callback {
  std::vector<int32_t> encodings{16, 0, 1, -239};
  PixelFormat pf = pixelFormatRgb888();
  Rect fb{0, 0, 64, 32};
  int32_t preferred = -1;
  std::vector<int32_t> getEncodings() override { return encodings; }
  PixelFormat getPixelFormat() override { return pf; }
  Rect getFramebufferRect() override { return fb; }
  int32_t getPreferredEncoding() override { return preferred; }
};

// A record as the reader found it: absolute position, encoding and data.
struct Record {
  int encoding;
  refviewer::Rect r;
  // Stays 0,0 except in CopyRect records, whose data is empty in turn.
  int dx = 0, dy = 0;
  Bytes data;
};

// Reads the payloads of frames: fragment headers, split records, the delta
// coded rectangle headers, and draws tiles with decoders that are new for
// every payload, so no payload may rely on an earlier one.
class PayloadReader {
 public:
  // A reader of size 0 by 0 still checks fragments and record headers but draws nothing, which
  // suits payloads whose pixels it cannot decode.
  explicit PayloadReader(int width = 0, int height = 0) : fb(width, height) {}

  void read(const Sent& s) {
    const Bytes& p = s.bytes;
    ASSERT_GE(p.size(), 2u);
    size_t pos = 2;
    // The top bit marks the first payload of a frame and the low 15 bits are the format number.
    // Only a first payload carries the 24 byte frame header, so its fragments begin at 26 instead
    // of 2.
    int word = p[0] << 8 | p[1];
    formatNumbers.push_back(word & 0x7fff);
    frameStarts.push_back((word & 0x8000) != 0);
    if (word & 0x8000) {
      ASSERT_GE(p.size(), 26u);
      frameHeader.assign(p.begin() + 2, p.begin() + 26);
      pos = 26;
    }
    // Replacing the context here is what makes the test strict: positions, sizes and offsets count
    // from zero again and the decoders have no history. It is shared because a split record may
    // still hold the context of an earlier payload.
    ctx = std::make_shared<Context>();
    if (splitCtx && !open) FAIL() << "context of a split record without one open";
    while (pos < p.size()) {
      ASSERT_LE(pos + 2, p.size());
      ASSERT_TRUE(p[pos] & 0x80) << "fragment header shorter than 2 bytes";
      ASSERT_FALSE(p[pos + 1] & 0x80) << "fragment header longer than 2 bytes";
      // Two groups of seven bits, low group first: bit 0 marks the last fragment of a record, bit
      // 1 the first, and the other twelve give the length, at most 4095. For example 0x97 0x01 is
      // 0x17 + 0x80 = 151, so the flags are 3 and the length is 37.
      int header = (p[pos] & 0x7f) | p[pos + 1] << 7;
      pos += 2;
      int flags = header & 3;
      size_t n = size_t(header >> 2);
      ASSERT_LE(pos + n, p.size());
      fragmentFlags.push_back(flags);
      Bytes bytes(p.begin() + long(pos), p.begin() + long(pos + n));
      pos += n;
      if (flags & 2) {
        ASSERT_FALSE(open) << "a record starts inside another";
        partial.clear();
        // The record belongs to the payload it starts in, so its deltas are applied to that
        // payload's context even if it ends several payloads later.
        splitCtx = ctx;
        open = true;
      } else {
        // After the advance above, pos - n - 2 is where this fragment's header began. It has to be
        // the first fragment position of the payload, so nothing may come between the pieces of a
        // record.
        ASSERT_TRUE(open) << "continuation without a first fragment";
        // Fragments of a record lie in consecutive payloads.
        ASSERT_EQ(pos - n - 2, s.bytes[0] & 0x80 ? 26u : 2u);
      }
      partial.insert(partial.end(), bytes.begin(), bytes.end());
      if (flags & 1) {
        open = false;
        // A fatal assertion only leaves the function it is in, so the wrapper is needed to stop
        // reading here as well. Records that follow in this payload use the new context again.
        ASSERT_NO_FATAL_FAILURE(record(*splitCtx, partial));
        splitCtx.reset();
      } else {
        // Together with the check on continuations this means a record is split only at payload
        // borders.
        ASSERT_EQ(pos, p.size()) << "a fragment that is not last must end its payload";
      }
    }
  }

  uint32_t pixel(int x, int y) const { return fb.at(x, y); }

  refviewer::Framebuffer fb;
  std::vector<Record> records;
  std::vector<int> fragmentFlags;
  std::vector<int> formatNumbers;
  std::vector<bool> frameStarts;
  Bytes frameHeader;
  bool open = false;

 private:
  // What the records of one payload share. The sums begin at zero, so the first record's deltas
  // are its absolute values.
  struct Context {
    int x = 0, y = 0, w = 0, h = 0, dx = 0, dy = 0;
    refviewer::DecoderTable decoders;
    Context() {
      decoders.set(16, std::make_unique<refviewer::ZrleDecoder>(false));
      decoders.set(24, std::make_unique<refviewer::Zrle2Decoder>(false));
    }
  };

  // Reads a signed number of seven-bit groups, low group first, where 0x80 means another byte
  // follows and 0x40 in the final byte is the sign. The bytes 0xc5 0x7d give 69 + 125 * 128 =
  // 16069, and extending the sign from bit 14 subtracts 16384, which leaves -315. Input that ends
  // early or runs past maxLen records a failure and yields 0.
  static int64_t varint(const Bytes& b, size_t& pos, int maxLen) {
    uint64_t v = 0;
    int shift = 0;
    for (int i = 0; i < maxLen; i++) {
      EXPECT_LT(pos, b.size());
      if (pos >= b.size()) return 0;
      uint8_t c = b[pos++];
      v |= uint64_t(c & 0x7f) << shift;
      shift += 7;
      if (!(c & 0x80)) {
        if (c & 0x40) v |= ~uint64_t(0) << shift;
        return int64_t(v);
      }
    }
    ADD_FAILURE() << "varint too long";
    return 0;
  }

  // Undoes the delta coding of one complete record and draws it if the reader has a framebuffer.
  // The caller passes the context of the payload in which the record began.
  void record(Context& c, const Bytes& b) {
    size_t pos = 0;
    Record rec;
    rec.encoding = int(int16_t(varint(b, pos, 3)));
    // Each field is added to that of the previous record. After a rectangle at 16,0 of 16x16, the
    // bytes 0x70 0x00 0x74 0x72 mean -16, 0, -12 and -14, which gives 0,0 with size 4x2.
    c.x += int(varint(b, pos, 5));
    c.y += int(varint(b, pos, 5));
    c.w += int(varint(b, pos, 5));
    c.h += int(varint(b, pos, 5));
    rec.r = {c.x, c.y, c.w, c.h};
    if (rec.encoding == 1) {
      // The offset has running sums of its own that only CopyRect records move, so tiles in
      // between leave them alone.
      c.dx += int(varint(b, pos, 5));
      c.dy += int(varint(b, pos, 5));
      rec.dx = c.dx;
      rec.dy = c.dy;
      ASSERT_EQ(pos, b.size());
      // The rectangle is the destination and the source lies at the destination minus the offset:
      // a box at 16,0 with offset 16,0 is read from 0,0.
      if (fb.width() > 0) fb.copyRect(rec.r, rec.r.x - c.dx, rec.r.y - c.dy);
    } else if (rec.encoding != VideoEncoderRfb::kEncodingColourMap && fb.width() > 0) {
      refviewer::Decoder* d = c.decoders.find(rec.encoding);
      ASSERT_NE(d, nullptr) << rec.encoding;
      rdr::MemInStream in(b.data() + pos, int(b.size() - pos));
      d->decode(rec.r, in, viewerFormat(pixelFormatRgb888()), fb);
      // A tile has to use up exactly the bytes of its record. Leftover bytes would mean that the
      // fragment lengths and the tile data disagree.
      ASSERT_EQ(in.pos(), int(b.size() - pos)) << "bytes left after the tile";
    }
    rec.data.assign(b.begin() + long(pos), b.end());
    records.push_back(rec);
  }

  // Belongs to the payload being read and is replaced at the start of the next.
  std::shared_ptr<Context> ctx;
  // Set only while a record is open, and kept over payload borders until its last fragment has
  // been decoded.
  std::shared_ptr<Context> splitCtx;
  Bytes partial;
};

class VideoEncoderRfbTest : public testing::Test {
 protected:
  // Runs once before the first test of the suite. The tile encoders have to be registered by then,
  // because a frame whose encoding has none is refused.
  static void SetUpTestSuite() { registerAllEncoders(); }

  // Goes through the factory, so the format parameters are parsed as in real use. The encoder is
  // given the fixture's recorder, which outlives it as long as the test keeps the encoder in a
  // local variable.
  std::unique_ptr<VideoEncoderRfb> make(const char* fmtp) {
    VideoEncoderFactoryRfb factory(&owner);
    rtp::VideoEncoder* e =
        factory.createEncoder(&recorder, rtp::MediaFormat(96, "RFB", 100000, nullptr, fmtp));
    return std::unique_ptr<VideoEncoderRfb>(static_cast<VideoEncoderRfb*>(e));
  }

  // Noise, so that tiles do not compress away.
  static ManagedPixelBuffer* noise(ManagedPixelBuffer& pb, uint32_t seed) {
    // A fixed seed gives the same pixels on every run, so payload counts and splits are
    // repeatable.
    std::mt19937 gen(seed);
    Rect r = pb.getRect();
    std::vector<uint32_t> px(size_t(r.area()));
    for (uint32_t& v : px) v = gen() & 0xffffff;
    pb.imageRect(r, px.data());
    return &pb;
  }

  static rtp::VideoFrame frame(PixelBuffer* pb, const Region& changed, uint32_t maxPayload) {
    rtp::VideoFrame f;
    f.target = f.source = pb;
    f.changed = changed;
    f.maxPayload = maxPayload;
    return f;
  }

  // Encodes to the end; payloads so far stay in the recorder.
  static void run(VideoEncoderRfb& e) {
    uint32_t pixels = 0;
    // The bound turns an encoder that never reports the end into a test failure instead of a hang.
    for (int i = 0; i < 100000; i++)
      if (e.encode(pixels)) return;
    FAIL() << "frame never finished";
  }

  // Returns the pixel in the form the reader's framebuffer uses, with the top byte set to 0xff, so
  // that the two can be compared directly. It reads four bytes in host order and therefore suits
  // only the 32 bit test buffers.
  static uint32_t argb(PixelBuffer& pb, int x, int y) {
    int stride = 0;
    const uint8_t* p = pb.getPixels(Rect(x, y, x + 1, y + 1), &stride);
    uint32_t v;
    std::memcpy(&v, p, 4);
    return 0xff000000 | (v & 0xffffff);
  }

  Owner owner;
  PayloadRecorder recorder;
};

// Compares the covered area alone: two regions that are cut into different boxes still count as
// equal when neither has anything outside the other.
bool sameArea(const Region& a, const Region& b) {
  return a.subtracted(b).isEmpty() && b.subtracted(a).isEmpty();
}

// Width and height as four big-endian bytes each, then the sixteen bytes of an RFB pixel format:
// 32 bits per pixel, depth 24, little-endian, true colour, three maxima of 255, the shifts 16, 8
// and 0, and padding.
Bytes frameHeaderRgb888(uint32_t w, uint32_t h) {
  return {uint8_t(w >> 24),
          uint8_t(w >> 16),
          uint8_t(w >> 8),
          uint8_t(w),
          uint8_t(h >> 24),
          uint8_t(h >> 16),
          uint8_t(h >> 8),
          uint8_t(h),
          32,
          24,
          0,
          1,
          0,
          255,
          0,
          255,
          0,
          255,
          16,
          8,
          0,
          0,
          0,
          0};
}

// Pins the exact bytes on the wire, which a reader sharing a mistake with the encoder could not
// do. The copy has to come before the tile, and both have to fit into one payload.
TEST_F(VideoEncoderRfbTest, GoldenPayloadOfACopyRectAndARawTile) {
  auto e = make("enc=0,1");
  ManagedPixelBuffer pb(pixelFormatRgb888(), Rect(0, 0, 32, 16));
  noise(pb, 1);
  rtp::VideoFrame f = frame(&pb, Region(Rect(0, 0, 4, 2)), 1400);
  f.copied = Region(Rect(16, 0, 32, 16));
  f.copyDx = 16;
  e->startFrame(f);
  run(*e);
  ASSERT_EQ(recorder.sent.size(), 1u);
  const Sent& s = recorder.sent[0];
  EXPECT_TRUE(s.last);
  EXPECT_TRUE(s.hasCopyRect);
  EXPECT_TRUE(sameArea(s.region, Region(Rect(0, 0, 4, 2)).united(Region(Rect(16, 0, 32, 16)))));

  // The format number is taken from the encoder, so the test holds for whatever number it begins
  // with.
  int fn = e->formatNumber();
  Bytes want = {uint8_t(0x80 | fn >> 8), uint8_t(fn)};
  Bytes fh = frameHeaderRgb888(32, 16);
  want.insert(want.end(), fh.begin(), fh.end());
  // CopyRect: 7 bytes; the destination 16,0 16x16, the offset 16,0.
  Bytes copy = {0x9f, 0x00, 0x01, 0x10, 0x00, 0x10, 0x10, 0x10, 0x00};
  want.insert(want.end(), copy.begin(), copy.end());
  // Raw tile of 37 bytes; position and size relative to the CopyRect.
  Bytes raw = {0x97, 0x01, 0x00, 0x70, 0x00, 0x74, 0x72};
  want.insert(want.end(), raw.begin(), raw.end());
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 4; x++) {
      uint32_t v = argb(pb, x, y);
      // Little-endian pixels with shifts 16, 8 and 0 go out as blue, green, red and a zero byte.
      // Eight pixels make 32 bytes, which with the 5 byte record header are the 37 of the fragment
      // header.
      for (int i = 0; i < 4; i++) want.push_back(i == 3 ? 0 : uint8_t(v >> (8 * i)));
    }
  // The sizes are compared first and fatally, so the loop below cannot index past the end of
  // either array.
  ASSERT_EQ(s.bytes.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) ASSERT_EQ(s.bytes[i], want[i]) << i;
}

// A tile of a single colour keeps the frame to one payload. The record begins at byte 28, after 26
// bytes of payload and frame header and 2 of fragment header.
TEST_F(VideoEncoderRfbTest, ZrleTileDecodesAlone) {
  auto e = make("enc=16");
  ManagedPixelBuffer pb(pixelFormatRgb888(), Rect(0, 0, 16, 16));
  pb.fillRect(pb.getRect(), 0x123456);
  e->startFrame(frame(&pb, Region(pb.getRect()), 1400));
  run(*e);
  ASSERT_EQ(recorder.sent.size(), 1u);
  const Bytes& b = recorder.sent[0].bytes;
  // The record header after the frame header: ZRLE at 0,0 16x16.
  Bytes head(b.begin() + 28, b.begin() + 33);
  EXPECT_EQ(head, (Bytes{0x10, 0x00, 0x00, 0x10, 0x10}));
  PayloadReader reader(16, 16);
  ASSERT_NO_FATAL_FAILURE(reader.read(recorder.sent[0]));
  EXPECT_EQ(reader.pixel(0, 0), 0xff123456u);
  EXPECT_EQ(reader.pixel(15, 15), 0xff123456u);
}

TEST_F(VideoEncoderRfbTest, PayloadsStayWithinTheLimitAndDecodeFromFreshState) {
  const struct {
    const char* fmtp;
    uint32_t maxPayload;
    // Whether some record must be cut. A raw tile of 16x16 takes 1024 bytes plus its header: it
    // fits into 1200 less the 28 bytes of headers, but not into 300. The limit of 29 leaves a
    // single record byte in the first payload.
    bool expectSplit;
    bool lossy;
  } cases[] = {
      {"enc=0", 300, true, false},
      {"enc=0", 1200, false, false},
      {"enc=16", 300, true, false},
      {"enc=16", 1200, true, false},
      {"enc=5", 500, true, false},
      {"enc=0", 29, true, false},
      // Tiles too long for a two-byte fragment header, in a payload that
      // would hold them whole.
      {"enc=24", 9000, true, false},
      {"enc=21", 1000, true, true},
      {"enc=21", 9000, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fmtp << " max " << c.maxPayload);
    recorder.sent.clear();
    auto e = make(c.fmtp);
    ManagedPixelBuffer pb(pixelFormatRgb888(), Rect(0, 0, 64, 48));
    noise(pb, c.maxPayload);
    e->startFrame(frame(&pb, Region(pb.getRect()), c.maxPayload));
    ASSERT_NO_FATAL_FAILURE(run(*e));
    // The reader has no decoder for the lossy tiles; it still checks the
    // fragments and records.
    PayloadReader reader = c.lossy ? PayloadReader() : PayloadReader(64, 48);
    for (size_t i = 0; i < recorder.sent.size(); i++) {
      const Sent& s = recorder.sent[i];
      EXPECT_LE(s.bytes.size(), c.maxPayload);
      // The marker belongs on the final payload alone, and the frame header on the first.
      EXPECT_EQ(s.last, i + 1 == recorder.sent.size());
      ASSERT_NO_FATAL_FAILURE(reader.read(s));
      EXPECT_EQ(reader.frameStarts[i], i == 0);
      // Each payload reports the region of the whole frame, not just the part that its own records
      // cover.
      EXPECT_TRUE(sameArea(s.region, Region(pb.getRect())));
    }
    EXPECT_FALSE(reader.open);
    bool split = false;
    // Flags of 3 mean first and last at once, that is, a record sent whole.
    for (int flags : reader.fragmentFlags) split |= flags != 3;
    EXPECT_EQ(split, c.expectSplit);
    if (c.lossy) continue;
    for (int y = 0; y < 48; y++)
      for (int x = 0; x < 64; x++) ASSERT_EQ(reader.pixel(x, y), argb(pb, x, y)) << x << "," << y;
  }
}

// The frame header holds the size, so going from 16x16 to 32x16 must raise the number by one,
// while repeating a size must keep it. The limit of 300 splits the raw tile, so there are also
// payloads without a frame header, and they must carry the number of their frame.
TEST_F(VideoEncoderRfbTest, FormatNumberRunsOnOnlyWhenTheFrameHeaderChanges) {
  auto e = make("enc=0");
  ManagedPixelBuffer small(pixelFormatRgb888(), Rect(0, 0, 16, 16));
  ManagedPixelBuffer large(pixelFormatRgb888(), Rect(0, 0, 32, 16));
  ManagedPixelBuffer* frames[] = {&small, &small, &large, &large};
  for (ManagedPixelBuffer* pb : frames) {
    e->startFrame(frame(pb, Region(Rect(0, 0, 16, 16)), 300));
    run(*e);
  }
  PayloadReader reader;
  int starts = 0;
  std::vector<int> numbers;
  for (const Sent& s : recorder.sent) {
    reader.read(s);
    if (reader.frameStarts.back()) {
      starts++;
      numbers.push_back(reader.formatNumbers.back());
    } else {
      EXPECT_EQ(reader.formatNumbers.back(), numbers.back());
    }
  }
  // Fatal, because the indexes below rely on four entries.
  ASSERT_EQ(starts, 4);
  EXPECT_EQ(numbers[1], numbers[0]);
  // The number has 15 bits, so 32767 is followed by 0.
  EXPECT_EQ(numbers[2], (numbers[1] + 1) % 32768);
  EXPECT_EQ(numbers[3], numbers[2]);
  EXPECT_EQ(e->formatNumber(), numbers[3]);
}

TEST_F(VideoEncoderRfbTest, EmptyFrameSendsNothing) {
  auto e = make("enc=0,1");
  ManagedPixelBuffer pb(pixelFormatRgb888(), Rect(0, 0, 16, 16));
  e->startFrame(frame(&pb, Region(), 1400));
  // Starts at a value other than 0, so the check below proves that encode() sets it even when
  // there is nothing to do.
  uint32_t pixels = 7;
  EXPECT_TRUE(e->encode(pixels));
  EXPECT_EQ(pixels, 0u);
  EXPECT_TRUE(recorder.sent.empty());
}

// A box reads from its destination minus the offset, so a copy to the right must send the
// rightmost box first, or a later box could read pixels already overwritten. In the table x runs
// downwards unless dx is negative, and y runs downwards unless dy is negative.
TEST_F(VideoEncoderRfbTest, CopyRectOrderFollowsTheOffset) {
  // Two bands of two boxes each.
  Region copied(Rect(0, 0, 16, 16));
  copied.unionWith(Region(Rect(32, 0, 48, 16)));
  copied.unionWith(Region(Rect(0, 32, 16, 48)));
  copied.unionWith(Region(Rect(32, 32, 48, 48)));
  const struct {
    int dx, dy;
    std::vector<int> xs, ys;
  } cases[] = {
      {4, 0, {32, 0, 32, 0}, {32, 32, 0, 0}},  {-4, -4, {0, 32, 0, 32}, {0, 0, 32, 32}},
      {0, 4, {32, 0, 32, 0}, {32, 32, 0, 0}},  {4, -4, {32, 0, 32, 0}, {0, 0, 32, 32}},
      {-4, 4, {0, 32, 0, 32}, {32, 32, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dx << "," << c.dy);
    recorder.sent.clear();
    auto e = make("enc=1,0");
    ManagedPixelBuffer pb(pixelFormatRgb888(), Rect(0, 0, 64, 64));
    rtp::VideoFrame f = frame(&pb, Region(), 1400);
    f.copied = copied;
    f.copyDx = c.dx;
    f.copyDy = c.dy;
    e->startFrame(f);
    run(*e);
    PayloadReader reader;
    for (const Sent& s : recorder.sent) reader.read(s);
    ASSERT_EQ(reader.records.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
      EXPECT_EQ(reader.records[i].encoding, 1);
      EXPECT_EQ(reader.records[i].r.x, c.xs[i]);
      EXPECT_EQ(reader.records[i].r.y, c.ys[i]);
      EXPECT_EQ(reader.records[i].dx, c.dx);
      EXPECT_EQ(reader.records[i].dy, c.dy);
    }
  }
}

// The list lacks encoding 1, so the moved area must be sent as pixels even though the frame
// describes it as a copy. Only the right half is compared, since the left half was neither copied
// nor changed.
TEST_F(VideoEncoderRfbTest, WithoutCopyRectTheCopiedAreaGoesAsTiles) {
  auto e = make("enc=0");
  ManagedPixelBuffer pb(pixelFormatRgb888(), Rect(0, 0, 32, 16));
  noise(pb, 3);
  rtp::VideoFrame f = frame(&pb, Region(), 1400);
  f.copied = Region(Rect(16, 0, 32, 16));
  f.copyDx = 16;
  e->startFrame(f);
  run(*e);
  PayloadReader reader(32, 16);
  for (const Sent& s : recorder.sent) {
    EXPECT_FALSE(s.hasCopyRect);
    reader.read(s);
  }
  ASSERT_FALSE(reader.records.empty());
  for (const Record& r : reader.records) EXPECT_EQ(r.encoding, 0);
  for (int x = 16; x < 32; x++) EXPECT_EQ(reader.pixel(x, 5), argb(pb, x, 5));
}

// The range is half open, so 2 to 4 sends entries 2 and 3. The record is 2 bytes of encoding, 4 of
// rectangle, 2 of first index and 6 of colour, 14 in all; 14 * 4 + 3 = 59 is 0x3b, sent as 0xbb
// 0x00.
TEST_F(VideoEncoderRfbTest, ColourMapRecordPrecedesTheTiles) {
  auto e = make("enc=0");
  ManagedColourMap map(4);
  map.setColour(2, ColourEntry{1, 2, 3});
  map.setColour(3, ColourEntry{250, 251, 252});
  ManagedPixelBuffer pb(pixelFormatPal8(), Rect(0, 0, 16, 16), &map);
  rtp::VideoFrame f = frame(&pb, Region(Rect(0, 0, 16, 16)), 1400);
  f.colourMapFirst = 2;
  f.colourMapEnd = 4;
  e->startFrame(f);
  run(*e);
  ASSERT_EQ(recorder.sent.size(), 1u);
  const Bytes& b = recorder.sent[0].bytes;
  // Fragment header for 14 bytes, -315, the whole framebuffer, first 2, rgb.
  Bytes want = {0xbb, 0x00, 0xc5, 0x7d, 0x00, 0x00, 0x10, 0x10, 0x00, 0x02, 1, 2, 3, 250, 251, 252};
  EXPECT_EQ(Bytes(b.begin() + 26, b.begin() + 26 + long(want.size())), want);
  PayloadReader reader;
  reader.read(recorder.sent[0]);
  ASSERT_EQ(reader.records.size(), 2u);
  EXPECT_EQ(reader.records[1].encoding, 0);
}

TEST_F(VideoEncoderRfbTest, RecordsTooLongForAFragmentHeaderAreSplitEvenWhenTheyFit) {
  // 4508 bytes of colour map: a whole-record header would need a third byte.
  const int entries = 1500;
  // The 4508 bytes are 1500 colours of 3 bytes, 2 bytes of first index and 6 of record header.
  // That is above the 4095 a two byte header can express, though well below the payload limit. Red
  // and green together spell the index, so a lost or shifted entry would show.
  ManagedColourMap map(entries);
  for (int i = 0; i < entries; i++)
    map.setColour(uint32_t(i), ColourEntry{uint32_t(i & 0xff), uint32_t(i >> 8), 7});
  ManagedPixelBuffer pb(pixelFormatPal8(), Rect(0, 0, 16, 16), &map);
  auto e = make("enc=0");
  rtp::VideoFrame f = frame(&pb, Region(), 9000);
  f.colourMapEnd = entries;
  e->startFrame(f);
  ASSERT_NO_FATAL_FAILURE(run(*e));
  PayloadReader reader;
  for (const Sent& s : recorder.sent) {
    EXPECT_LE(s.bytes.size(), 9000u);
    ASSERT_NO_FATAL_FAILURE(reader.read(s));
  }
  EXPECT_FALSE(reader.open);
  ASSERT_EQ(reader.records.size(), 1u);
  EXPECT_NE(reader.fragmentFlags.front(), 3);
  const Bytes& data = reader.records[0].data;
  ASSERT_EQ(data.size(), size_t(2 + 3 * entries));
  // The last entry proves that the pieces were joined in full: 1499 is 0x5db, so red is 0xdb and
  // green is 5.
  EXPECT_EQ(data[2 + 3 * 1499], 1499 & 0xff);
  EXPECT_EQ(data[2 + 3 * 1499 + 1], 1499 >> 8);
}

// The first listed encoding that can be used wins, unless the preferred one is also on the list: 5
// is taken from 16,5, but 6 is not. Without a preference 7 is passed over for 16. One unreadable
// entry voids the whole list, so 16,x,1 falls back to raw and loses CopyRect too.
TEST_F(VideoEncoderRfbTest, ChoosesTheEncodingFromTheViewersList) {
  const struct {
    const char* fmtp;
    int32_t preferred;
    int encoding;
    bool copyRect;
  } cases[] = {
      {"enc=16,5", -1, 16, false},  {"enc=16,5", 5, 5, false}, {"enc=16,5", 6, 16, false},
      {"enc=7,16,1", -1, 16, true}, {"", -1, 0, false},        {"enc=16,x,1", -1, 0, false},
      {"enc=", -1, 0, false},       {"enc=21", -1, 21, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fmtp);
    owner.preferred = c.preferred;
    auto e = make(c.fmtp);
    EXPECT_EQ(e->currentEncoding(), c.encoding);
    EXPECT_EQ(e->copyRectAllowed(), c.copyRect);
    EXPECT_EQ(e->isLossy(), c.encoding == 21);
  }
}

// Text that parses is not enough, as the format must also be usable. In all the rejected cases the
// encoder is still created and merely reports no client format.
TEST_F(VideoEncoderRfbTest, ClientPixelFormatOnlyWhenValid) {
  const struct {
    const char* fmtp;
    bool present;
  } cases[] = {
      {"pf=24/32,le,255,16,255,8,255,0", true},
      {"enc=0; pf=16/16,be,31,11,63,5,31,0 ", true},
      // Parses, but its maxima are not of the form 2^n - 1.
      {"pf=24/32,le,254,16,255,8,255,0", false},
      // Parses, but red and green share bits.
      {"pf=24/32,le,255,8,255,8,255,0", false},
      {"pf=8/8,le", false},
      {"pf=", false},
      {"enc=0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fmtp);
    auto e = make(c.fmtp);
    EXPECT_EQ(e->getClientPixelFormat() != nullptr, c.present);
  }
  auto e = make("pf=16/16,be,31,11,63,5,31,0");
  // The constructor takes the three maxima first and then the three shifts, whereas the text
  // alternates maximum and shift.
  PixelFormat want(16, 16, true, true, 31, 63, 31, 11, 5, 0);
  ASSERT_NE(e->getClientPixelFormat(), nullptr);
  EXPECT_TRUE(*e->getClientPixelFormat() == want);
}

// The region grows outwards to a 16 pixel grid that starts at the origin. With origin 8,8 the grid
// lines lie at -8, 8 and 24, so 5 to 20 becomes -8 to 24. A region already on the grid stays as it
// is.
TEST_F(VideoEncoderRfbTest, AlignsRegionsToItsTileGrid) {
  auto e = make("enc=0");
  const struct {
    Rect in;
    Point origin;
    Rect out;
  } cases[] = {
      {Rect(5, 5, 20, 20), Point(0, 0), Rect(0, 0, 32, 32)},
      {Rect(5, 5, 20, 20), Point(8, 8), Rect(-8, -8, 24, 24)},
      {Rect(16, 32, 48, 64), Point(0, 0), Rect(16, 32, 48, 64)},
  };
  for (const auto& c : cases) {
    Region r(c.in);
    e->alignRegion(r, c.origin);
    EXPECT_TRUE(sameArea(r, Region(c.out))) << r.debugText().c_str();
  }
}

// The name is matched with its case, and the clock rate and the extra parameter must fit as well.
// The delete frees the encoder should a format be accepted after all.
TEST_F(VideoEncoderRfbTest, RefusesOtherFormatsAndTooSmallPayloads) {
  VideoEncoderFactoryRfb factory(&owner);
  for (const rtp::MediaFormat& mf : {rtp::MediaFormat(96, "rfb", 100000, nullptr, ""),
                                     rtp::MediaFormat(96, "RFB", 90000, nullptr, ""),
                                     rtp::MediaFormat(96, "RFB", 100000, "2", "")}) {
    EXPECT_THROW(delete factory.createEncoder(&recorder, mf), plat::Exception);
  }
  auto e = make("enc=0");
  ManagedPixelBuffer pb(pixelFormatRgb888(), Rect(0, 0, 16, 16));
  // The headers of a first payload take 26 + 2 = 28 bytes, which would leave no room for a record,
  // so 29 is the smallest limit that works.
  EXPECT_THROW(e->startFrame(frame(&pb, Region(pb.getRect()), 28)), plat::Exception);
  // The failed frame leaves nothing to encode.
  uint32_t pixels = 0;
  EXPECT_TRUE(e->encode(pixels));
  EXPECT_TRUE(recorder.sent.empty());

  // A preferred encoding without an encoder fails the frame, not the
  // process.
  owner.preferred = 7;
  // A preferred encoding on the list is chosen without asking whether it has an encoder, so the
  // error appears only in startFrame().
  auto unregistered = make("enc=7,0");
  EXPECT_EQ(unregistered->currentEncoding(), 7);
  EXPECT_THROW(unregistered->startFrame(frame(&pb, Region(pb.getRect()), 1400)), plat::Exception);
  EXPECT_TRUE(unregistered->encode(pixels));
  EXPECT_TRUE(recorder.sent.empty());
}

// The first frame has 64 raw tiles, more than one encode() call sends. The second is a single tile
// that fits one payload, so exactly one more payload must arrive, and it must begin a frame rather
// than continue an old record.
TEST_F(VideoEncoderRfbTest, ANewFrameDropsTheUnsentRest) {
  auto e = make("enc=0");
  ManagedPixelBuffer pb(pixelFormatRgb888(), Rect(0, 0, 256, 64));
  noise(pb, 9);
  e->startFrame(frame(&pb, Region(pb.getRect()), 1400));
  uint32_t pixels = 0;
  ASSERT_FALSE(e->encode(pixels));
  EXPECT_GT(pixels, 0u);
  size_t before = recorder.sent.size();
  e->startFrame(frame(&pb, Region(Rect(0, 0, 16, 16)), 1400));
  run(*e);
  ASSERT_EQ(recorder.sent.size(), before + 1);
  PayloadReader reader;
  reader.read(recorder.sent.back());
  EXPECT_TRUE(reader.frameStarts.back());
  ASSERT_EQ(reader.records.size(), 1u);
}

// The packetiser's own copy of the frame, its RTP headers and packet limit,
// around the encoder that the factory makes.
struct PacketCollector : rtp::VideoPacketiser::Callback {
  // May be called several times for a frame, so the packets accumulate and the end flag, once set,
  // stays set. The RTP header is cut off so that the payload reader can be used unchanged.
  void packetsReady(std::vector<rtp::VideoPacket>& packets, uint32_t, bool complete) override {
    for (rtp::VideoPacket& p : packets) {
      const uint8_t* b = p.buf.data();
      sent.push_back({p.marker, Bytes(b + rtp::RtpWriter::kHeaderSize, b + p.buf.length()),
                      p.region, p.hasCopyRect});
    }
    ended = ended || complete;
  }
  void packetiseFailed(const char* text) override {
    failure = text;
    // Also ends the wait, so that a failure is reported at once and not as a timeout.
    ended = true;
  }
  std::vector<Sent> sent;
  std::string failure;
  bool ended = false;
};

TEST_F(VideoEncoderRfbTest, FramesGoThroughThePacketiser) {
  // Declared before the packetiser and thus destroyed after it. The packets arrive only while this
  // loop runs, which is why the test has to wait for the collector.
  io::FdSelectManager loop;
  PacketCollector collector;
  rtp::TimerVideoPacketiser packetiser(&collector);
  VideoEncoderFactoryRfb factory(&owner);
  packetiser.getEncoder(rtp::MediaFormat(96, "RFB", 100000, nullptr, "enc=16,1"), &factory);
  ManagedPixelBuffer pb(pixelFormatRgb888(), Rect(0, 0, 96, 64));
  noise(pb, 5);
  rtp::VideoFrame f = frame(&pb, Region(pb.getRect()), 1488);
  f.time = 1000000;
  packetiser.packetise(f, 0x1234);
  ASSERT_TRUE(iotest::runUntil(loop, [&] { return collector.ended; }));
  EXPECT_EQ(collector.failure, "");
  ASSERT_GT(collector.sent.size(), 1u);
  PayloadReader reader(96, 64);
  for (size_t i = 0; i < collector.sent.size(); i++) {
    EXPECT_EQ(collector.sent[i].last, i + 1 == collector.sent.size());
    ASSERT_NO_FATAL_FAILURE(reader.read(collector.sent[i]));
  }
  for (int y = 0; y < 64; y++)
    for (int x = 0; x < 96; x++) ASSERT_EQ(reader.pixel(x, y), argb(pb, x, y)) << x << "," << y;
}

}  // namespace
}  // namespace rfb
