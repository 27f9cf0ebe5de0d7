// TRLE, ZRLE and ZRLE2 on a full 1920x1080 frame (the desktop capture of the
// tile encoders' test data, and noise), each beside its baseline in the same
// run: zlib level 1 and zstd level 1 compressing the same raw pixels through
// the same streams. ZRLE at the default ZlibLevel and at 1; ZRLE2 at
// ZstdLevel 1 and at its automatic level. Argument: bits per pixel.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "bench/EncoderFrames.h"
#include "kqcore/base/rdr/ZlibOutStream.h"
#include "kqcore/base/rdr/ZstdOutStream.h"
#include "kqcore/base/rfb/ManagedPixelBuffer.h"
#include "kqcore/libs/rfbenc/EncoderParams.h"
#include "kqcore/libs/rfbenc/RewindableMemOutStream.h"
#include "kqcore/libs/rfbenc/TRLEEncoder.h"
#include "kqcore/libs/rfbenc/XrleFilter.h"
#include "kqcore/libs/rfbenc/XrlePack.h"
#include "kqcore/libs/rfbenc/XrleTileCopy.h"
#include "kqcore/libs/rfbenc/XwdCapture_test.h"
#include "kqcore/libs/rfbenc/ZRLE2Encoder.h"
#include "kqcore/libs/rfbenc/ZRLEEncoder.h"

