#include "kqcore/base/region/RgnRegion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

namespace rfb {
namespace {

// Pixels of the model grid [kLo, kLo + kDim) on both axes.
constexpr int kLo = -4;
constexpr int kDim = 32;
using Pixels = std::bitset<kDim * kDim>;

struct Rgn {
  RgnRegion r;
  Rgn() { regionInit(r); }
  explicit Rgn(RgnRect b) {
    if (b.isEmpty()) {
      regionInit(r);
    } else {
      r.extents = b;
      r.data = nullptr;
    }
  }
  Rgn(const Rgn& o) {
    regionInit(r);
    regionCopy(r, o.r);
  }
  Rgn& operator=(const Rgn& o) {
    regionCopy(r, o.r);
    return *this;
  }
  ~Rgn() { regionFreeData(r); }
};

Pixels pixelsOf(const RgnRegion& r) {
  Pixels p;
  if (regionIsEmpty(r)) return p;
  const RgnRect* b = regionRects(r);
  for (int64_t i = 0; i < regionNumRects(r); i++) {
    for (int y = b[i].y1; y < b[i].y2; y++) {
      for (int x = b[i].x1; x < b[i].x2; x++) {
        if (x >= kLo && x < kLo + kDim && y >= kLo && y < kLo + kDim)
          p.set((y - kLo) * kDim + (x - kLo));
      }
    }
  }
  return p;
}

Pixels pixelsOf(RgnRect b) {
  Rgn r(b);
  return pixelsOf(r.r);
}

// Every rule of the representation.
void expectWellFormed(const RgnRegion& r) {
  if (!r.data) {
    EXPECT_FALSE(r.extents.isEmpty());
    return;
  }
  int64_t n = r.data->numRects;
  if (n == 0) {
    EXPECT_EQ(r.extents.x1, r.extents.x2);
    EXPECT_EQ(r.extents.y1, r.extents.y2);
    return;
  }
  ASSERT_GE(n, 2) << "one box belongs in the first form";
  ASSERT_GE(r.data->size, n);
  const RgnRect* b = regionBoxes(r.data);
  RgnRect e = b[0];
  int64_t prevBand = -1, band = 0;
  auto sameIntervals = [&](int64_t p, int64_t c, int64_t cEnd) {
    if (p < 0 || c - p != cEnd - c || b[p].y2 != b[c].y1) return false;
    for (int64_t i = 0; i < c - p; i++)
      if (b[p + i].x1 != b[c + i].x1 || b[p + i].x2 != b[c + i].x2) return false;
    return true;
  };
  for (int64_t i = 0; i < n; i++) {
    ASSERT_FALSE(b[i].isEmpty());
    e.x1 = std::min(e.x1, b[i].x1);
    e.x2 = std::max(e.x2, b[i].x2);
    if (i == 0) continue;
    if (b[i].y1 == b[i - 1].y1) {
      ASSERT_EQ(b[i].y2, b[i - 1].y2);
      ASSERT_GT(b[i].x1, b[i - 1].x2) << "boxes of a band overlap or touch";
    } else {
      ASSERT_GE(b[i].y1, b[i - 1].y2) << "bands overlap";
      ASSERT_FALSE(sameIntervals(prevBand, band, i)) << "bands not coalesced";
      prevBand = band;
      band = i;
    }
  }
  ASSERT_FALSE(sameIntervals(prevBand, band, n)) << "bands not coalesced";
  e.y2 = b[n - 1].y2;
  EXPECT_EQ(r.extents, e);
}

RgnRect randomBox(std::mt19937& rng) {
  std::uniform_int_distribution<int> c(kLo, kLo + kDim);
  int x1 = c(rng), x2 = c(rng), y1 = c(rng), y2 = c(rng);
  if (x1 > x2) std::swap(x1, x2);
  if (y1 > y2) std::swap(y1, y2);
  return RgnRect{int16_t(x1), int16_t(y1), int16_t(x2), int16_t(y2)};
}

Rgn randomRegion(std::mt19937& rng, Pixels* model) {
  Rgn r;
  model->reset();
  int k = std::uniform_int_distribution<int>(0, 8)(rng);
  std::vector<RgnRect> boxes;
  for (int i = 0; i < k; i++) boxes.push_back(randomBox(rng));
  // Half the time in screen order, with spare slots, so that the in-place
  // bottom-append paths run as well as the general walk.
  bool screenOrder = rng() & 1;
  if (screenOrder) {
    std::sort(boxes.begin(), boxes.end(), [](const RgnRect& a, const RgnRect& b) {
      return a.y1 != b.y1 ? a.y1 < b.y1 : a.x1 < b.x1;
    });
  }
  for (const RgnRect& b : boxes) {
    Rgn box(b);
    if (screenOrder && r.r.data && r.r.data->size > 0) regionRectAlloc(r.r, 2);
    regionUnion(r.r, r.r, box.r);
    *model |= pixelsOf(b);
  }
  return r;
}

TEST(RgnRegion, AlgebraMatchesPixelModel) {
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 4000; iter++) {
    Pixels pa, pb;
    Rgn a = randomRegion(rng, &pa);
    Rgn b = randomRegion(rng, &pb);
    ASSERT_EQ(pixelsOf(a.r), pa);
    int op = iter % 3;
    int alias = (iter / 3) % 4;  // 0 fresh dest, 1 dest is a, 2 dest is b, 3 a op a
    Pixels expect;
    Rgn fresh = randomRegion(rng, &expect);  // dest with junk of its own
    Rgn* dest = alias == 1 ? &a : alias == 2 ? &b : &fresh;
    const RgnRegion& rb = alias == 3 ? a.r : b.r;
    Pixels mb = alias == 3 ? pa : pb;
    bool ok;
    if (op == 0) {
      ok = regionUnion(dest->r, a.r, rb);
      expect = pa | mb;
    } else if (op == 1) {
      ok = regionIntersect(dest->r, a.r, rb);
      expect = pa & mb;
    } else {
      ok = regionSubtract(dest->r, a.r, rb);
      expect = pa & ~mb;
    }
    ASSERT_TRUE(ok);
    ASSERT_EQ(pixelsOf(dest->r), expect) << "op " << op << " alias " << alias << " iter " << iter;
    expectWellFormed(dest->r);
    if (HasFatalFailure()) return;

    // The banded form of a set is unique, so equal sets give equal regions.
    Rgn rebuilt;
    for (int y = 0; y < kDim; y++)
      for (int x = 0; x < kDim; x++)
        if (expect[y * kDim + x]) {
          Rgn px(RgnRect{int16_t(x + kLo), int16_t(y + kLo), int16_t(x + kLo + 1),
                         int16_t(y + kLo + 1)});
          regionUnion(rebuilt.r, rebuilt.r, px.r);
        }
    ASSERT_TRUE(regionEqual(rebuilt.r, dest->r))
        << "iter " << iter << " n " << regionNumRects(rebuilt.r) << "/" << regionNumRects(dest->r)
        << " ext " << dest->r.extents.x1 << "," << dest->r.extents.y1 << "," << dest->r.extents.x2
        << "," << dest->r.extents.y2;

    // Point and rectangle tests against the model.
    for (int k = 0; k < 8; k++) {
      int x = std::uniform_int_distribution<int>(kLo, kLo + kDim - 1)(rng);
      int y = std::uniform_int_distribution<int>(kLo, kLo + kDim - 1)(rng);
      RgnRect hit;
      bool in = regionPointIn(dest->r, x, y, &hit);
      ASSERT_EQ(in, expect[(y - kLo) * kDim + (x - kLo)]);
      if (in) {
        ASSERT_TRUE(x >= hit.x1 && x < hit.x2 && y >= hit.y1 && y < hit.y2);
      }
      RgnRect q = randomBox(rng);
      Pixels pq = pixelsOf(q);
      int want = q.isEmpty() || (pq & expect).none() ? kRgnOut
                 : (pq & ~expect).none()             ? kRgnIn
                                                     : kRgnPart;
      ASSERT_EQ(regionRectIn(dest->r, q), want)
          << q.x1 << "," << q.y1 << "," << q.x2 << "," << q.y2 << " iter " << iter;
    }

    // Translation keeps the shape.
    int dx = std::uniform_int_distribution<int>(-3, 3)(rng);
    int dy = std::uniform_int_distribution<int>(-3, 3)(rng);
    Rgn moved = *dest;
    regionTranslate(moved.r, dx, dy);
    expectWellFormed(moved.r);
    regionTranslate(moved.r, -dx, -dy);
    ASSERT_TRUE(regionEqual(moved.r, dest->r));
  }
}

// A strip region: n boxes in one band, 2 units apart.
Rgn strips(int n, int16_t y1, int16_t y2) {
  RgnRegion r;
  r.data = regionAllocData(n);
  for (int i = 0; i < n; i++)
    regionBoxes(r.data)[i] = RgnRect{int16_t(2 * i), y1, int16_t(2 * i + 1), y2};
  r.data->numRects = n;
  regionSetExtents(r);
  Rgn out;
  regionCopy(out.r, r);
  regionFreeData(r);
  return out;
}

// Uniting many boxes at once (by sweep, or by halving for a few or for
// deeply stacked ones) gives exactly the region of uniting them one at a
// time, whatever the boxes.
TEST(RgnRegion, UnionOfBoxesMatchesOneAtATime) {
  std::mt19937 rng(777);
  auto pick = [&rng](std::initializer_list<int> v) {
    return int16_t(*(v.begin() + rng() % v.size()));
  };
  std::vector<RgnRect> pool;
  struct Gen {
    const char* what;
    std::function<RgnRect(int)> box;
  } gens[] = {
      // Sometimes inverted or empty, as callers pass them.
      {"grid",
       [&](int) {
         RgnRect b = randomBox(rng);
         if (rng() % 8 == 0) std::swap(b.x1, b.x2);
         return b;
       }},
      // Cells on a lattice: edges meet, so bands touch and coalesce.
      {"touching",
       [&](int) {
         int x = 4 * int(rng() % 8), y = 4 * int(rng() % 8);
         return RgnRect{int16_t(x), int16_t(y), int16_t(x + 4 * (1 + rng() % 2)), int16_t(y + 4)};
       }},
      {"limits",
       [&](int) {
         auto c = [&] { return pick({-32768, -32767, -1, 0, 1, 32766, 32767}); };
         return RgnRect{c(), c(), c(), c()};
       }},
      {"repeats", [&](int) { return pool[rng() % pool.size()]; }},
      // Each box spans all bands below its top: the sweep gives way to halving.
      {"stacked",
       [&](int i) {
         return RgnRect{int16_t(i % 5), int16_t(i), int16_t(10 + i % 7), 2000};
       }},
  };
  for (int i = 0; i < 12; i++) pool.push_back(randomBox(rng));
  for (const Gen& g : gens) {
    for (int n : {1, 2, 15, 16, 17, 90, 700, 1500}) {
      std::vector<RgnRect> boxes;
      Rgn ref;
      for (int i = 0; i < n; i++) {
        boxes.push_back(g.box(i));
        Rgn b(boxes.back());
        regionUnion(ref.r, ref.r, b.r);
      }
      Rgn got = strips(3, 0, 1);  // a block of its own to be replaced
      ASSERT_TRUE(regionUnionBoxes(got.r, boxes.data(), n));
      expectWellFormed(got.r);
      ASSERT_TRUE(regionEqual(got.r, ref.r)) << g.what << " n " << n;
      if (regionIsEmpty(got.r)) {
        EXPECT_EQ(got.r.extents,
                  (RgnRect{boxes[n - 1].x1, boxes[n - 1].y1, boxes[n - 1].x1, boxes[n - 1].y1}))
            << g.what << " n " << n;
      }
    }
  }
}

TEST(RgnRegion, SelfOperations) {
  Rgn a(RgnRect{0, 0, 10, 10});
  Rgn b(RgnRect{20, 5, 30, 25});
  regionUnion(a.r, a.r, b.r);
  Rgn d;
  regionUnion(d.r, a.r, a.r);
  EXPECT_TRUE(regionEqual(d.r, a.r));
  regionIntersect(d.r, a.r, a.r);
  EXPECT_TRUE(regionEqual(d.r, a.r));
  regionSubtract(d.r, a.r, a.r);
  EXPECT_TRUE(regionIsEmpty(d.r));
}

TEST(RgnRegion, UnionOfTwoBoxes) {
  struct Case {
    RgnRect a, b;
    std::vector<RgnRect> want;
  } cases[] = {
      {{0, 0, 10, 10}, {10, 0, 20, 10}, {{0, 0, 20, 10}}},
      {{0, 0, 10, 10}, {0, 10, 10, 20}, {{0, 0, 10, 20}}},
      {{0, 0, 10, 10}, {20, 0, 30, 10}, {{0, 0, 10, 10}, {20, 0, 30, 10}}},
  };
  for (const Case& c : cases) {
    Rgn a(c.a), b(c.b);
    EXPECT_TRUE(regionUnion(a.r, a.r, b.r));
    ASSERT_EQ(regionNumRects(a.r), int64_t(c.want.size()));
    for (size_t i = 0; i < c.want.size(); i++) EXPECT_EQ(regionRects(a.r)[i], c.want[i]);
  }
}

// Adding rectangles at the bottom works in place when the block has room,
// and the general walk gives the same regions when it has none.
TEST(RgnRegion, BottomAppendFastPath) {
  for (bool room : {true, false}) {
    Rgn a(RgnRect{0, 0, 10, 10});
    Rgn b(RgnRect{20, 0, 30, 10});
    regionUnion(a.r, a.r, b.r);
    ASSERT_EQ(regionNumRects(a.r), 2);
    if (room) {
      ASSERT_TRUE(regionRectAlloc(a.r, 4));
    } else {
      ASSERT_EQ(a.r.data->size, a.r.data->numRects);
    }
    RgnData* block = a.r.data;

    Rgn c(RgnRect{0, 10, 10, 20});
    regionUnion(a.r, a.r, c.r);
    ASSERT_EQ(regionNumRects(a.r), 3);
    EXPECT_EQ(regionRects(a.r)[2], (RgnRect{0, 10, 10, 20}));
    if (room) {
      EXPECT_EQ(a.r.data, block) << "appended in place";
    }

    Rgn d(RgnRect{20, 10, 30, 20});
    regionUnion(a.r, a.r, d.r);
    ASSERT_EQ(regionNumRects(a.r), 2);
    EXPECT_EQ(regionRects(a.r)[0], (RgnRect{0, 0, 10, 20}));
    EXPECT_EQ(regionRects(a.r)[1], (RgnRect{20, 0, 30, 20}));
    EXPECT_EQ(a.r.extents, (RgnRect{0, 0, 30, 20}));
    expectWellFormed(a.r);
  }
}

TEST(RgnRegion, TranslateClipsAtTheLimits) {
  struct Case {
    RgnRect box;
    int dx, dy;
    bool empty;
    RgnRect want;
  } cases[] = {
      {{32000, 0, 32767, 10}, 1000, 0, true, {}},
      {{32000, 0, 32767, 10}, 50, 0, false, {32050, 0, 32767, 10}},
      {{-32000, 0, -31990, 10}, -800, 0, true, {}},  // x2 lands on -32768: no pixels
      {{0, 0, 10, 10}, 5, -3, false, {5, -3, 15, 7}},
  };
  for (const Case& c : cases) {
    Rgn r(c.box);
    regionTranslate(r.r, c.dx, c.dy);
    EXPECT_EQ(regionIsEmpty(r.r), c.empty);
    if (!c.empty) {
      EXPECT_EQ(r.r.extents, c.want);
    }
    expectWellFormed(r.r);
  }
  // A multi-box region losing all but one box goes to the first form.
  Rgn a(RgnRect{0, 0, 10, 10}), b(RgnRect{32700, 0, 32710, 10});
  regionUnion(a.r, a.r, b.r);
  regionTranslate(a.r, 100, 0);
  EXPECT_EQ(a.r.data, nullptr);
  EXPECT_EQ(a.r.extents, (RgnRect{100, 0, 110, 10}));
}

// Clipping in x at a limit can make touching bands equal; they must merge
// again, or equal sets compare unequal.
TEST(RgnRegion, TranslateClippingRecoalescesBands) {
  struct Case {
    std::vector<RgnRect> boxes;
    int dx;
    std::vector<RgnRect> want;
  } cases[] = {
      // The right-hand boxes leave the range: one box is left.
      {{{0, 0, 10, 10}, {100, 0, 200, 10}, {0, 10, 10, 20}, {150, 10, 250, 20}},
       32667,
       {{32667, 0, 32677, 20}}},
      // The right-hand boxes are cut to the same interval.
      {{{0, 0, 10, 10}, {100, 0, 200, 10}, {0, 10, 10, 20}, {100, 10, 300, 20}},
       32600,
       {{32600, 0, 32610, 20}, {32700, 0, 32767, 20}}},
      {{{-300, 0, -100, 10}, {0, 0, 10, 10}, {-200, 10, -100, 20}, {0, 10, 10, 20}},
       -32600,
       {{-32768, 0, -32700, 20}, {-32600, 0, -32590, 20}}},
  };
  for (const Case& c : cases) {
    Rgn r;
    for (const RgnRect& b : c.boxes) {
      Rgn box(b);
      regionUnion(r.r, r.r, box.r);
    }
    ASSERT_TRUE(regionTranslate(r.r, c.dx, 0));
    expectWellFormed(r.r);
    ASSERT_EQ(regionNumRects(r.r), int64_t(c.want.size()));
    for (size_t i = 0; i < c.want.size(); i++) EXPECT_EQ(regionRects(r.r)[i], c.want[i]);
  }

  // Random regions near the limits against the union of the boxes moved one by one.
  const int16_t coords[] = {-32768, -32767, -32700, -3, 0, 2, 5, 32700, 32766, 32767};
  std::mt19937 rng(2024);
  auto pick = [&] { return coords[rng() % std::size(coords)]; };
  for (int iter = 0; iter < 3000; iter++) {
    Rgn r;
    for (int k = int(rng() % 7); k > 0; k--) {
      int16_t x1 = pick(), x2 = pick(), y1 = pick(), y2 = pick();
      Rgn box(RgnRect{std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2)});
      regionUnion(r.r, r.r, box.r);
    }
    int dx = pick() - pick(), dy = (rng() & 1) ? pick() - pick() : 0;
    Rgn want;
    for (int64_t i = 0; !regionIsEmpty(r.r) && i < regionNumRects(r.r); i++) {
      const RgnRect& b = regionRects(r.r)[i];
      auto clamp = [](int v) { return int16_t(std::clamp(v, -32768, 32767)); };
      Rgn moved(RgnRect{clamp(b.x1 + dx), clamp(b.y1 + dy), clamp(b.x2 + dx), clamp(b.y2 + dy)});
      regionUnion(want.r, want.r, moved.r);
    }
    regionTranslate(r.r, dx, dy);
    expectWellFormed(r.r);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(regionEqual(r.r, want.r)) << "iter " << iter << " dx " << dx << " dy " << dy;
  }
}

