// The JPEG encoder against libjpeg-turbo used directly, decoded by the
// reference viewer's own decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

// clang-format off
#include <jpeglib.h>
// clang-format on

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rfb/ManagedPixelBuffer.h"
#include "kqcore/base/rfb/Region.h"
#include "kqcore/libs/rfbenc/EncoderParams.h"
#include "kqcore/libs/rfbenc/JpegEncoder.h"
#include "kqcore/libs/rfbenc/RecordingCallback_test.h"
#include "kqcore/libs/rfbenc/TestImages_test.h"
#include "tools/refviewer/Framebuffer.h"
#include "tools/refviewer/JpegDecoder.h"

namespace rfb {
namespace {

using Bytes = std::vector<uint8_t>;

// Reports a chosen protocol version. JpegEncoder reads majorVersion() once, in its constructor, so
// the version has to be set before the encoder is built.
class VersionCallback : public RecordingCallback {
 public:
  explicit VersionCallback(int major) : major(major) {}
  int majorVersion() override { return major; }
  // A copy of the bytes of record i; at() throws if fewer records were made, so a missing image
  // fails the test instead of reading past the end.
  Bytes data(size_t i) const {
    const Record& rec = records.at(i);
    return Bytes(dataOf(rec), dataOf(rec) + lengthOf(rec));
  }
  int major;
};

// The marker codes of an image up to its first scan.
std::vector<int> headerMarkers(const Bytes& jpeg) {
  std::vector<int> out;
  // Skips the two bytes of the start-of-image marker, which has no length field.
  size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    int m = jpeg[i + 1];
    out.push_back(m);
    // After the scan header comes entropy-coded data, which has no segment lengths to step by.
    if (m == 0xDA) break;
    // The big-endian length counts its own two bytes but not the marker's: a length of 0x0043 (67)
    // moves i on by 69.
    i += 2 + (size_t(jpeg[i + 2]) << 8 | jpeg[i + 3]);
  }
  return out;
}

bool has(const std::vector<int>& v, int m) {
  return std::find(v.begin(), v.end(), m) != v.end();
}

// What libjpeg-turbo makes of the same RGB pixels with the encoder's
// settings: default parameters (4:2:0), the quality, the fast DCT.
Bytes directJpeg(const Bytes& rgb, int w, int h, int quality) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  // With a null buffer the library allocates the output itself, and the caller has to free it.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = JDIMENSION(w);
  c.image_height = JDIMENSION(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  c.dct_method = JDCT_IFAST;
  // TRUE writes all tables, so the image decodes on its own. The encoder passes FALSE, which
  // leaves out tables already sent.
  jpeg_start_compress(&c, TRUE);
  for (int y = 0; y < h; y++) {
    JSAMPROW row = const_cast<JSAMPROW>(&rgb[size_t(y) * size_t(w) * 3]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  // out and size are final only after this call, which flushes the last bytes.
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes result(out, out + size);
  free(out);
  return result;
}

// Peak signal-to-noise ratio in dB over all three channels, with rgb packed in rows as wide as fb.
// A mean square error of 65.025 gives 10 * log10(65025 / 65.025) = 30. Identical images would
// divide by zero and get 99 instead.
double psnr(const refviewer::Framebuffer& fb, const Bytes& rgb) {
  double sum = 0;
  for (int y = 0; y < fb.height(); y++)
    for (int x = 0; x < fb.width(); x++) {
      uint32_t p = fb.at(x, y);
      const uint8_t* q = &rgb[(size_t(y) * size_t(fb.width()) + size_t(x)) * 3];
      int d[3] = {int(p >> 16 & 255) - q[0], int(p >> 8 & 255) - q[1], int(p & 255) - q[2]};
      for (int v : d) sum += double(v) * v;
    }
  double mse = sum / (3.0 * fb.width() * fb.height());
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The decoder is the caller's, so that tables from one image can serve the next one. The position
// check catches bytes left over after the image.
refviewer::Framebuffer decode(refviewer::JpegDecoder& dec, const Bytes& jpeg, int w, int h) {
  refviewer::Framebuffer fb(w, h);
  rdr::MemInStream in(jpeg.data(), int(jpeg.size()));
  dec.decodeImage(refviewer::Rect{0, 0, w, h}, in, fb);
  EXPECT_EQ(in.pos(), int(jpeg.size())) << "decoder stopped before the end of the image";
  return fb;
}

// The server's formats the encoder meets: byte-aligned channels are read
// in place, the others through the translator.
struct FormatCase {
  const char* name;
  PixelFormat pf;
};
// The first four have channel shifts that are multiples of 8. For the big-endian one, red at shift
// 16 is byte 3 - 16 / 8 = 1, hence X, R, G, B in memory. The last has shifts 2, 10 and 18 and so
// needs the translator.
const FormatCase kFormats[] = {
    {"bgrx", PixelFormat(32, 24, false, true, 255, 255, 255, 16, 8, 0)},
    {"rgbx", PixelFormat(32, 24, false, true, 255, 255, 255, 0, 8, 16)},
    {"xrgb big-endian", PixelFormat(32, 24, true, true, 255, 255, 255, 16, 8, 0)},
    {"rgb 24-bit", PixelFormat(24, 24, false, true, 255, 255, 255, 0, 8, 16)},
    {"channels off byte lines", PixelFormat(32, 24, false, true, 255, 255, 255, 2, 10, 18)},
};

TEST(JpegEncoder, QualityMatchesLibjpegForEveryFormat) {
  // Neither side is a multiple of 16, so the right and bottom edges have partial blocks, and the
  // last band passed to the library has 45 - 32 = 13 rows.
  const int w = 67, h = 45;
  Bytes rgb = testimage::photo(w, h, 7);
  for (const FormatCase& fc : kFormats) {
    ManagedPixelBuffer pb(fc.pf, Rect(0, 0, w, h));
    testimage::fill(pb, rgb);
    for (int quality : {10, 50, 95}) {
      SCOPED_TRACE(std::string(fc.name) + " quality " + std::to_string(quality));
      VersionCallback cb(4);
      JpegEncoder enc(&cb, kEncodingJPEG);
      enc.compressor().setQuality(quality);
      enc.writeRect(Rect(0, 0, w, h), nullptr, &pb);
      // Two decoders, so that neither image can be decoded with the other's tables.
      refviewer::JpegDecoder ours, theirs;
      double mine = psnr(decode(ours, cb.data(0), w, h), rgb);
      double direct = psnr(decode(theirs, directJpeg(rgb, w, h, quality), w, h), rgb);
      EXPECT_NEAR(mine, direct, 0.1);
      // The comparison above would also pass if both images were equally bad; this sets a floor.
      EXPECT_GT(mine, 20.0);
    }
  }
}

TEST(JpegEncoder, InPlaceAndTranslatedReadsGiveTheSameImage) {
  // 33 rows make bands of 16, 16 and 1, so a band of a single row is read both ways too.
  const int w = 40, h = 33;
  Bytes rgb = testimage::photo(w, h, 3);
  // The image of the first format, which is read in place; the others must match it byte for byte,
  // at the same default quality.
  Bytes first;
  for (const FormatCase& fc : kFormats) {
    SCOPED_TRACE(fc.name);
    ManagedPixelBuffer pb(fc.pf, Rect(0, 0, w, h));
    testimage::fill(pb, rgb);
    VersionCallback cb(4);
    JpegEncoder enc(&cb, kEncodingJPEG);
    enc.writeRect(Rect(0, 0, w, h), nullptr, &pb);
    if (first.empty())
      first = cb.data(0);
    else
      EXPECT_EQ(cb.data(0), first);
  }
}

// Markers and tables per protocol version, over two images of one encoder.
TEST(JpegEncoder, TablesAndMarkersFollowTheVersion) {
  struct Case {
    int major;
    bool jrle;
    bool jfif;  // in every image
    bool tablesFirst;
    bool qualityByte;
  };
  const Case cases[] = {
      {3, false, true, true, false},
      {3, true, false, true, false},
      {4, false, false, true, false},
      {6, false, false, false, true},
  };
  const int w = 32, h = 16;
  Bytes rgb = testimage::photo(w, h, 11);
  ManagedPixelBuffer pb(kFormats[0].pf, Rect(0, 0, w, h));
  testimage::fill(pb, rgb);
  for (const Case& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.major) + (c.jrle ? " jrle" : ""));
    VersionCallback cb(c.major);
    JpegEncoder enc(&cb, kEncodingJPEG, c.jrle);
    enc.writeRect(Rect(0, 0, w, h), nullptr, &pb);
    enc.writeRect(Rect(0, 0, w, h), nullptr, &pb);
    // One decoder for both images of a case, since the second comes without tables.
    refviewer::JpegDecoder dec;
    for (size_t i = 0; i < 2; i++) {
      Bytes d = cb.data(i);
      if (c.qualityByte) {
        ASSERT_FALSE(d.empty());
        EXPECT_EQ(d[0], jpegQuality);
        // Without the quality byte, the checks below find the image at the same offset for every
        // version.
        d.erase(d.begin());
      }
      ASSERT_GE(d.size(), 4u);
      EXPECT_EQ(d[0], 0xFF);
      EXPECT_EQ(d[1], 0xD8);
      std::vector<int> m = headerMarkers(d);
      EXPECT_EQ(has(m, 0xE0), c.jfif);
      // Tables are due in the first image only, and from version 6 on in neither. 0xE0 above is
      // the JFIF marker.
      EXPECT_EQ(has(m, 0xDB), c.tablesFirst && i == 0) << "quantisation tables";
      EXPECT_EQ(has(m, 0xC4), c.tablesFirst && i == 0) << "Huffman tables";
      // The second image decodes with the tables of the first.
      if (c.tablesFirst) {
        // Images of version 6 are not decoded here, as they carry no tables at all.
        EXPECT_GT(psnr(decode(dec, d, w, h), rgb), 25.0);
      }
    }
  }
}

// A stream whose window is small: the library fills it again and again.
class SmallWindowStream : public rdr::OutStream {
 public:
  // The window of 600 bytes is larger than the 512 the compressor asks for before each library
  // call, so overrun can always meet that request by emptying buf.
  SmallWindowStream() { ptr = buf, end = buf + sizeof(buf); }
  int length() override { return int(sink.size() + size_t(ptr - buf)); }
  int spaceAvailable() override { return kUnlimited; }
  // Moves everything written so far to the sink and starts the window over. The answer is one
  // item, which fits because itemSize is at most the size of buf.
  int overrun(int itemSize, int) override {
    EXPECT_LE(itemSize, int(sizeof(buf)));
    sink.insert(sink.end(), buf, ptr);
    ptr = buf;
    return 1;
  }
  Bytes all() {
    // Flushes the bytes still in the window, so the next write after all() starts with an empty
    // one.
    overrun(1, 1);
    return sink;
  }
  uint8_t buf[600];
  Bytes sink;
};

// A w×h image of noise in the first format.
struct NoiseImage {
  NoiseImage(int w, int h, int seed) : pb(kFormats[0].pf, Rect(0, 0, w, h)) {
    testimage::fill(pb, testimage::noise(w, h, seed));
  }
  ManagedPixelBuffer pb;
};

TEST(JpegEncoder, ImageLargerThanTheWindowArrivesWhole) {
  const int w = 128, h = 96;
  NoiseImage noise(w, h, 5);
  ManagedPixelBuffer& pb = noise.pb;
  VersionCallback cb(4);
  JpegCompressor whole(4, false), windowed(4, false);
  whole.setQuality(95);
  windowed.setQuality(95);
  rdr::MemOutStream mem;
  whole.compress(Rect(0, 0, w, h), &mem, &pb);
  SmallWindowStream small;
  windowed.compress(Rect(0, 0, w, h), &small, &pb);
  Bytes expected(mem.data(), mem.data() + mem.length());
  // Eight library calls make this image: the start, 96 / 16 = 6 bands and the finish. More than
  // 6000 bytes in eight calls means that at least one wrote more than the 600-byte window holds,
  // so the overflow buffer was really used.
  ASSERT_GT(expected.size(), 10 * sizeof(small.buf));
  EXPECT_EQ(small.all(), expected);
}

// Images one after another through a small window: the buffer for what
// goes past it is reused, never more than one image's bytes.
TEST(JpegEncoder, OverflowIsReusedFromImageToImage) {
  const int w = 128, h = 96;
  NoiseImage noise(w, h, 5);
  ManagedPixelBuffer& pb = noise.pb;
  JpegCompressor comp(4, false);
  comp.setQuality(95);
  SmallWindowStream small;
  size_t held = 0;
  for (int i = 0; i < 40; i++) {
    // all() also empties the window, so each image starts from the same stream state and the
    // difference of the two sizes is exactly one image.
    size_t before = small.all().size();
    comp.compress(Rect(0, 0, w, h), &small, &pb);
    size_t image = small.all().size() - before;
    // heldBytes() is the buffer's capacity, not the bytes in use, so this also bounds the room
    // that growing adds in advance.
    ASSERT_LE(comp.heldBytes(), image) << "after image " << i;
    // Taken after the second image, because the first also carries the tables. From then on every
    // image is the same, and the buffer has no reason to grow.
    if (i == 1) held = comp.heldBytes();
  }
  EXPECT_GT(held, 0u);
  EXPECT_EQ(comp.heldBytes(), held);
}

// Noise at quality 100, the largest image a frame gives, within the bytes
// a pixel that the limit allows.
TEST(JpegEncoder, TheLimitHoldsAFrameAtTheHighestQuality) {
  const int w = 256, h = 256;
  NoiseImage noise(w, h, 13);
  ManagedPixelBuffer& pb = noise.pb;
  // Version 3 without jrle writes the JFIF marker and the tables too, so the measured length
  // includes the headers.
  JpegCompressor comp(3, false);
  comp.setQuality(100);
  rdr::MemOutStream out;
  comp.compress(Rect(0, 0, w, h), &out, &pb);
  // 256 * 256 * 3 = 196608 bytes, without the 65536 that kMaxImageBytes adds for headers.
  EXPECT_LE(size_t(out.length()), size_t(w) * h * 3);
  EXPECT_GE(JpegCompressor::kMaxImageBytes, size_t(8192) * 8192 * 3);
}

// An image past the limit fails like a library error, whether its bytes
// went to the overflow or straight into a wide window, and holds no more
// than the limit; the next image goes out whole, as from a new compressor.
TEST(JpegEncoder, AnImagePastTheLimitFails) {
  const int w = 128, h = 96;
  NoiseImage noise(w, h, 21);
  ManagedPixelBuffer& pb = noise.pb;
  const size_t limit = 6000;
  // The two windows reach the limit in different places: with the small one makeOverflowRoom
  // refuses to grow and the library reports an error; with the wide one State::call compares the
  // byte count after a library call has returned.
  for (bool windowed : {true, false}) {
    SCOPED_TRACE(windowed ? "small window" : "wide window");
    JpegCompressor comp(4, false);
    comp.setQuality(95);
    comp.setImageLimit(limit);
    SmallWindowStream small;
    rdr::MemOutStream wide(1 << 20);
    rdr::OutStream* os = windowed ? static_cast<rdr::OutStream*>(&small) : &wide;
    try {
      comp.compress(Rect(0, 0, w, h), os, &pb);
      ADD_FAILURE() << "an image past the limit went out";
    } catch (const JpegException& e) {
      // Both paths word the message alike, with the limit set above rather than the default.
      EXPECT_STREQ(e.str(), "JPEG error: image larger than 6000 bytes");
    }
    EXPECT_LE(comp.heldBytes(), limit);

    // The image a new compressor makes, tables and all.
    comp.setImageLimit(JpegCompressor::kMaxImageBytes);
    rdr::MemOutStream good, expected;
    comp.compress(Rect(0, 0, w, h), &good, &pb);
    // Equal bytes show that the failed image left nothing behind: the tables are sent again,
    // although the failed image may already have contained them.
    JpegCompressor fresh(4, false);
    fresh.setQuality(95);
    fresh.compress(Rect(0, 0, w, h), &expected, &pb);
    // The whole image really is over the limit, so its size explains the failure above.
    EXPECT_GT(size_t(good.length()), limit);
    EXPECT_EQ(Bytes(good.data(), good.data() + good.length()),
              Bytes(expected.data(), expected.data() + expected.length()));
    // The limit counts images only.
    comp.setImageLimit(limit);
    // The byte count of the last image is still above the limit here. setQuality passes because no
    // stream is set outside an image, and State::call then skips the check.
    EXPECT_NO_THROW(comp.setQuality(80));
  }
}

TEST(JpegEncoder, FailuresLeaveTheCompressorUsable) {
  const int w = 48, h = 32;
  Bytes rgb = testimage::photo(w, h, 9);
  ManagedPixelBuffer pb(kFormats[0].pf, Rect(0, 0, w, h));
  testimage::fill(pb, rgb);
  JpegCompressor comp(4, false);

  // A library error: the library refuses an empty image.
  rdr::MemOutStream out;
  try {
    // Left and right are both 5, so the width is 0 and starting the image fails.
    comp.compress(Rect(5, 5, 5, 9), &out, &pb);
    ADD_FAILURE() << "empty image accepted";
  } catch (const JpegException& e) {
    EXPECT_EQ(std::string(e.str()).rfind("JPEG error: ", 0), 0u) << e.str();
  }

  // The stream fails in the middle of an image.
  rdr::MemOutStream full(64, 300);
  // A stream's exception passes through State::call without its cleanup. The next compress
  // therefore resets the stream and overflow state itself, and aborts an image left open.
  EXPECT_THROW(comp.compress(Rect(0, 0, w, h), &full, &pb), rdr::OutStreamFull);

  rdr::MemOutStream good;
  comp.compress(Rect(0, 0, w, h), &good, &pb);
  Bytes d(good.data(), good.data() + good.length());
  // A new decoder has no tables from earlier images, so decoding shows that this image brought its
  // own.
  refviewer::JpegDecoder dec;
  EXPECT_GT(psnr(decode(dec, d, w, h), rgb), 25.0);
}

TEST(JpegEncoder, ConfigurationSetsTheQuality) {
  struct Case {
    Bytes msg;
    // -2 can be neither a quality from 0 to 100 nor the -1 of a compressor whose quality is not
    // yet set.
    int qualityAfter;  // -2: the message is refused
    int consumed;
  };
  const Case cases[] = {
      {{0, 1, 0, 0, 0, 90}, 90, 6},
      {{0, 1, 0, 0, 0, 100}, 100, 6},
      {{0, 1, 0, 0, 0, 0}, 0, 6},
      {{0, 1, 0, 0, 0, 101}, -2, 6},
      {{0, 1, 0xFF, 0xFF, 0xFF, 0xFF}, -2, 6},
      {{0, 2, 0, 0, 0, 90}, 50, 2},  // unknown id: the rest is not read
  };
  for (const Case& c : cases) {
    VersionCallback cb(4);
    JpegEncoder enc(&cb, kEncodingJPEG);
    // Also ties the 50 expected after the unknown id to the default, so that row shows an
    // unchanged quality.
    ASSERT_EQ(enc.compressor().quality(), jpegQuality);
    rdr::MemInStream in(c.msg.data(), int(c.msg.size()));
    if (c.qualityAfter == -2) {
      EXPECT_THROW(enc.processConfig(in), plat::ProtocolError);
      // The range check comes before setQuality, so a refused message changes nothing.
      EXPECT_EQ(enc.compressor().quality(), jpegQuality);
    } else {
      EXPECT_TRUE(enc.processConfig(in));
      EXPECT_EQ(enc.compressor().quality(), c.qualityAfter);
      EXPECT_EQ(in.pos(), c.consumed);
    }
  }
}

TEST(JpegEncoder, AlignsToTheSixteenPixelGridAtTheOrigin) {
  VersionCallback cb(4);
  JpegEncoder enc(&cb, kEncodingJPEG);
  struct Case {
    Rect in;
    Point origin;
    Rect out;
  };
  // In the last case the grid has columns at 5 and 21 and rows at 3, 19 and 35, so the pixel at
  // (20, 20) lies in the cell from (5, 19) to (21, 35).
  const Case cases[] = {
      {Rect(0, 0, 17, 5), Point(0, 0), Rect(0, 0, 32, 16)},
      {Rect(20, 20, 21, 21), Point(0, 0), Rect(16, 16, 32, 32)},
      {Rect(20, 20, 21, 21), Point(5, 3), Rect(5, 19, 21, 35)},
  };
  for (const Case& c : cases) {
    Region r(c.in);
    enc.alignRegion(r, c.origin);
    EXPECT_EQ(r.getBoundingRect(), c.out);
    // The bounding rectangle alone would not show a region broken into several pieces.
    EXPECT_EQ(r.numRects(), 1);
  }
}

}  // namespace
}  // namespace rfb
