// JRLE through the reference viewer's decoder: which tiles go out as JPEG
// and which as ZRLE, how they form runs, and what the viewer then shows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rfb/ManagedPixelBuffer.h"
#include "kqcore/libs/rfbenc/EncoderParams.h"
#include "kqcore/libs/rfbenc/JrleEncoder.h"
#include "kqcore/libs/rfbenc/RecordingCallback_test.h"
#include "kqcore/libs/rfbenc/TestImages_test.h"
#include "tools/refviewer/Framebuffer.h"
#include "tools/refviewer/JrleDecoder.h"

namespace rfb {
namespace {

using Bytes = std::vector<uint8_t>;
using Shapes = std::vector<std::pair<int, int>>;  // width and kind of each run

const PixelFormat kNative24(32, 24, false, true, 255, 255, 255, 16, 8, 0);
const PixelFormat kNative8(8, 8, false, true, 7, 7, 3, 0, 3, 6);
constexpr int J = JrleEncoder::kJpeg, Z = JrleEncoder::kZrle;

// The photograph on the left photoWidth columns, text on the rest.
Bytes mixed(int w, int h, int photoWidth) {
  Bytes out = testimage::text(w, h), photo = testimage::photo(w, h, 4);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < photoWidth; x++)
      for (size_t c = 0; c < 3; c++) {
        size_t i = (size_t(y) * size_t(w) + size_t(x)) * 3 + c;
        out[i] = photo[i];
      }
  return out;
}

// One encoder and one viewer, over frames of one size.
struct Session {
  Session(const PixelFormat& nativePF, int w, int h)
      : native(nativePF, Rect(0, 0, w, h)),
        viewerPb(kNative24, Rect(0, 0, w, h)),
        enc(&cb, kEncodingJRLE),
        fb(w, h) {}

  void show(const Bytes& rgb) {
    shown = rgb;
    testimage::fill(native, rgb);
    testimage::fill(viewerPb, rgb);
  }
  // Encodes r and decodes it with `dec`; false when data are left over.
  bool send(const Rect& r, refviewer::JrleDecoder& d) {
    enc.writeRect(r, &viewerPb, &native);
    const RecordingCallback::Record& rec = cb.records.back();
    EXPECT_EQ(rec.encoding, kEncodingJRLE);
    rdr::MemInStream in(cb.dataOf(rec), cb.lengthOf(rec));
    refviewer::PixelFormat pf;  // 32 bits, blue lowest: as viewerPb
    d.decode(refviewer::Rect{r.tl.x, r.tl.y, r.width(), r.height()}, in, pf, fb);
    return in.pos() == cb.lengthOf(rec);
  }
  bool send(const Rect& r) { return send(r, dec); }
  // The largest difference of a channel inside a.
  int maxError(const refviewer::Rect& a) const {
    int worst = 0;
    for (int y = a.y; y < a.y + a.h; y++)
      for (int x = a.x; x < a.x + a.w; x++) {
        uint32_t p = fb.at(x, y);
        const uint8_t* q = &shown[(size_t(y) * size_t(fb.width()) + size_t(x)) * 3];
        int d[3] = {int(p >> 16 & 255) - q[0], int(p >> 8 & 255) - q[1], int(p & 255) - q[2]};
        for (int v : d) worst = std::max(worst, std::abs(v));
      }
    return worst;
  }
  Shapes shapes() const {
    Shapes out;
    for (const auto& run : dec.lastRuns()) out.emplace_back(run.rect.w, run.kind);
    return out;
  }

  RecordingCallback cb;
  ManagedPixelBuffer native, viewerPb;
  JrleEncoder enc;
  refviewer::JrleDecoder dec;
  refviewer::Framebuffer fb;
  Bytes shown;
};

TEST(JrleEncoder, RunsFollowTheTileKinds) {
  struct Case {
    const char* name;
    const PixelFormat* native;
    int w, h, photoWidth;
    Shapes runs;  // band after band
  };
  const Case cases[] = {
      {"text", &kNative24, 40, 20, 0, {{40, Z}, {40, Z}}},
      {"photo at depth 8", &kNative8, 40, 16, 40, {{40, Z}}},
      {"photo", &kNative24, 40, 16, 40, {{40, J}}},
      {"photo, photo, text", &kNative24, 48, 16, 32, {{32, J}, {16, Z}}},
      {"photo, then a text edge of 8", &kNative24, 24, 16, 16, {{16, J}, {8, Z}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(*c.native, c.w, c.h);
    s.show(mixed(c.w, c.h, c.photoWidth));
    ASSERT_TRUE(s.send(Rect(0, 0, c.w, c.h)));
    EXPECT_EQ(s.shapes(), c.runs);
    for (const auto& run : s.dec.lastRuns()) {
      if (c.native != &kNative24) continue;
      if (run.kind == Z)
        EXPECT_LE(s.maxError(run.rect), 3) << "ZRLE runs carry rgb666 colours";
      else
        EXPECT_LE(s.maxError(run.rect), 80) << "a JPEG run is near the photograph";
    }
    if (c.photoWidth == 0) {
      EXPECT_EQ(s.maxError({0, 0, c.w, c.h}), 0) << "black and white exactly";
    }
  }
}

TEST(JrleEncoder, StreamsRunOnFromRectangleToRectangle) {
  const int w = 64, h = 32;
  Session s(kNative24, w, h);
  s.show(mixed(w, h, 32));
  // The later rectangles lean on the deflate stream and the JPEG tables of
  // the first.
  for (const Rect& r : {Rect(0, 0, 64, 16), Rect(0, 16, 64, 32), Rect(0, 0, 64, 32)}) {
    ASSERT_TRUE(s.send(r));
    Shapes band = {{32, J}, {32, Z}};
    Shapes all;
    for (int y = r.tl.y; y < r.br.y; y += 16) all.insert(all.end(), band.begin(), band.end());
    EXPECT_EQ(s.shapes(), all);
    EXPECT_LE(s.maxError({32, r.tl.y, 32, r.height()}), 3);
    EXPECT_LE(s.maxError({0, r.tl.y, 32, r.height()}), 80);
  }
  // A text-only rectangle after reset: a new deflate stream that a fresh
  // viewer follows.
  s.show(mixed(w, h, 0));
  s.enc.reset();
  refviewer::JrleDecoder fresh;
  ASSERT_TRUE(s.send(Rect(0, 0, 64, 32), fresh));
  EXPECT_EQ(s.maxError({0, 0, w, h}), 0);
}

TEST(JrleEncoder, ReducedFormatComesFromTheSetting) {
  struct Case {
    const char* value;
    PixelFormat expected;
  };
  const Case cases[] = {
      {"rgb666", PixelFormat(32, 18, false, true, 63, 63, 63, 12, 6, 0)},
      {"xyz", PixelFormat(16, 15, false, true, 31, 31, 31, 10, 5, 0)},
      {"bgr233", PixelFormat(8, 8, false, true, 7, 7, 3, 0, 3, 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    jrleReducedFormat.setParam(c.value, 10);
    RecordingCallback cb;
    JrleEncoder enc(&cb, 999);
    jrleReducedFormat.unsetParam(10, true);
    EXPECT_EQ(enc.encoding, kEncodingJRLE);
    EXPECT_TRUE(enc.reducedFormat() == c.expected);
  }
}

}  // namespace
}  // namespace rfb