TEST(RgnRegion, RectTouchingAlongAnEdgeIsOutside) {
  Rgn a(RgnRect{0, 0, 10, 10}), b(RgnRect{20, 0, 30, 10});
  regionUnion(a.r, a.r, b.r);
  EXPECT_EQ(regionRectIn(a.r, RgnRect{10, 0, 20, 10}), kRgnOut);
  EXPECT_EQ(regionRectIn(a.r, RgnRect{0, 10, 30, 20}), kRgnOut);
  EXPECT_EQ(regionRectIn(a.r, RgnRect{5, 0, 25, 10}), kRgnPart);
  EXPECT_EQ(regionRectIn(a.r, RgnRect{21, 1, 29, 9}), kRgnIn);
}

TEST(RgnRegion, GrowthRule) {
  struct Case {
    int64_t boxes, more, size;
  } cases[] = {{500, 1, 1000}, {501, 1, 751}, {10, 3, 13}, {2, 1, 4}};
  for (const Case& c : cases) {
    RgnRegion r;
    regionInit(r);
    ASSERT_TRUE(regionRectAlloc(r, c.boxes));
    r.data->numRects = c.boxes;
    ASSERT_TRUE(regionRectAlloc(r, c.more));
    EXPECT_EQ(r.data->size, c.size);
    regionFreeData(r);
  }
}

