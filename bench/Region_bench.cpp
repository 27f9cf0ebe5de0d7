// Region algebra on many-box regions: the per-update work of every viewer.
#include <benchmark/benchmark.h>

#include "kqcore/base/rfb/Region.h"

namespace {

using rfb::Rect;
using rfb::Region;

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

void BM_Union(benchmark::State& state) {
  int cells = int(state.range(0));
  Region a = checkerboard(cells, 8, 0, 0), b = checkerboard(cells, 8, 4, 4);
  Region d;
  for (auto _ : state) {
    d.setUnion(a, b);
    benchmark::DoNotOptimize(d.numRects());
  }
  state.counters["boxes"] = double(d.numRects());
}
BENCHMARK(BM_Union)->Arg(16)->Arg(64)->Arg(256);

void BM_Intersect(benchmark::State& state) {
  int cells = int(state.range(0));
  Region a = checkerboard(cells, 8, 0, 0), b = checkerboard(cells, 8, 4, 4);
  Region d;
  for (auto _ : state) {
    d.setIntersect(a, b);
    benchmark::DoNotOptimize(d.numRects());
  }
  state.counters["boxes"] = double(d.numRects());
}
BENCHMARK(BM_Intersect)->Arg(16)->Arg(64)->Arg(256);

void BM_Subtract(benchmark::State& state) {
  int cells = int(state.range(0));
  Region a = checkerboard(cells, 8, 0, 0), b = checkerboard(cells, 8, 4, 4);
  Region d;
  for (auto _ : state) {
    d.setSubtract(a, b);
    benchmark::DoNotOptimize(d.numRects());
  }
  state.counters["boxes"] = double(d.numRects());
}
BENCHMARK(BM_Subtract)->Arg(16)->Arg(64)->Arg(256);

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

}  // namespace
