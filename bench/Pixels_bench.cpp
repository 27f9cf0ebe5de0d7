// The per-update pixel work of the server on full frames: frame comparison,
// translation to a viewer's format, fills and moves, each beside the plain
// memory operation that bounds it (memcmp, memcpy, memset, memmove); the
// comparison and the translations also alternated with it in one run, and
// against the plain loops they replaced. Arguments: frame width and height.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/AlternatingRuns.h"
#include "kqcore/base/rfb/ManagedPixelBuffer.h"
#include "kqcore/base/rfb/PixelBufferComparer.h"
#include "kqcore/base/rfb/TransPixelBuffer.h"
#include "kqcore/base/rfb/transInitTempl.h"

namespace {

using rfb::ManagedPixelBuffer;
using rfb::PixelFormat;
using rfb::Point;
using rfb::Rect;
using rfb::Region;

void frameSizes(benchmark::internal::Benchmark* b) {
  b->Args({1920, 1080})->Args({3840, 2160});
}

// A frame of noise in the given format.
std::unique_ptr<ManagedPixelBuffer> noiseFrame(const PixelFormat& pf, int w, int h, uint32_t seed) {
  auto pb = std::make_unique<ManagedPixelBuffer>(pf, Rect(0, 0, w, h));
  std::mt19937 rng(seed);
  uint32_t* p = reinterpret_cast<uint32_t*>(pb->data());
  size_t words = size_t(pb->sizeBytes()) / 4;
  for (size_t i = 0; i < words; i++) p[i] = rng();
  return pb;
}

// ---- Frame comparison ----

// Two frames that differ in `percent` % of the 16 x 16 tiles (one pixel
// each); the comparer sees them in turn, so every pass finds exactly those
// tiles changed and copies them into its kept frame.
void BM_Compare(benchmark::State& state, int percent) {
  int w = int(state.range(0)), h = int(state.range(1));
  const PixelFormat& pf = rfb::pixelFormatRgb888();
  auto a = noiseFrame(pf, w, h, 1);
  auto b = std::make_unique<ManagedPixelBuffer>(pf, a->getRect());
  std::memcpy(b->data(), a->data(), size_t(a->sizeBytes()));
  int tiles = 0, changed = 0;
  for (int y = 0; y < h; y += 16)
    for (int x = 0; x < w; x += 16, tiles++)
      if (tiles * percent / 100 != (tiles + 1) * percent / 100) {
        Point p(x + 7, std::min(y + 9, h - 1));
        b->setPixel(p, ~a->getPixel(p));
        changed++;
      }
  rfb::PixelBufferComparer cmp;
  cmp.setSource(a.get());
  rfb::UpdateInfo first;
  cmp.compare(first);
  const Region whole(a->getRect());
  rfb::UpdateInfo u;
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    cmp.setSource(flip ? b.get() : a.get());
    u.changed = whole;
    cmp.compare(u);
    benchmark::DoNotOptimize(u.changed.numRects());
  }
  state.SetBytesProcessed(state.iterations() * a->sizeBytes());
  state.counters["tiles_changed"] = double(changed);
}
BENCHMARK_CAPTURE(BM_Compare, unchanged, 0)->Apply(frameSizes);
BENCHMARK_CAPTURE(BM_Compare, changed_10pct, 10)->Apply(frameSizes);
BENCHMARK_CAPTURE(BM_Compare, changed_all, 100)->Apply(frameSizes);

// The floor: comparing two equal frames with memcmp.
void BM_Memcmp(benchmark::State& state) {
  size_t n = size_t(state.range(0)) * state.range(1) * 4;
  std::vector<uint8_t> a(n, 1), b(n, 1);
  for (auto _ : state) benchmark::DoNotOptimize(std::memcmp(a.data(), b.data(), n));
  state.SetBytesProcessed(state.iterations() * int64_t(n));
}
BENCHMARK(BM_Memcmp)->Apply(frameSizes);