TEST(RgnRegion, ResultBlockIsShrunkOnlyWhenMostlyUnused) {
  struct Case {
    int boxes;
    int64_t block, wantSize;
  } cases[] = {{60, 130, 60}, {30, 50, 50}};
  for (const Case& c : cases) {
    Rgn a = strips(c.boxes, 0, 10);
    Rgn b(RgnRect{0, 0, 200, 5});
    Rgn far(RgnRect{300, 0, 301, 5});
    regionUnion(b.r, b.r, far.r);  // two boxes, so no shortcut applies
    Rgn d;
    ASSERT_TRUE(regionRectAlloc(d.r, c.block));
    ASSERT_TRUE(regionIntersect(d.r, a.r, b.r));
    EXPECT_EQ(regionNumRects(d.r), c.boxes);
    EXPECT_EQ(d.r.data->size, c.wantSize);
  }
}

// Allocation counting and failure injection.
struct CountingAlloc {
  static inline int allocs = 0, reallocs = 0;
  static inline bool fail = false;
  static void* alloc(size_t n) {
    allocs++;
    return fail ? nullptr : std::malloc(n);
  }
  static void* realloc(void* p, size_t n) {
    reallocs++;
    return fail ? nullptr : std::realloc(p, n);
  }
  static void free(void* p) { std::free(p); }
};
const RgnAllocator kCounting = {CountingAlloc::alloc, CountingAlloc::realloc, CountingAlloc::free};

class RgnAllocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CountingAlloc::allocs = CountingAlloc::reallocs = 0;
    CountingAlloc::fail = false;
    prev_ = regionSetAllocator(&kCounting);
  }
  void TearDown() override { regionSetAllocator(prev_); }
  const RgnAllocator* prev_ = nullptr;
};

// n horizontal strips crossed with m vertical ones make n * m boxes: the
// result block is sized once, before the walk, and never grown.
TEST_F(RgnAllocTest, CrossedStripsAllocateOnce) {
  const int n = 120, m = 150;
  Rgn horiz;
  for (int i = 0; i < n; i++) {
    Rgn s(RgnRect{0, int16_t(2 * i), 400, int16_t(2 * i + 1)});
    regionUnion(horiz.r, horiz.r, s.r);
  }
  Rgn vert = strips(m, 0, 400);
  CountingAlloc::allocs = CountingAlloc::reallocs = 0;
  Rgn d;
  ASSERT_TRUE(regionIntersect(d.r, horiz.r, vert.r));
  EXPECT_EQ(CountingAlloc::allocs, 1);
  EXPECT_EQ(CountingAlloc::reallocs, 0);
  ASSERT_EQ(regionNumRects(d.r), int64_t(n) * m);
  EXPECT_EQ(regionRects(d.r)[n * m - 1], (RgnRect{int16_t(2 * m - 2), int16_t(2 * n - 2),
                                                  int16_t(2 * m - 1), int16_t(2 * n - 1)}));
  expectWellFormed(d.r);

  // Union and difference of the same pair: also one block each.
  for (int op = 0; op < 2; op++) {
    CountingAlloc::allocs = CountingAlloc::reallocs = 0;
    Rgn e;
    ASSERT_TRUE(op ? regionSubtract(e.r, horiz.r, vert.r) : regionUnion(e.r, horiz.r, vert.r));
    EXPECT_EQ(CountingAlloc::allocs, 1);
    EXPECT_LE(CountingAlloc::reallocs, 1);  // the final shrink only
    expectWellFormed(e.r);
  }
}