namespace {

using encbench::formatOf;
using encbench::kHeight;
using encbench::kWidth;
using encbench::setCounters;
using rfb::ManagedPixelBuffer;
using rfb::PixelFormat;
using rfb::Rect;

std::unique_ptr<ManagedPixelBuffer> frame(int bpp, bool desktop) {
  if (desktop) return rfb::xwd::capture(formatOf(bpp), Rect(0, 0, kWidth, kHeight));
  return encbench::noiseFrame(bpp);
}

// Every rectangle into one memory stream, emptied at each start.
class MemCallback : public rfb::EncoderCallback {
 public:
  rdr::OutStream* startRect(const Rect&, int, bool) override {
    out.clear(0, kWidth * kHeight * 5);
    return &out;
  }
  void endRect(bool) override { benchmark::DoNotOptimize(out.data()); }
  rfb::RewindableMemOutStream out;
};

// One full-frame update per iteration, each on a new stream (the same frame
// again would otherwise be found in the compressor's window).
template <typename E>
void encodeFrame(benchmark::State& state, bool desktop, int zlibLevel, int zstdLevel) {
  int bpp = int(state.range(0));
  auto pb = frame(bpp, desktop);
  rfb::zlibLevel.setParam(zlibLevel, 100);
  rfb::zstdLevel.setParam(zstdLevel, 100);
  MemCallback cb;
  E enc(&cb, 0);
  for (auto _ : state) {
    enc.reset();
    enc.writeRect(pb->getRect(), pb.get(), pb.get());
  }
  setCounters(state, double(cb.out.length()));
  rfb::zlibLevel.setParam(-1, 100);
  rfb::zstdLevel.setParam(0, 100);
}

// The frame's raw pixel bytes through a compressing stream, flushed as an
// encoder flushes each rectangle.
template <typename S, typename Flush>
void compressFrame(benchmark::State& state, bool desktop, S& stream, Flush flush) {
  int bpp = int(state.range(0));
  auto pb = frame(bpp, desktop);
  rfb::RewindableMemOutStream out;
  stream.setUnderlying(&out);
  for (auto _ : state) {
    out.clear(0, kWidth * kHeight * 5);
    stream.reset();
    stream.writeBytes(pb->data(), int(pb->sizeBytes()));
    flush(stream);
    benchmark::DoNotOptimize(out.data());
  }
  setCounters(state, double(out.length()));
}

void BM_Zlib1(benchmark::State& state, bool desktop) {
  rdr::ZlibOutStream zlib(nullptr, 0, 1);
  compressFrame(state, desktop, zlib, [](rdr::ZlibOutStream& s) { s.syncFlush(false); });
}
void BM_Zstd1(benchmark::State& state, bool desktop) {
  rdr::ZstdOutStream zstd(nullptr, 0, 1);
  compressFrame(state, desktop, zstd, [](rdr::ZstdOutStream& s) { s.flushCompressed(false); });
}
void BM_ZRLE_DefaultLevel(benchmark::State& state, bool desktop) {
  encodeFrame<rfb::ZRLEEncoder>(state, desktop, -1, 0);
}
void BM_ZRLE_Level1(benchmark::State& state, bool desktop) {
  encodeFrame<rfb::ZRLEEncoder>(state, desktop, 1, 0);
}
void BM_ZRLE2_AutoLevel(benchmark::State& state, bool desktop) {
  encodeFrame<rfb::ZRLE2Encoder>(state, desktop, -1, 0);
}
void BM_ZRLE2_Level1(benchmark::State& state, bool desktop) {
  encodeFrame<rfb::ZRLE2Encoder>(state, desktop, -1, 1);
}
void BM_TRLE(benchmark::State& state, bool desktop) {
  encodeFrame<rfb::TRLEEncoder>(state, desktop, -1, 0);
}

// The ZRLE2 tile filter alone on every 64x64 tile of the frame, portable
// and SSE2. Arguments: bits per pixel, path (0 portable, 1 SSE2).
void BM_XrleFilter(benchmark::State& state, bool desktop) {
  int bpp = int(state.range(0));
  auto path = state.range(1) ? rfb::XrleFilterPath::kSse2 : rfb::XrleFilterPath::kPortable;
  auto pb = frame(bpp, desktop);
  int d = bpp / 8;
  std::vector<uint8_t> tile(64 * 64 * 4 + 4);
  rfb::XrleTileInfo info;
  int pos[4] = {2, 1, 0, 3};
  for (auto _ : state) {
    for (int ty = 0; ty + 64 <= kHeight; ty += 64)
      for (int tx = 0; tx < kWidth; tx += 64) {
        pb->getImage(tile.data(), Rect(tx, ty, tx + 64, ty + 64), 0);
        info.data = tile.data();
        benchmark::DoNotOptimize(
            rfb::XrleFilterTileWith(path, 64, 64, d, info, pos[0], pos[1], pos[2], pos[3]));
      }
  }
  setCounters(state, 0);
}
BENCHMARK_CAPTURE(BM_XrleFilter, desktop, true)
    ->Args({32, 0})
    ->Args({32, 1})
    ->Args({16, 0})
    ->Args({16, 1});
BENCHMARK_CAPTURE(BM_XrleFilter, noise, false)
    ->Args({32, 0})
    ->Args({32, 1})
    ->Args({16, 0})
    ->Args({16, 1});

// The 32-bit frame cut to 3-byte CPIXELs a 64-pixel tile row at a time, as
// the tile coder does, through each path (0 portable, 1 SSE2, 2 SSSE3);
// the portable path is the baseline.
void BM_XrlePack(benchmark::State& state) {
  const auto path = rfb::XrlePackPath(state.range(0));
  if (!rfb::xrlePackHas(path)) {
    state.SkipWithError("path not available");
    return;
  }
  auto pb = frame(32, true);
  std::vector<uint8_t> out(size_t(kWidth) * kHeight * 3 + rfb::kXrlePackSlack);
  for (auto _ : state) {
    const uint8_t* in = pb->data();
    uint8_t* o = out.data();
    for (int i = 0; i < kWidth * kHeight; i += 64, in += 4 * 64, o += 3 * 64)
      rfb::xrlePackThreeWith(path, o, in, 64, false);
    benchmark::DoNotOptimize(out.data());
  }
  setCounters(state, double(out.size()));
}
BENCHMARK(BM_XrlePack)->Arg(0)->Arg(1)->Arg(2);

// The desktop capture's 64x64 tiles copied out of the frame one after the
// other, as ZRLE2 lays out a flat tile, through each path (0 portable, 1
// SSE2, 2 AVX2). Arguments: bits per pixel, path.
void BM_XrleTileCopy(benchmark::State& state) {
  const int bpp = int(state.range(0));
  const auto path = rfb::XrleCopyPath(state.range(1));
  if (!rfb::xrleCopyHas(path)) {
    state.SkipWithError("path not available");
    return;
  }
  auto pb = frame(bpp, true);
  const int d = bpp / 8;
  std::vector<uint8_t> tile(64 * 64 * 4);
  for (auto _ : state) {
    for (int ty = 0; ty < kHeight; ty += 64)
      for (int tx = 0; tx < kWidth; tx += 64) {
        int stride = 0;
        const int th = std::min(64, kHeight - ty);
        const uint8_t* src = pb->getPixels(Rect(tx, ty, tx + 64, ty + th), &stride);
        rfb::xrleCopyTileWith(path, tile.data(), src, size_t(stride) * size_t(d), 64 * d, th);
        benchmark::DoNotOptimize(tile.data());
      }
  }
  setCounters(state, 0);
}
BENCHMARK(BM_XrleTileCopy)->ArgsProduct({{32, 16, 8}, {0, 1, 2}});

BENCHMARK_CAPTURE(BM_Zlib1, desktop, true)->Arg(32)->Arg(16)->Arg(8);
BENCHMARK_CAPTURE(BM_ZRLE_Level1, desktop, true)->Arg(32)->Arg(16)->Arg(8);
BENCHMARK_CAPTURE(BM_ZRLE_DefaultLevel, desktop, true)->Arg(32)->Arg(16)->Arg(8);
BENCHMARK_CAPTURE(BM_Zstd1, desktop, true)->Arg(32)->Arg(16)->Arg(8);
BENCHMARK_CAPTURE(BM_ZRLE2_Level1, desktop, true)->Arg(32)->Arg(16)->Arg(8);
BENCHMARK_CAPTURE(BM_ZRLE2_AutoLevel, desktop, true)->Arg(32)->Arg(16)->Arg(8);
BENCHMARK_CAPTURE(BM_TRLE, desktop, true)->Arg(32)->Arg(16)->Arg(8);
BENCHMARK_CAPTURE(BM_Zlib1, noise, false)->Arg(32)->Arg(16)->Arg(8);
BENCHMARK_CAPTURE(BM_ZRLE_Level1, noise, false)->Arg(32)->Arg(16)->Arg(8);
BENCHMARK_CAPTURE(BM_ZRLE_DefaultLevel, noise, false)->Arg(32)->Arg(16)->Arg(8);
BENCHMARK_CAPTURE(BM_Zstd1, noise, false)->Arg(32)->Arg(16)->Arg(8);
BENCHMARK_CAPTURE(BM_ZRLE2_Level1, noise, false)->Arg(32)->Arg(16)->Arg(8);
BENCHMARK_CAPTURE(BM_ZRLE2_AutoLevel, noise, false)->Arg(32)->Arg(16)->Arg(8);
BENCHMARK_CAPTURE(BM_TRLE, noise, false)->Arg(32)->Arg(16)->Arg(8);

}  // namespace