// The comparison of a 1920x1080 frame beside memcmp of the same frame with
// an equal copy of it, alternated in one run. Before each pass the source
// (and the copy) change as `change` says: nothing, one pixel in 10 % of the
// 16 x 16 tiles or in every tile, or every pixel; then a write of more than
// the caches hold leaves every frame in memory, as a new frame of the
// desktop finds them. Arg 0 picks the comparison: 1 the tile-by-tile one it
// replaced.
enum class Change { kNone, kTenthOfTiles, kEveryTile, kEveryPixel };
void BM_CompareBesideMemcmp(benchmark::State& state, Change change) {
  const int w = 1920, h = 1080;
  const bool plain = state.range(0) == 1;
  const PixelFormat& pf = rfb::pixelFormatRgb888();
  auto src = noiseFrame(pf, w, h, 1);
  auto twin = std::make_unique<ManagedPixelBuffer>(pf, src->getRect());
  const size_t bytes = size_t(src->sizeBytes());
  std::memcpy(twin->data(), src->data(), bytes);
  rfb::PixelBufferComparer cmp;
  cmp.setSource(src.get());
  rfb::UpdateInfo first;
  cmp.compare(first);
  const Rect whole = src->getRect();
  std::vector<Point> points;
  for (int y = 0, tile = 0; y < h; y += 16)
    for (int x = 0; x < w; x += 16, tile++)
      if (change == Change::kEveryTile || (change == Change::kTenthOfTiles && tile % 10 == 0))
        points.emplace_back(x + 7, std::min(y + 9, h - 1));
  std::vector<uint8_t> evict(size_t(64) << 20);
  unsigned evictions = 0;
  auto prepare = [&] {
    for (ManagedPixelBuffer* pb : {src.get(), twin.get()}) {
      if (change == Change::kEveryPixel) {
        uint32_t* p = reinterpret_cast<uint32_t*>(pb->data());
        for (size_t i = 0; i < bytes / 4; i++) p[i] ^= 0x00ffffffu;
      }
      for (const Point& p : points) pb->setPixel(p, ~pb->getPixel(p) & 0xffffff);
    }
    std::memset(evict.data(), int(++evictions), evict.size());
    benchmark::ClobberMemory();
  };
  Region changed;
  auto compare = [&] {
    changed.clear();
    if (plain)
      cmp.compareRectByTiles(whole, changed);
    else
      cmp.compareRect(whole, changed);
  };
  auto floor = [&] { benchmark::DoNotOptimize(std::memcmp(src->data(), twin->data(), bytes)); };
  AlternatingTimes t = runAlternating(state, prepare, compare, floor);
  const double n = double(std::max<int64_t>(1, state.iterations()));
  state.counters["compare_us"] = t.firstSeconds() * 1e6 / n;
  state.counters["memcmp_us"] = t.secondSeconds() * 1e6 / n;
  state.counters["of_memcmp"] = t.secondSeconds() / t.firstSeconds();
  state.SetBytesProcessed(state.iterations() * int64_t(bytes));
}
void compareMethods(benchmark::internal::Benchmark* b) {
  b->ArgName("plain")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
}
BENCHMARK_CAPTURE(BM_CompareBesideMemcmp, unchanged, Change::kNone)->Apply(compareMethods);
BENCHMARK_CAPTURE(BM_CompareBesideMemcmp, changed_10pct, Change::kTenthOfTiles)
    ->Apply(compareMethods);
BENCHMARK_CAPTURE(BM_CompareBesideMemcmp, changed_all, Change::kEveryTile)->Apply(compareMethods);
BENCHMARK_CAPTURE(BM_CompareBesideMemcmp, every_pixel, Change::kEveryPixel)->Apply(compareMethods);

// ---- Translation ----

struct Pair {
  PixelFormat in, out;
};

const PixelFormat kRgb24(24, 24, false, true, 255, 255, 255, 16, 8, 0);
const PixelFormat kBgr24(24, 24, false, true, 255, 255, 255, 0, 8, 16);
// rgb888 as a big-endian viewer asks for it.
const PixelFormat kRgb888Be(32, 24, true, true, 255, 255, 255, 16, 8, 0);
const PixelFormat kRgb565Be(16, 16, true, true, 31, 63, 31, 11, 5, 0);
const PixelFormat kBgr233(8, 8, false, true, 7, 7, 3, 0, 3, 6);

// A full frame translated through TransPixelBuffer::getImage; items are
// pixels, bytes the output bytes.
void BM_Translate(benchmark::State& state, Pair pair) {
  int w = int(state.range(0)), h = int(state.range(1));
  auto src = noiseFrame(pair.in, w, h, 2);
  rfb::ManagedColourMap cm(256);
  for (int i = 0; i < 256; i++) cm.setColour(uint32_t(i), {uint32_t(i), 255 - uint32_t(i), 128});
  if (!pair.in.trueColour) src->setColourMap(&cm);
  rfb::TransPixelBuffer t;
  t.setPF(pair.out);
  t.setSource(src.get());
  size_t outBytes = size_t(w) * h * (pair.out.bpp / 8);
  std::vector<uint8_t> out(outBytes);
  for (auto _ : state) {
    t.getImage(out.data(), src->getRect());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(w) * h);
  state.SetBytesProcessed(state.iterations() * int64_t(outBytes));
}
BENCHMARK_CAPTURE(BM_Translate, rgb888_same,
                  Pair{rfb::pixelFormatRgb888(), rfb::pixelFormatRgb888()})
    ->Apply(frameSizes);
