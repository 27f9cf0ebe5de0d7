// The lossy encoders on 1920x1080 frames. JPEG on a photograph-like frame
// beside libjpeg-turbo used directly on the same pixels with the same
// settings (quality, 4:2:0, fast DCT, the pixels read in place): the
// encoder's figure should stay at or above 0.9 of the direct one (argument:
// quality). JRLE on a photograph, on text and on the two side by side.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

// clang-format off
#include <jpeglib.h>
// clang-format on

#include "kqcore/base/rdr/FixedMemOutStream.h"
#include "kqcore/base/rfb/ManagedPixelBuffer.h"
#include "kqcore/libs/rfbenc/EncoderCallback.h"
#include "kqcore/libs/rfbenc/JpegCompressor.h"
#include "kqcore/libs/rfbenc/JrleEncoder.h"
#include "kqcore/libs/rfbenc/TestImages_test.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

// The server's usual frame: 32 bits, blue in the lowest byte.
const rfb::PixelFormat& serverFormat() {
  static const rfb::PixelFormat pf(32, 24, false, true, 255, 255, 255, 16, 8, 0);
  return pf;
}
// Whole bytes in no order the library reads in place: every row goes
// through the translator.
const rfb::PixelFormat& oddFormat() {
  static const rfb::PixelFormat pf(32, 24, false, true, 255, 255, 255, 2, 10, 18);
  return pf;
}

rfb::ManagedPixelBuffer& frame(const rfb::PixelFormat& pf) {
  static std::vector<uint8_t> rgb = rfb::testimage::photo(kWidth, kHeight, 1);
  static std::unique_ptr<rfb::ManagedPixelBuffer> usual, odd;
  auto& slot = pf == serverFormat() ? usual : odd;
  if (!slot) {
    slot = std::make_unique<rfb::ManagedPixelBuffer>(pf, rfb::Rect(0, 0, kWidth, kHeight));
    rfb::testimage::fill(*slot, rgb);
  }
  return *slot;
}

void setCounters(benchmark::State& state, double bytesOut) {
  double pixels = double(kWidth) * kHeight;
  state.counters["Mpixel/s"] =
      benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes/pixel"] = bytesOut / pixels;
}

void encoder(benchmark::State& state, const rfb::PixelFormat& pf) {
  rfb::ManagedPixelBuffer& pb = frame(pf);
  rfb::JpegCompressor comp(4, false);
  comp.setQuality(int(state.range(0)));
  std::vector<uint8_t> out(size_t(kWidth) * kHeight * 4);
  rdr::FixedMemOutStream os;
  for (auto _ : state) {
    os.setBuffer(out.data(), int(out.size()));
    comp.compress(pb.getRect(), &os, &pb);
    benchmark::DoNotOptimize(out.data());
  }
  setCounters(state, os.length());
}

void BM_JpegEncoder(benchmark::State& state) {
  encoder(state, serverFormat());
}
BENCHMARK(BM_JpegEncoder)->Arg(50)->Arg(90)->Unit(benchmark::kMillisecond);

void BM_JpegEncoderTranslated(benchmark::State& state) {
  encoder(state, oddFormat());
}
BENCHMARK(BM_JpegEncoderTranslated)->Arg(50)->Arg(90)->Unit(benchmark::kMillisecond);

void BM_LibjpegDirect(benchmark::State& state) {
  rfb::ManagedPixelBuffer& pb = frame(serverFormat());
  int stride = 0;
  const uint8_t* px = pb.getPixels(pb.getRect(), &stride);
  std::vector<JSAMPROW> rows(kHeight);
  for (int y = 0; y < kHeight; y++)
    rows[size_t(y)] = const_cast<JSAMPROW>(px + size_t(y) * size_t(stride) * 4);
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  c.image_width = kWidth;
  c.image_height = kHeight;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, int(state.range(0)), TRUE);
  c.dct_method = JDCT_IFAST;
  c.input_components = 4;
  c.in_color_space = JCS_EXT_BGRX;
  std::vector<uint8_t> out(size_t(kWidth) * kHeight * 4);
  unsigned long size = 0;
  for (auto _ : state) {
    unsigned char* buf = out.data();
    size = out.size();
    jpeg_mem_dest(&c, &buf, &size);
    jpeg_start_compress(&c, FALSE);
    jpeg_write_scanlines(&c, rows.data(), kHeight);
    jpeg_finish_compress(&c);
    benchmark::DoNotOptimize(buf);
  }
  jpeg_destroy_compress(&c);
  setCounters(state, double(size));
}
BENCHMARK(BM_LibjpegDirect)->Arg(50)->Arg(90)->Unit(benchmark::kMillisecond);

// Lends the scratch buffer; the data go to the stream the benchmark gives.
class SinkCallback : public rfb::EncoderCallback {
 public:
  rdr::OutStream* startRect(const rfb::Rect&, int, bool) override { return nullptr; }
  void endRect(bool) override {}
};

enum Content { kPhoto, kText, kMixed };

void BM_Jrle(benchmark::State& state) {
  int w = kWidth, h = kHeight;
  std::vector<uint8_t> rgb;
  switch (Content(state.range(0))) {
    case kPhoto:
      rgb = rfb::testimage::photo(w, h, 1);
      break;
    case kText:
      rgb = rfb::testimage::text(w, h);
      break;
    case kMixed: {
      rgb = rfb::testimage::text(w, h);
      std::vector<uint8_t> photo = rfb::testimage::photo(w, h, 1);
      for (int y = 0; y < h; y++)
        std::copy_n(&photo[size_t(y) * size_t(w) * 3], size_t(w / 2) * 3,
                    &rgb[size_t(y) * size_t(w) * 3]);
      break;
    }
  }
  rfb::ManagedPixelBuffer native(serverFormat(), rfb::Rect(0, 0, w, h));
  rfb::testimage::fill(native, rgb);
  SinkCallback cb;
  rfb::JrleEncoder enc(&cb, rfb::kEncodingJRLE);
  std::vector<uint8_t> out(size_t(w) * h * 5);
  rdr::FixedMemOutStream os;
  for (auto _ : state) {
    os.setBuffer(out.data(), int(out.size()));
    enc.writeRectData(native.getRect(), &os, &native, &native);
    benchmark::DoNotOptimize(out.data());
  }
  setCounters(state, os.length());
}
BENCHMARK(BM_Jrle)->ArgName("photo0_text1_mixed2")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
