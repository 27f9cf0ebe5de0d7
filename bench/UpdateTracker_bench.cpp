// Changed areas reported one rectangle at a time, as the agent reports
// damage, until the next update takes them: the cost per rectangle must not
// grow with the number of rectangles. The floor is one Region::addRects of
// the same rectangles.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/RandomRects.h"
#include "kqcore/base/rfb/UpdateTracker.h"

namespace {

using rfb::Rect;
using rfb::Region;

void BM_TrackerAddChanged(benchmark::State& state) {
  std::vector<Rect> rects = randomRects(int(state.range(0)), 5);
  const Region screen(Rect(0, 0, 1920, 1080));
  int64_t boxes = 0;
  for (auto _ : state) {
    rfb::SimpleUpdateTracker t;
    for (const Rect& r : rects) t.addChanged(r);
    rfb::UpdateInfo u = t.getUpdateInfo(screen);
    boxes = u.changed.numRects();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(rects.size()));
  // The floor grows with the boxes of the result, not with the reports.
  state.counters["boxes"] = double(boxes);
}
BENCHMARK(BM_TrackerAddChanged)->RangeMultiplier(4)->Range(64, 4096)->Arg(10000);

void BM_AddRectsFloor(benchmark::State& state) {
  std::vector<Rect> rects = randomRects(int(state.range(0)), 5);
  const Region screen(Rect(0, 0, 1920, 1080));
  for (auto _ : state) {
    Region r;
    r.addRects(int(rects.size()), rects.data());
    r.intersectWith(screen);
    benchmark::DoNotOptimize(r.numRects());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(rects.size()));
}
BENCHMARK(BM_AddRectsFloor)->RangeMultiplier(4)->Range(64, 4096)->Arg(10000);

}  // namespace