BENCHMARK_CAPTURE(BM_Translate, rgb888_bgr888_swap,
                  Pair{rfb::pixelFormatRgb888(), rfb::pixelFormatBgr888()})
    ->Apply(frameSizes);
BENCHMARK_CAPTURE(BM_Translate, rgb888_bgr24_reorder, Pair{rfb::pixelFormatRgb888(), kBgr24})
    ->Apply(frameSizes);
BENCHMARK_CAPTURE(BM_Translate, rgb24_bgr888_reorder, Pair{kRgb24, rfb::pixelFormatBgr888()})
    ->Apply(frameSizes);
BENCHMARK_CAPTURE(BM_Translate, rgb888_rgb565_channels,
                  Pair{rfb::pixelFormatRgb888(), rfb::pixelFormatRgb565()})
    ->Apply(frameSizes);
BENCHMARK_CAPTURE(BM_Translate, rgb888_rgb24_channels, Pair{rfb::pixelFormatRgb888(), kRgb24})
    ->Apply(frameSizes);
BENCHMARK_CAPTURE(BM_Translate, rgb888_rgb888be_channels, Pair{rfb::pixelFormatRgb888(), kRgb888Be})
    ->Apply(frameSizes);
BENCHMARK_CAPTURE(BM_Translate, rgb888_rgb565be_channels, Pair{rfb::pixelFormatRgb888(), kRgb565Be})
    ->Apply(frameSizes);
BENCHMARK_CAPTURE(BM_Translate, rgb888_rgb555_channels,
                  Pair{rfb::pixelFormatRgb888(), rfb::pixelFormatRgb555()})
    ->Apply(frameSizes);
BENCHMARK_CAPTURE(BM_Translate, rgb888_bgr233_channels, Pair{rfb::pixelFormatRgb888(), kBgr233})
    ->Apply(frameSizes);
BENCHMARK_CAPTURE(BM_Translate, rgb888_pal8_cube,
                  Pair{rfb::pixelFormatRgb888(), rfb::pixelFormatPal8()})
    ->Apply(frameSizes);
BENCHMARK_CAPTURE(BM_Translate, rgb565_rgb888_lookup,
                  Pair{rfb::pixelFormatRgb565(), rfb::pixelFormatRgb888()})
    ->Apply(frameSizes);
BENCHMARK_CAPTURE(BM_Translate, rgb555_rgb565_lookup,
                  Pair{rfb::pixelFormatRgb555(), rfb::pixelFormatRgb565()})
    ->Apply(frameSizes);
BENCHMARK_CAPTURE(BM_Translate, pal8_rgb888_lookup,
                  Pair{rfb::pixelFormatPal8(), rfb::pixelFormatRgb888()})
    ->Apply(frameSizes);

// The loops of the common 16 and 8 bpp pairs called directly, once per
// instruction set this CPU runs; the floor is BM_MemcpyOutput with 4 bytes a
// pixel (the source bytes).
void BM_ByteChannels(benchmark::State& state, Pair pair, rfb::ByteChannelIsa isa) {
  int w = int(state.range(0)), h = int(state.range(1));
  rfb::TranslateFn fn = rfb::byteChannelTranslator(pair.in, pair.out, nullptr, isa);
  if (!fn) {
    state.SkipWithError("not on this CPU");
    return;
  }
  auto src = noiseFrame(pair.in, w, h, 2);
  std::vector<uint8_t> out(size_t(w) * h * (pair.out.bpp / 8));
  for (auto _ : state) {
    fn(nullptr, pair.in, src->data(), w, pair.out, out.data(), w, w, h);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(w) * h);
  state.SetBytesProcessed(state.iterations() * int64_t(w) * h * 4);
}
const bool kByteChannelsRegistered = [] {
  const struct {
    const char* name;
    Pair pair;
  } pairs[] = {{"rgb565", {rfb::pixelFormatRgb888(), rfb::pixelFormatRgb565()}},
               {"rgb565be", {rfb::pixelFormatRgb888(), kRgb565Be}},
               {"rgb555", {rfb::pixelFormatRgb888(), rfb::pixelFormatRgb555()}},
               {"bgr233", {rfb::pixelFormatRgb888(), kBgr233}}};
  const struct {
    const char* name;
    rfb::ByteChannelIsa isa;
  } isas[] = {{"portable", rfb::ByteChannelIsa::kPortable},
              {"sse2", rfb::ByteChannelIsa::kSse2},
              {"avx2", rfb::ByteChannelIsa::kAvx2}};
  for (const auto& p : pairs)
    for (const auto& i : isas)
      benchmark::RegisterBenchmark(
          (std::string("BM_ByteChannels/rgb888_") + p.name + "/" + i.name).c_str(), BM_ByteChannels,
          p.pair, i.isa)
          ->Args({1920, 1080});
  return true;
}();