// Many boxes are united in one pass that grows a single block, where
// halving would allocate a region at every step.
TEST_F(RgnAllocTest, UnionOfManyBoxesGrowsOneBlock) {
  std::vector<RgnRect> cells;
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 32; x++)
      cells.push_back(
          RgnRect{int16_t(3 * x + y % 2), int16_t(2 * y), int16_t(3 * x + 2), int16_t(2 * y + 2)});
  Rgn d;
  ASSERT_TRUE(regionUnionBoxes(d.r, cells.data(), int64_t(cells.size())));
  EXPECT_EQ(regionNumRects(d.r), 16 * 32);
  EXPECT_EQ(CountingAlloc::allocs, 1);
  EXPECT_LE(CountingAlloc::reallocs, 4);
}

// A region whose block cannot be had keeps a superset (its bounding box)
// instead of silently turning empty.
TEST_F(RgnAllocTest, FailedAllocationKeepsBoundingBox) {
  Rgn a(RgnRect{0, 0, 10, 10}), b(RgnRect{20, 20, 30, 30});
  Rgn c(RgnRect{5, 5, 25, 25});
  CountingAlloc::fail = true;
  EXPECT_FALSE(regionUnion(a.r, a.r, b.r));
  EXPECT_EQ(a.r.data, nullptr);
  EXPECT_EQ(a.r.extents, (RgnRect{0, 0, 30, 30}));

  CountingAlloc::fail = false;
  Rgn two(RgnRect{0, 0, 10, 10}), far(RgnRect{20, 20, 30, 30});
  regionUnion(two.r, two.r, far.r);
  Rgn three = strips(3, 0, 30);
  CountingAlloc::fail = true;
  Rgn d;
  EXPECT_FALSE(regionSubtract(d.r, two.r, c.r));
  EXPECT_EQ(d.r.extents, two.r.extents);
  EXPECT_FALSE(regionIntersect(d.r, two.r, three.r));
  EXPECT_FALSE(regionIsEmpty(d.r));

  // So does a union of many boxes.
  std::vector<RgnRect> many;
  for (int i = 0; i < 40; i++) many.push_back(RgnRect{int16_t(3 * i), 0, int16_t(3 * i + 1), 5});
  EXPECT_FALSE(regionUnionBoxes(d.r, many.data(), int64_t(many.size())));
  EXPECT_EQ(d.r.data, nullptr);
  EXPECT_EQ(d.r.extents, (RgnRect{0, 0, 118, 5}));

  // A growing block that cannot be reallocated keeps the bounding box too.
  CountingAlloc::fail = false;
  RgnRegion g;
  regionInit(g);
  regionCopy(g, two.r);
  CountingAlloc::fail = true;
  EXPECT_FALSE(regionRectAlloc(g, 1000));
  EXPECT_EQ(g.data, nullptr);
  EXPECT_EQ(g.extents, (RgnRect{0, 0, 30, 30}));
  regionFreeData(g);
}

TEST(RgnRegionDeathTest, FailedCopyIsFatal) {
  Rgn two(RgnRect{0, 0, 10, 10}), far(RgnRect{20, 20, 30, 30});
  regionUnion(two.r, two.r, far.r);
  EXPECT_DEATH(
      {
        CountingAlloc::fail = true;
        regionSetAllocator(&kCounting);
        Rgn d;
        regionCopy(d.r, two.r);
      },
      "Assertion 'p' failed at kqcore/base/region/RgnRegion:");
}

TEST(RgnRegion, BrokenOperandsPropagate) {
  Rgn broken, a(RgnRect{0, 0, 10, 10}), d;
  regionBreak(broken.r);
  EXPECT_TRUE(regionIsEmpty(broken.r));
  EXPECT_FALSE(regionUnion(d.r, broken.r, a.r));
  EXPECT_TRUE(regionIsBroken(d.r));
  EXPECT_FALSE(regionIntersect(d.r, a.r, broken.r));
  EXPECT_FALSE(regionSubtract(d.r, a.r, broken.r));
  regionSubtract(d.r, broken.r, a.r);
  EXPECT_TRUE(regionIsEmpty(d.r));
}

}  // namespace
}  // namespace rfb
