// Region algebra on many-box regions: the per-update work of every viewer.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "bench/RandomRects.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rfb/Region.h"

namespace {

using rfb::Rect;
using rfb::Region;

// Counts the block allocations of the region code while installed.
struct AllocationCounter {
  static inline int64_t count = 0;
  static void* alloc(size_t n) {
    count++;
    return std::malloc(n);
  }
  static void* realloc(void* p, size_t n) {
    count++;
    return std::realloc(p, n);
  }
  static void free(void* p) { std::free(p); }
  const rfb::RgnAllocator table{alloc, realloc, free};
  const rfb::RgnAllocator* previous;
  AllocationCounter() : previous(rfb::regionSetAllocator(&table)) { count = 0; }
  ~AllocationCounter() { rfb::regionSetAllocator(previous); }
};

// A checkerboard of cells x cells boxes of size s, offset by (ox, oy).
Region checkerboard(int cells, int s, int ox, int oy) {
  Region r;
  for (int y = 0; y < cells; y++)
    for (int x = y % 2; x < cells; x += 2)
      r.unionWith(Rect(ox + x * s, oy + y * s, ox + (x + 1) * s, oy + (y + 1) * s));
  return r;
}

Region horizontalStrips(int n, int len) {
  Region r;
  for (int i = 0; i < n; i++) r.unionWith(Rect(0, 2 * i, len, 2 * i + 1));
  return r;
}

Region verticalStrips(int n, int len) {
  Region r;
  for (int i = 0; i < n; i++) r.unionWith(Rect(2 * i, 0, 2 * i + 1, len));
  return r;
}

// Building from rectangles in screen order: the in-place bottom append.
void BM_UnionScreenOrder(benchmark::State& state) {
  int cells = int(state.range(0));
  for (auto _ : state) {
    Region r = checkerboard(cells, 8, 0, 0);
    benchmark::DoNotOptimize(r.numRects());
  }
  state.SetItemsProcessed(state.iterations() * cells * cells / 2);
}
BENCHMARK(BM_UnionScreenOrder)->Arg(16)->Arg(64)->Arg(256);

// One set operation between two offset checkerboards.
template <Region& (Region::*op)(const Region&, const Region&)>
void BM_SetOperation(benchmark::State& state) {
  int cells = int(state.range(0));
  Region a = checkerboard(cells, 8, 0, 0), b = checkerboard(cells, 8, 4, 4);
  Region d;
  for (auto _ : state) {
    (d.*op)(a, b);
    benchmark::DoNotOptimize(d.numRects());
  }
  state.counters["boxes"] = double(d.numRects());
}
BENCHMARK_TEMPLATE(BM_SetOperation, &Region::setUnion)
    ->Name("BM_Union")
    ->Arg(16)
    ->Arg(64)
    ->Arg(256);
BENCHMARK_TEMPLATE(BM_SetOperation, &Region::setIntersect)
    ->Name("BM_Intersect")
    ->Arg(16)
    ->Arg(64)
    ->Arg(256);
BENCHMARK_TEMPLATE(BM_SetOperation, &Region::setSubtract)
    ->Name("BM_Subtract")
    ->Arg(16)
    ->Arg(64)
    ->Arg(256);

// n horizontal strips crossed with n vertical ones: n * n result boxes.
void BM_IntersectCrossedStrips(benchmark::State& state) {
  int n = int(state.range(0));
  Region h = horizontalStrips(n, 2 * n), v = verticalStrips(n, 2 * n);
  for (auto _ : state) {
    Region d = h.intersected(v);
    benchmark::DoNotOptimize(d.numRects());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(n) * n);
}
BENCHMARK(BM_IntersectCrossedStrips)->Arg(64)->Arg(512);

// The damage loop: accumulate changed rectangles, drop what was sent.
void BM_DamageAccumulate(benchmark::State& state) {
  int n = int(state.range(0));
  Region sent = checkerboard(32, 16, 0, 0);
  for (auto _ : state) {
    Region changed;
    for (int i = 0; i < n; i++) {
      int x = (i * 37) % 480, y = (i * 53) % 480;
      changed.unionWith(Rect(x, y, x + 24, y + 12));
    }
    changed.subtract(sent);
    benchmark::DoNotOptimize(changed.numRects());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DamageAccumulate)->Arg(64)->Arg(1024);

// Damage in screen order (rows of boxes, left to right, top to bottom) added
// one rectangle at a time to a region that already holds enough room: the
// in-place append must not allocate. Reported: allocations per rectangle.
void BM_UnionScreenOrderNoAllocation(benchmark::State& state) {
  int rows = int(state.range(0)), perRow = 8, n = rows * perRow;
  Region r;
  rfb::regionRectAlloc(r.rgn(), n + 2);
  const rfb::RgnRect seed[2] = {{0, -2, 4, -1}, {8, -2, 12, -1}};
  AllocationCounter counter;
  for (auto _ : state) {
    r.setExtentsAndBoxes(rfb::RgnRect{0, -2, 12, -1}, 2, seed);  // keeps the block
    for (int y = 0; y < rows; y++)
      for (int x = 0; x < perRow; x++) r.unionWith(Rect(x * 20, y * 10, x * 20 + 12, y * 10 + 8));
    benchmark::DoNotOptimize(r.numRects());
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["allocs_per_rect"] = benchmark::Counter(
      double(AllocationCounter::count) / double(n), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_UnionScreenOrderNoAllocation)->Arg(16)->Arg(256);

// The same rectangles into a fresh region each time: growth by doubling.
void BM_UnionScreenOrderGrowing(benchmark::State& state) {
  int rows = int(state.range(0)), perRow = 8, n = rows * perRow;
  AllocationCounter counter;
  for (auto _ : state) {
    Region r;
    for (int y = 0; y < rows; y++)
      for (int x = 0; x < perRow; x++) r.unionWith(Rect(x * 20, y * 10, x * 20 + 12, y * 10 + 8));
    benchmark::DoNotOptimize(r.numRects());
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["allocs_per_rect"] = benchmark::Counter(
      double(AllocationCounter::count) / double(n), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_UnionScreenOrderGrowing)->Arg(16)->Arg(256);

// Random rectangles united one at a time (the cost grows with the region)
// against the same rectangles in one addRects (the floor).
void BM_RandomRectsOneAtATime(benchmark::State& state) {
  std::vector<Rect> rects = randomRects(int(state.range(0)), 3);
  for (auto _ : state) {
    Region r;
    for (const Rect& rect : rects) r.unionWith(rect);
    benchmark::DoNotOptimize(r.numRects());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(rects.size()));
}
BENCHMARK(BM_RandomRectsOneAtATime)->Arg(64)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_RandomRectsAddRects(benchmark::State& state) {
  std::vector<Rect> rects = randomRects(int(state.range(0)), 3);
  for (auto _ : state) {
    Region r;
    r.addRects(int(rects.size()), rects.data());
    benchmark::DoNotOptimize(r.numRects());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(rects.size()));
}
BENCHMARK(BM_RandomRectsAddRects)->Arg(64)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The largest region the agent can send (65535 boxes, 512 KB) as a list
// that is not banded, so that reading rebuilds it by union. Argument 1: every
// other box is empty, which splits the list into runs.
void BM_ReadUnbandedRegion(benchmark::State& state) {
  const int n = 65535;
  std::vector<Rect> rects = randomRects(n, 4);
  std::vector<uint8_t> bytes;
  auto put16 = [&](int v) {
    bytes.push_back(uint8_t(v >> 8));
    bytes.push_back(uint8_t(v));
  };
  put16(n);
  for (int v : {0, 0, 1968, 1128}) put16(v);
  for (int i = 0; i < n; i++) {
    Rect r = state.range(0) && i % 2 ? Rect(0, 0, 0, 0) : rects[size_t(i)];
    for (int v : {r.tl.x, r.tl.y, r.br.x, r.br.y}) put16(v);
  }
  for (auto _ : state) {
    rdr::MemInStream is(bytes.data(), int(bytes.size()));
    Region r;
    int st = -1;
    r.read(is, st);
    benchmark::DoNotOptimize(r.numRects());
  }
  state.SetBytesProcessed(state.iterations() * int64_t(bytes.size()));
}
BENCHMARK(BM_ReadUnbandedRegion)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