// A 1920x1080 frame translated through TransPixelBuffer::getImage beside a
// memcpy of as many bytes as the larger of the source and the result,
// alternated in one run. Arg 0 = 1: the byte reorderings' plain loops, which
// their shuffles replaced, in place of the translator's choice.
void BM_TranslateBesideMemcpy(benchmark::State& state, Pair pair) {
  const int w = 1920, h = 1080;
  auto src = noiseFrame(pair.in, w, h, 2);
  rfb::TransPixelBuffer t;
  t.setPF(pair.out);
  t.setSource(src.get());
  rfb::TranslateFn plain = rfb::byteReorderLoop(t.translator(), rfb::ByteChannelIsa::kPortable);
  if (state.range(0) == 1 && !plain) {
    state.SkipWithError("no plain loop of its own");
    return;
  }
  const size_t outBytes = size_t(w) * h * (pair.out.bpp / 8);
  const size_t floorBytes = std::max(outBytes, size_t(src->sizeBytes()));
  std::vector<uint8_t> out(outBytes), copy(floorBytes), from(floorBytes, 1);
  auto translate = [&] {
    if (state.range(0) == 1)
      plain(nullptr, pair.in, src->data(), w, pair.out, out.data(), w, w, h);
    else
      t.getImage(out.data(), src->getRect());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  };
  auto floor = [&] {
    std::memcpy(copy.data(), from.data(), floorBytes);
    benchmark::ClobberMemory();
  };
  AlternatingTimes times = runAlternating(
      state, [] {}, translate, floor);
  const double n = double(std::max<int64_t>(1, state.iterations()));
  state.counters["translate_us"] = times.firstSeconds() * 1e6 / n;
  state.counters["memcpy_us"] = times.secondSeconds() * 1e6 / n;
  state.counters["of_memcpy"] = times.secondSeconds() / times.firstSeconds();
}
void translateMethods(benchmark::internal::Benchmark* b) {
  b->ArgName("plain")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
}
// Pairs without plain loops of their own.
void asChosen(benchmark::internal::Benchmark* b) {
  b->ArgName("plain")->Arg(0)->Unit(benchmark::kMicrosecond);
}
BENCHMARK_CAPTURE(BM_TranslateBesideMemcpy, rgb888_bgr888_swap,
                  Pair{rfb::pixelFormatRgb888(), rfb::pixelFormatBgr888()})
    ->Apply(translateMethods);
BENCHMARK_CAPTURE(BM_TranslateBesideMemcpy, rgb888_bgr24_reorder,
                  Pair{rfb::pixelFormatRgb888(), kBgr24})
    ->Apply(translateMethods);
BENCHMARK_CAPTURE(BM_TranslateBesideMemcpy, rgb24_bgr888_reorder,
                  Pair{kRgb24, rfb::pixelFormatBgr888()})
    ->Apply(translateMethods);
BENCHMARK_CAPTURE(BM_TranslateBesideMemcpy, rgb888_rgb888be_channels,
                  Pair{rfb::pixelFormatRgb888(), kRgb888Be})
    ->Apply(asChosen);
BENCHMARK_CAPTURE(BM_TranslateBesideMemcpy, rgb888_rgb565_channels,
                  Pair{rfb::pixelFormatRgb888(), rfb::pixelFormatRgb565()})
    ->Apply(asChosen);
BENCHMARK_CAPTURE(BM_TranslateBesideMemcpy, rgb888_rgb565be_channels,
                  Pair{rfb::pixelFormatRgb888(), kRgb565Be})
    ->Apply(asChosen);
