// Changed areas reported one rectangle at a time, as the agent reports
// damage, until the next update takes them: the cost per rectangle must not
// grow with the number of rectangles. The floor is one Region::addRects of
// the same rectangles. Counter per_rect: time per reported rectangle.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "bench/RandomRects.h"
#include "kqcore/base/rfb/UpdateTracker.h"

namespace {

using rfb::Rect;
using rfb::Region;

// n rectangles as a desktop damages a 1920 x 1080 screen: glyph cells typed
// along text lines in a few windows (each touching the last), 64 x 64 tiles
// repainted around a few busy spots, and recent rectangles reported again
// (a blinking cursor, a redrawn button).
std::vector<Rect> desktopRects(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  const Rect windows[] = {Rect(40, 60, 1000, 700), Rect(960, 100, 1880, 1000),
                          Rect(200, 720, 900, 1060)};
  struct Caret {
    int window, x, y;
  } carets[3] = {{0, 40, 60}, {1, 960, 100}, {2, 200, 720}};
  // A line of text begins on a random line of its window: the mix of lines
  // and tiles stays the same at every n.
  auto newLine = [&](Caret& c) {
    const Rect& w = windows[c.window];
    c.x = w.tl.x;
    c.y = w.tl.y + 16 * int(rng() % uint32_t(w.height() / 16));
  };
  for (Caret& c : carets) newLine(c);
  std::vector<Rect> v;
  while (int(v.size()) < n) {
    uint32_t kind = rng() % 100;
    if (kind < 60) {
      Caret& c = carets[rng() % 3];
      const Rect& w = windows[c.window];
      v.emplace_back(c.x, c.y, c.x + 8, c.y + 16);
      c.x += 8;
      if (c.x + 8 > w.br.x || rng() % 40 == 0) newLine(c);
    } else if (kind < 85) {
      const int spots[][2] = {{5, 3}, {20, 10}, {27, 2}};
      const int* s = spots[rng() % 3];
      int tx = std::clamp(s[0] + int(rng() % 5) - 2, 0, 29);
      int ty = std::clamp(s[1] + int(rng() % 5) - 2, 0, 16);
      v.emplace_back(tx * 64, ty * 64, tx * 64 + 64, ty * 64 + 64);
    } else if (!v.empty()) {
      v.push_back(v[v.size() - 1 - rng() % std::min<size_t>(v.size(), 64)]);
    }
  }
  return v;
}

void perRect(benchmark::State& state, size_t n, int64_t boxes) {
  state.SetItemsProcessed(state.iterations() * int64_t(n));
  state.counters["per_rect"] = benchmark::Counter(
      double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  // The floor grows with the boxes of the result, not with the reports.
  state.counters["boxes"] = double(boxes);
}

template <std::vector<Rect> (*Make)(int, uint32_t)>
void BM_TrackerAddChanged(benchmark::State& state) {
  std::vector<Rect> rects = Make(int(state.range(0)), 5);
  const Region screen(Rect(0, 0, 1920, 1080));
  int64_t boxes = 0;
  for (auto _ : state) {
    rfb::SimpleUpdateTracker t;
    for (const Rect& r : rects) t.addChanged(r);
    rfb::UpdateInfo u = t.getUpdateInfo(screen);
    boxes = u.changed.numRects();
  }
  perRect(state, rects.size(), boxes);
}

template <std::vector<Rect> (*Make)(int, uint32_t)>
void BM_AddRectsFloor(benchmark::State& state) {
  std::vector<Rect> rects = Make(int(state.range(0)), 5);
  const Region screen(Rect(0, 0, 1920, 1080));
  int64_t boxes = 0;
  for (auto _ : state) {
    Region r;
    r.addRects(int(rects.size()), rects.data());
    r.intersectWith(screen);
    boxes = r.numRects();
  }
  perRect(state, rects.size(), boxes);
}

// With repetitions, the fastest run too: the least disturbed on a shared
// machine.
void counts(benchmark::internal::Benchmark* b) {
  b->Arg(64)->Arg(256)->Arg(1024)->Arg(4096)->Arg(10000)->ComputeStatistics(
      "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}
BENCHMARK_TEMPLATE(BM_TrackerAddChanged, desktopRects)->Name("BM_TrackerDesktop")->Apply(counts);
BENCHMARK_TEMPLATE(BM_AddRectsFloor, desktopRects)->Name("BM_AddRectsDesktop")->Apply(counts);
BENCHMARK_TEMPLATE(BM_TrackerAddChanged, randomRects)->Name("BM_TrackerRandom")->Apply(counts);
BENCHMARK_TEMPLATE(BM_AddRectsFloor, randomRects)->Name("BM_AddRectsRandom")->Apply(counts);

}  // namespace