BENCHMARK_CAPTURE(BM_TranslateBesideMemcpy, rgb888_rgb555_channels,
                  Pair{rfb::pixelFormatRgb888(), rfb::pixelFormatRgb555()})
    ->Apply(asChosen);
BENCHMARK_CAPTURE(BM_TranslateBesideMemcpy, rgb888_bgr233_channels,
                  Pair{rfb::pixelFormatRgb888(), kBgr233})
    ->Apply(asChosen);

// The floors for a translation: copying its output bytes, and copying its
// source bytes (4 per pixel for a 32 bpp source). Third argument: bytes per
// pixel.
void BM_MemcpyOutput(benchmark::State& state) {
  size_t n = size_t(state.range(0)) * state.range(1) * state.range(2);
  std::vector<uint8_t> a(n, 1), b(n);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
  state.SetBytesProcessed(state.iterations() * int64_t(n));
}
BENCHMARK(BM_MemcpyOutput)
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 2})
    ->Args({1920, 1080, 3})
    ->Args({1920, 1080, 4})
    ->Args({3840, 2160, 1})
    ->Args({3840, 2160, 2})
    ->Args({3840, 2160, 3})
    ->Args({3840, 2160, 4});

// Tiles of alternating sizes read through getPixels, as an encoder reads an
// update: the scratch buffer must not be reallocated or cleared per tile.
void BM_GetPixelsVaryingRect(benchmark::State& state) {
  auto src = noiseFrame(rfb::pixelFormatRgb888(), 1920, 1080, 3);
  rfb::TransPixelBuffer t;
  t.setPF(rfb::pixelFormatRgb565());
  t.setSource(src.get());
  const Rect tiles[2] = {Rect(0, 0, 64, 64), Rect(64, 0, 127, 63)};
  int i = 0, stride = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.getPixels(tiles[i ^= 1], &stride));
  }
  state.SetItemsProcessed(state.iterations() * 64 * 64);
}
BENCHMARK(BM_GetPixelsVaryingRect);

// ---- Fill and move ----

void BM_FillRect(benchmark::State& state, PixelFormat pf) {
  ManagedPixelBuffer pb(pf, Rect(0, 0, int(state.range(0)), int(state.range(1))));
  uint32_t v = 0x123456;
  for (auto _ : state) {
    pb.fillRect(pb.getRect(), v++);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * pb.sizeBytes());
}
BENCHMARK_CAPTURE(BM_FillRect, 32bpp, rfb::pixelFormatRgb888())->Apply(frameSizes);
BENCHMARK_CAPTURE(BM_FillRect, 24bpp, kRgb24)->Apply(frameSizes);
BENCHMARK_CAPTURE(BM_FillRect, 16bpp, rfb::pixelFormatRgb565())->Apply(frameSizes);
BENCHMARK_CAPTURE(BM_FillRect, 8bpp, rfb::pixelFormatPal8())->Apply(frameSizes);

void BM_Memset(benchmark::State& state) {
  size_t n = size_t(state.range(0)) * state.range(1) * 4;
  std::vector<uint8_t> a(n);
  int v = 0;
  for (auto _ : state) {
    std::memset(a.data(), v++, n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t(n));
}
BENCHMARK(BM_Memset)->Apply(frameSizes);

// Scrolling the whole 32 bpp frame: down one row (bottom-up row moves),
// up one row, and sideways by one pixel (overlapping row moves).
void BM_CopyRect(benchmark::State& state, Point delta) {
  ManagedPixelBuffer pb(rfb::pixelFormatRgb888(),
                        Rect(0, 0, int(state.range(0)), int(state.range(1))));
  pb.fillRect(pb.getRect(), 7);
  for (auto _ : state) {
    pb.copyRect(pb.getRect(), delta);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * pb.sizeBytes());
}
BENCHMARK_CAPTURE(BM_CopyRect, down, Point(0, 1))->Apply(frameSizes);
BENCHMARK_CAPTURE(BM_CopyRect, up, Point(0, -1))->Apply(frameSizes);
BENCHMARK_CAPTURE(BM_CopyRect, right, Point(1, 0))->Apply(frameSizes);

void BM_Memmove(benchmark::State& state) {
  size_t n = size_t(state.range(0)) * state.range(1) * 4;
  std::vector<uint8_t> a(n + 4, 7);
  for (auto _ : state) {
    std::memmove(a.data() + 4, a.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t(n));
}
BENCHMARK(BM_Memmove)->Apply(frameSizes);

}  // namespace
