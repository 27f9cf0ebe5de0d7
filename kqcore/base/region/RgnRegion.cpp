#include "kqcore/base/region/RgnRegion.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "kqcore/base/plat/Assert.h"

namespace rfb {

RgnData regionEmptyData = {0, 0};
RgnData regionBrokenData = {0, 0};

namespace {

const RgnAllocator kMallocAllocator = {std::malloc, std::realloc, std::free};
const RgnAllocator* gAlloc = &kMallocAllocator;

constexpr int64_t kMaxBoxes = (int64_t(1) << 40);

size_t blockBytes(int64_t n) {
  return sizeof(RgnData) + size_t(n) * sizeof(RgnRect);
}

// Null on failure.
RgnData* tryAllocData(int64_t n) {
  if (n <= 0 || n > kMaxBoxes) return nullptr;
  RgnData* p = static_cast<RgnData*>(gAlloc->alloc(blockBytes(n)));
  if (p) {
    p->size = n;
    p->numRects = 0;
  }
  return p;
}

RgnData* tryReallocData(RgnData* d, int64_t n) {
  if (n <= 0 || n > kMaxBoxes) return nullptr;
  RgnData* p = static_cast<RgnData*>(gAlloc->realloc(d, blockBytes(n)));
  if (p) p->size = n;
  return p;
}

inline bool ownsBlock(const RgnRegion& r) {
  return r.data && r.data->size > 0;
}

inline void freeData(RgnRegion& r) {
  if (ownsBlock(r)) gAlloc->free(r.data);
}

inline bool overlaps(const RgnRect& a, const RgnRect& b) {
  return a.x1 < b.x2 && b.x1 < a.x2 && a.y1 < b.y2 && b.y1 < a.y2;
}

inline bool subsumes(const RgnRect& outer, const RgnRect& inner) {
  return outer.x1 <= inner.x1 && outer.x2 >= inner.x2 && outer.y1 <= inner.y1 &&
         outer.y2 >= inner.y2;
}

inline int16_t min16(int16_t a, int16_t b) {
  return a < b ? a : b;
}
inline int16_t max16(int16_t a, int16_t b) {
  return a > b ? a : b;
}

void setEmpty(RgnRegion& r, RgnData* block) {
  freeData(r);
  r.extents.x2 = r.extents.x1;
  r.extents.y2 = r.extents.y1;
  r.data = block;
}

// The result could not be stored box by box: keep a superset.
bool widenTo(RgnRegion& r, const RgnRect& box) {
  freeData(r);
  r.extents = box;
  r.data = nullptr;
  return false;
}

// ---- The band walk ----------------------------------------------------------
//
// One walk serves two sinks: a counting pass that bounds the result, so the
// block is sized once, and the pass that emits the boxes. Every band function
// emits at most (boxes of band 1 + boxes of band 2), whatever the input.

inline const RgnRect* bandEnd(const RgnRect* r, const RgnRect* end) {
  int16_t y1 = r->y1;
  const RgnRect* e = r + 1;
  while (e != end && e->y1 == y1) e++;
  return e;
}

template <class Sink>
void bandWalk(const RgnRect* r1, const RgnRect* r1End, const RgnRect* r2, const RgnRect* r2End,
              bool appendNon1, bool appendNon2, Sink& sink) {
  int16_t ybot = min16(r1->y1, r2->y1);
  while (r1 != r1End && r2 != r2End) {
    const RgnRect* r1BandEnd = bandEnd(r1, r1End);
    const RgnRect* r2BandEnd = bandEnd(r2, r2End);
    int16_t ytop;
    if (r1->y1 < r2->y1) {
      if (appendNon1) {
        int16_t top = max16(r1->y1, ybot);
        int16_t bot = min16(r1->y2, r2->y1);
        if (top < bot) sink.band(r1, r1BandEnd, top, bot);
      }
      ytop = r2->y1;
    } else if (r2->y1 < r1->y1) {
      if (appendNon2) {
        int16_t top = max16(r2->y1, ybot);
        int16_t bot = min16(r2->y2, r1->y1);
        if (top < bot) sink.band(r2, r2BandEnd, top, bot);
      }
      ytop = r1->y1;
    } else {
      ytop = r1->y1;
    }
    ybot = min16(r1->y2, r2->y2);
    if (ybot > ytop) sink.overlap(r1, r1BandEnd, r2, r2BandEnd, ytop, ybot);
    if (r1->y2 == ybot) r1 = r1BandEnd;
    if (r2->y2 == ybot) r2 = r2BandEnd;
  }
  if (r1 != r1End && appendNon1) {
    const RgnRect* e = bandEnd(r1, r1End);
    int16_t top = max16(r1->y1, ybot);
    if (top < r1->y2) sink.band(r1, e, top, r1->y2);
    if (e != r1End) sink.rest(e, r1End);
  } else if (r2 != r2End && appendNon2) {
    const RgnRect* e = bandEnd(r2, r2End);
    int16_t top = max16(r2->y1, ybot);
    if (top < r2->y2) sink.band(r2, e, top, r2->y2);
    if (e != r2End) sink.rest(e, r2End);
  }
}

struct CountSink {
  int64_t n = 0;
  void band(const RgnRect* r, const RgnRect* e, int16_t, int16_t) { n += e - r; }
  void rest(const RgnRect* r, const RgnRect* e) { n += e - r; }
  void overlap(const RgnRect* r1, const RgnRect* r1e, const RgnRect* r2, const RgnRect* r2e,
               int16_t, int16_t) {
    n += (r1e - r1) + (r2e - r2);
  }
};

enum class Op { kUnion, kIntersect, kSubtract };

// Merges two bands of equal height into the previous one when they are
// vertically adjacent and have the same x-intervals. Answers the start of
// the band that later bands should be compared with.
int64_t coalesce(RgnData* d, int64_t prevStart, int64_t curStart) {
  int64_t n = curStart - prevStart;
  if (n == 0 || n != d->numRects - curStart) return curStart;
  RgnRect* prev = regionBoxes(d) + prevStart;
  RgnRect* cur = prev + n;
  if (prev->y2 != cur->y1) return curStart;
  for (int64_t i = 0; i < n; i++) {
    if (prev[i].x1 != cur[i].x1 || prev[i].x2 != cur[i].x2) return curStart;
  }
  int16_t y2 = cur->y2;
  for (int64_t i = 0; i < n; i++) prev[i].y2 = y2;
  d->numRects -= n;
  return prevStart;
}

template <Op kOp>
struct EmitSink {
  RgnData* d;
  RgnRect* out;  // next free box
  int64_t prevBand = 0;

  explicit EmitSink(RgnData* block) : d(block), out(regionBoxes(block)) {}

  int64_t count() const { return out - regionBoxes(d); }
  void emit(int16_t x1, int16_t y1, int16_t x2, int16_t y2) { *out++ = RgnRect{x1, y1, x2, y2}; }
  void endBand(int64_t curBand) {
    d->numRects = count();
    prevBand = coalesce(d, prevBand, curBand);
    out = regionBoxes(d) + d->numRects;
  }

  void band(const RgnRect* r, const RgnRect* e, int16_t y1, int16_t y2) {
    int64_t curBand = count();
    for (; r != e; r++) emit(r->x1, y1, r->x2, y2);
    endBand(curBand);
  }
  void rest(const RgnRect* r, const RgnRect* e) {
    std::memcpy(out, r, size_t(e - r) * sizeof(RgnRect));
    out += e - r;
  }
  void overlap(const RgnRect* r1, const RgnRect* r1e, const RgnRect* r2, const RgnRect* r2e,
               int16_t y1, int16_t y2) {
    int64_t curBand = count();
    if constexpr (kOp == Op::kUnion) {
      int16_t x1, x2;
      auto merge = [&](const RgnRect* r) {
        if (r->x1 <= x2) {
          if (x2 < r->x2) x2 = r->x2;
        } else {
          emit(x1, y1, x2, y2);
          x1 = r->x1;
          x2 = r->x2;
        }
      };
      if (r1->x1 < r2->x1) {
        x1 = r1->x1;
        x2 = r1->x2;
        r1++;
      } else {
        x1 = r2->x1;
        x2 = r2->x2;
        r2++;
      }
      while (r1 != r1e && r2 != r2e) {
        if (r1->x1 < r2->x1)
          merge(r1++);
        else
          merge(r2++);
      }
      for (; r1 != r1e; r1++) merge(r1);
      for (; r2 != r2e; r2++) merge(r2);
      emit(x1, y1, x2, y2);
    } else if constexpr (kOp == Op::kIntersect) {
      while (r1 != r1e && r2 != r2e) {
        int16_t x1 = max16(r1->x1, r2->x1);
        int16_t x2 = min16(r1->x2, r2->x2);
        if (x1 < x2) emit(x1, y1, x2, y2);
        if (r1->x2 == x2) r1++;
        if (r2->x2 == x2) r2++;
      }
    } else {
      int16_t x1 = r1->x1;
      while (r1 != r1e && r2 != r2e) {
        if (r2->x2 <= x1) {
          r2++;  // subtrahend wholly to the left
        } else if (r2->x1 <= x1) {
          x1 = r2->x2;  // subtrahend covers the left part
          if (x1 >= r1->x2) {
            if (++r1 != r1e) x1 = r1->x1;
          } else {
            r2++;
          }
        } else if (r2->x1 < r1->x2) {
          emit(x1, y1, r2->x1, y2);  // left part survives
          x1 = r2->x2;
          if (x1 >= r1->x2) {
            if (++r1 != r1e) x1 = r1->x1;
          } else {
            r2++;
          }
        } else {
          if (r1->x2 > x1) emit(x1, y1, r1->x2, y2);
          if (++r1 != r1e) x1 = r1->x1;
        }
      }
      while (r1 != r1e) {
        if (r1->x2 > x1) emit(x1, y1, r1->x2, y2);
        if (++r1 != r1e) x1 = r1->x1;
      }
    }
    endBand(curBand);
  }
};

// The general operation. `fallback` is the bounding box of the result,
// taken when no block for the result can be had.
template <Op kOp>
bool regionOp(RgnRegion& dest, const RgnRegion& a, const RgnRegion& b, bool appendNon1,
              bool appendNon2, const RgnRect& fallback) {
  if (regionIsBroken(a) || regionIsBroken(b)) return regionBreak(dest);

  const RgnRect* r1 = regionRects(a);
  const RgnRect* r1End = r1 + regionNumRects(a);
  const RgnRect* r2 = regionRects(b);
  const RgnRect* r2End = r2 + regionNumRects(b);
  CountSink counter;
  if (r1 != r1End && r2 != r2End) bandWalk(r1, r1End, r2, r2End, appendNon1, appendNon2, counter);
  int64_t need = counter.n;

  // dest's own block may serve unless it holds the boxes of an operand.
  bool destIsOperand = (&dest == &a || &dest == &b) && ownsBlock(dest);
  RgnData* block = nullptr;
  RgnData* oldBlock = nullptr;
  if (need > 0) {
    if (!destIsOperand && ownsBlock(dest) && dest.data->size >= need) {
      block = dest.data;
    } else {
      // Twice the larger operand leaves room for the in-place bottom appends
      // that usually follow.
      int64_t want = 2 * std::max(regionNumRects(a), regionNumRects(b));
      block = tryAllocData(std::max(need, want));
      if (!block) block = tryAllocData(need);
      if (!block) return widenTo(dest, fallback);
      if (destIsOperand)
        oldBlock = dest.data;
      else
        freeData(dest);
    }
    block->numRects = 0;
    EmitSink<kOp> sink(block);
    bandWalk(r1, r1End, r2, r2End, appendNon1, appendNon2, sink);
    block->numRects = sink.count();
    PLAT_ASSERT(block->numRects <= block->size);
  }
  if (oldBlock) gAlloc->free(oldBlock);

  int64_t n = block ? block->numRects : 0;
  if (n == 0) {
    if (block)
      gAlloc->free(block);
    else
      freeData(dest);
    dest.data = &regionEmptyData;
    dest.extents.x2 = dest.extents.x1;
    dest.extents.y2 = dest.extents.y1;
    return true;
  }
  if (n == 1) {
    dest.extents = regionBoxes(block)[0];
    gAlloc->free(block);
    dest.data = nullptr;
    return true;
  }
  if (block->size > 50 && n < block->size / 2) {
    RgnData* smaller = tryReallocData(block, n);
    if (smaller) block = smaller;
  }
  dest.data = block;
  return true;
}

RgnRect boundingBox(const RgnRect& a, const RgnRect& b) {
  return RgnRect{min16(a.x1, b.x1), min16(a.y1, b.y1), max16(a.x2, b.x2), max16(a.y2, b.y2)};
}

// Coalesces the last band of `r` with the band above it when they have the
// same x-intervals and touch; a single remaining box becomes the first form.
void coalesceLastBand(RgnRegion& r) {
  RgnData* d = r.data;
  RgnRect* boxes = regionBoxes(d);
  int64_t n = d->numRects;
  // Boxes are sorted by y1: band starts by binary search, so appending to a
  // wide band stays O(log n) per box instead of a scan of the band.
  auto bandStart = [boxes](int64_t end, int16_t y1) {
    return std::partition_point(boxes, boxes + end, [y1](const RgnRect& b) { return b.y1 < y1; }) -
           boxes;
  };
  int64_t lastStart = bandStart(n, boxes[n - 1].y1);
  if (lastStart == 0) return;
  int64_t above = lastStart - 1;
  if (boxes[above].x2 != boxes[n - 1].x2) return;
  if (boxes[above].y2 != boxes[lastStart].y1) return;
  int64_t aboveStart = bandStart(above, boxes[above].y1);
  int64_t count = n - lastStart;
  if (lastStart - aboveStart != count) return;
  if (boxes[aboveStart].y2 != boxes[lastStart].y1) return;
  for (int64_t i = 0; i < count; i++) {
    if (boxes[aboveStart + i].x1 != boxes[lastStart + i].x1 ||
        boxes[aboveStart + i].x2 != boxes[lastStart + i].x2)
      return;
  }
  int16_t y2 = boxes[lastStart].y2;
  for (int64_t i = aboveStart; i < lastStart; i++) boxes[i].y2 = y2;
  d->numRects = lastStart;
  if (d->numRects == 1) {
    r.extents = boxes[0];
    gAlloc->free(d);
    r.data = nullptr;
  }
}

// Adds the box b to the bottom of `a` in place; false when the general
// operation is needed.
bool unionFastPath(RgnRegion& a, const RgnRect& b) {
  if (!a.data) {
    RgnRect& e = a.extents;
    if (e.y1 == b.y1 && e.y2 == b.y2 && e.x1 <= b.x2 && b.x1 <= e.x2) {
      e.x1 = min16(e.x1, b.x1);
      e.x2 = max16(e.x2, b.x2);
      return true;
    }
    if (e.x1 == b.x1 && e.x2 == b.x2 && e.y1 <= b.y2 && b.y1 <= e.y2) {
      e.y1 = min16(e.y1, b.y1);
      e.y2 = max16(e.y2, b.y2);
      return true;
    }
    return false;
  }
  RgnData* d = a.data;
  if (d->numRects < 1) return false;
  RgnRect* boxes = regionBoxes(d);
  RgnRect& last = boxes[d->numRects - 1];
  bool freeSlot = d->size > d->numRects;
  if (b.y1 == last.y1 && b.y2 == last.y2) {
    // x2 grows along the band: boxes ending left of b.x2 cannot cover b.
    for (int64_t i = d->numRects - 1; i >= 0 && boxes[i].y1 == b.y1 && boxes[i].x2 >= b.x2; i--) {
      if (boxes[i].x1 <= b.x1) return true;
    }
    if (last.x1 <= b.x1 && b.x1 <= last.x2) {
      last.x2 = max16(last.x2, b.x2);
    } else if (b.x1 > last.x2 && freeSlot) {
      boxes[d->numRects++] = b;
    } else {
      return false;
    }
  } else if (b.y1 >= last.y2 && freeSlot) {
    boxes[d->numRects++] = b;
  } else {
    return false;
  }
  a.extents.x1 = min16(a.extents.x1, b.x1);
  a.extents.x2 = max16(a.extents.x2, b.x2);
  a.extents.y2 = b.y2;
  coalesceLastBand(a);
  return true;
}

// ---- Union of many boxes ----------------------------------------------------
//
// Halving unites n boxes in log n rounds, and the regions of the middle
// rounds hold far more boxes than the result. The sweep instead walks the
// bands once, top to bottom, uniting the x-intervals of the boxes that span
// each band; the banded form of a set is unique, so both give the same
// region.

// Below this many boxes halving is as fast and needs no scratch.
constexpr int64_t kSweepMinBoxes = 16;
// The sweep visits each box once for every band it spans: past this many
// visits per box (boxes stacked deep over many bands) halving costs less.
constexpr int64_t kSweepVisitsPerBox = 64;

bool halvingUnion(RgnRegion& dest, const RgnRect* boxes, int64_t n) {
  if (n == 1) {
    regionSetBox(dest, boxes[0]);
    return true;
  }
  int64_t half = n / 2;
  RgnRegion right;
  regionInit(right);
  bool ok = halvingUnion(dest, boxes, half);
  ok &= halvingUnion(right, boxes + half, n - half);
  ok &= regionUnion(dest, dest, right);
  freeData(right);
  return ok;
}

// Sorts as top edge, left edge, right edge, bottom edge; equal boxes meet.
uint64_t sortKey(const RgnRect& b) {
  auto u = [](int16_t v) { return uint64_t(uint16_t(v) ^ 0x8000u); };
  return u(b.y1) << 48 | u(b.x1) << 32 | u(b.x2) << 16 | u(b.y2);
}
RgnRect boxOfKey(uint64_t k) {
  auto s = [k](int shift) { return int16_t(uint16_t((k >> shift) ^ 0x8000u)); };
  return RgnRect{s(32), s(48), s(16), s(0)};
}

// From this many boxes a radix sort on top and left edge beats a comparison
// sort, whose mispredicted branches grow with log n.
constexpr size_t kRadixMinBoxes = 1024;

// Orders keys by top edge, then left edge; a few keep duplicates apart,
// which the sweep absorbs.
void sortByTopLeft(std::vector<uint64_t>& keys) {
  if (keys.size() < kRadixMinBoxes) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  // Four stable passes over the bytes of the top 32 bits; a byte that is
  // the same in every key needs no pass.
  size_t counts[4][256] = {};
  for (uint64_t k : keys)
    for (int p = 0; p < 4; p++) counts[p][(k >> (32 + 8 * p)) & 0xff]++;
  std::vector<uint64_t> tmp(keys.size());
  for (int p = 0; p < 4; p++) {
    size_t* c = counts[p];
    if (c[(keys[0] >> (32 + 8 * p)) & 0xff] == keys.size()) continue;
    size_t sum = 0;
    for (int i = 0; i < 256; i++) sum += std::exchange(c[i], sum);
    for (uint64_t k : keys) tmp[c[(k >> (32 + 8 * p)) & 0xff]++] = k;
    keys.swap(tmp);
  }
}

enum class Sweep { kDone, kWidened, kTooDeep };

// `keys` holds the non-empty boxes, `ext` their bounding box.
Sweep sweepUnion(RgnRegion& dest, std::vector<uint64_t>& keys, const RgnRect& ext,
                 int64_t maxVisits) {
  sortByTopLeft(keys);
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<RgnRect> in(keys.size());
  std::transform(keys.begin(), keys.end(), in.begin(), boxOfKey);
  // The boxes spanning the current band by left edge, and those for the next.
  std::vector<RgnRect> active, next;
  active.reserve(in.size());
  next.reserve(in.size());

  RgnData* d = tryAllocData(std::min<int64_t>(int64_t(in.size()), 64));
  if (!d) {
    widenTo(dest, ext);
    return Sweep::kWidened;
  }
  int64_t prevBand = 0, visits = 0;
  size_t start = 0;  // the first box not yet reached
  int16_t y = in[0].y1;
  while (start < in.size() || !active.empty()) {
    if (active.empty()) y = in[start].y1;
    size_t join = start;
    while (join < in.size() && in[join].y1 == y) join++;
    int64_t room = int64_t(active.size() + (join - start));
    if (d->size - d->numRects < room) {
      RgnData* bigger = tryReallocData(d, std::max(2 * d->size, d->numRects + room));
      if (!bigger) {
        gAlloc->free(d);
        widenTo(dest, ext);
        return Sweep::kWidened;
      }
      d = bigger;
    }
    // Merge the boxes still spanning y with those starting there, by left
    // edge, uniting their x-intervals on the way; the band ends where the
    // first of them ends or the next box starts.
    int32_t yEnd = join < in.size() ? in[join].y1 : INT32_MAX;
    RgnRect* band = regionBoxes(d) + d->numRects;
    RgnRect* out = band;
    int16_t x2 = 0;  // right edge of the interval being built
    auto take = [&](const RgnRect& b) {
      next.push_back(b);
      if (b.y2 < yEnd) yEnd = b.y2;
      if (out != band && b.x1 <= x2) {
        if (b.x2 > x2) out[-1].x2 = x2 = b.x2;
      } else {
        *out++ = RgnRect{b.x1, y, b.x2, y};
        x2 = b.x2;
      }
    };
    next.clear();
    const RgnRect* a = active.data();
    const RgnRect* aEnd = a + active.size();
    const RgnRect* s = in.data() + start;
    const RgnRect* sEnd = in.data() + join;
    for (;;) {
      while (a != aEnd && a->y2 <= y) a++;
      if (a != aEnd && (s == sEnd || a->x1 <= s->x1))
        take(*a++);
      else if (s != sEnd)
        take(*s++);
      else
        break;
    }
    active.swap(next);
    start = join;
    if (out == band) continue;  // all ended at y: a gap until the next box
    visits += int64_t(active.size());
    if (visits > maxVisits) {
      gAlloc->free(d);
      return Sweep::kTooDeep;
    }
    for (RgnRect* b = band; b != out; b++) b->y2 = int16_t(yEnd);
    int64_t curBand = d->numRects;
    d->numRects = out - regionBoxes(d);
    prevBand = coalesce(d, prevBand, curBand);
    y = int16_t(yEnd);
  }

  freeData(dest);
  dest.extents = ext;
  if (d->numRects == 1) {
    gAlloc->free(d);
    dest.data = nullptr;
    return Sweep::kDone;
  }
  if (d->size > 50 && d->numRects < d->size / 2) {
    RgnData* smaller = tryReallocData(d, d->numRects);
    if (smaller) d = smaller;
  }
  dest.data = d;
  return Sweep::kDone;
}

}  // namespace

const RgnAllocator* regionSetAllocator(const RgnAllocator* a) {
  const RgnAllocator* prev = gAlloc;
  gAlloc = a ? a : &kMallocAllocator;
  return prev;
}

RgnData* regionAllocData(int64_t n) {
  RgnData* p = tryAllocData(n);
  PLAT_ASSERT(p);
  return p;
}

void regionFreeData(RgnRegion& r) {
  freeData(r);
}

bool regionBreak(RgnRegion& r) {
  freeData(r);
  r.extents = RgnRect{0, 0, 0, 0};
  r.data = &regionBrokenData;
  return false;
}

bool regionRectAlloc(RgnRegion& r, int64_t n) {
  if (!r.data) {
    RgnData* d = regionAllocData(n + 1);
    regionBoxes(d)[0] = r.extents;
    d->numRects = 1;
    r.data = d;
    return true;
  }
  if (r.data->size == 0) {
    RgnData* d = regionAllocData(n);
    r.data = d;
    return true;
  }
  int64_t cur = r.data->numRects;
  int64_t size;
  if (n == 1)
    size = cur + (cur > 500 ? 250 : (cur > 0 ? cur : 1));
  else
    size = cur + n;
  RgnData* d = tryReallocData(r.data, size);
  if (!d) {
    // Keep a superset: a region that tracks damage must not lose pixels.
    if (r.data->numRects == 0) return regionBreak(r);
    return widenTo(r, r.extents);
  }
  r.data = d;
  return true;
}

void regionSetBox(RgnRegion& r, const RgnRect& box) {
  freeData(r);
  r.extents = box;
  if (box.isEmpty()) {
    r.extents.x2 = box.x1;
    r.extents.y2 = box.y1;
    r.data = &regionEmptyData;
  } else {
    r.data = nullptr;
  }
}

bool regionCopy(RgnRegion& dst, const RgnRegion& src) {
  if (&dst == &src) return true;
  if (!ownsBlock(src)) {
    freeData(dst);
    dst.extents = src.extents;
    dst.data = src.data;
    return true;
  }
  int64_t n = src.data->numRects;
  if (!ownsBlock(dst) || dst.data->size < n) {
    freeData(dst);
    dst.data = n ? regionAllocData(n) : &regionEmptyData;
  }
  dst.extents = src.extents;
  if (dst.data->size > 0) {
    dst.data->numRects = n;
    std::memcpy(regionBoxes(dst.data), regionBoxes(src.data), size_t(n) * sizeof(RgnRect));
  }
  return true;
}

void regionSetExtents(RgnRegion& r) {
  if (!r.data) return;
  if (r.data->numRects == 0) {
    r.extents.x2 = r.extents.x1;
    r.extents.y2 = r.extents.y1;
    return;
  }
  const RgnRect* box = regionBoxes(r.data);
  const RgnRect* end = box + r.data->numRects;
  RgnRect e{box->x1, box->y1, box->x2, end[-1].y2};
  for (; box != end; box++) {
    if (box->x1 < e.x1) e.x1 = box->x1;
    if (box->x2 > e.x2) e.x2 = box->x2;
  }
  r.extents = e;
}

bool regionIntersect(RgnRegion& dest, const RgnRegion& a, const RgnRegion& b) {
  if (regionIsEmpty(a) || regionIsEmpty(b) || !overlaps(a.extents, b.extents)) {
    bool broken = regionIsBroken(a) || regionIsBroken(b);
    if (broken) return regionBreak(dest);
    setEmpty(dest, &regionEmptyData);
    return true;
  }
  if (!a.data && !b.data) {
    RgnRect e{max16(a.extents.x1, b.extents.x1), max16(a.extents.y1, b.extents.y1),
              min16(a.extents.x2, b.extents.x2), min16(a.extents.y2, b.extents.y2)};
    freeData(dest);
    dest.extents = e;
    dest.data = nullptr;
    return true;
  }
  if (!b.data && subsumes(b.extents, a.extents)) return regionCopy(dest, a);
  if (!a.data && subsumes(a.extents, b.extents)) return regionCopy(dest, b);
  if (&a == &b) return regionCopy(dest, a);
  RgnRect fallback{max16(a.extents.x1, b.extents.x1), max16(a.extents.y1, b.extents.y1),
                   min16(a.extents.x2, b.extents.x2), min16(a.extents.y2, b.extents.y2)};
  if (!regionOp<Op::kIntersect>(dest, a, b, false, false, fallback)) return false;
  regionSetExtents(dest);
  return true;
}

bool regionSubtract(RgnRegion& dest, const RgnRegion& m, const RgnRegion& s) {
  if (regionIsEmpty(m) || regionIsEmpty(s) || !overlaps(m.extents, s.extents)) {
    if (regionIsBroken(s)) return regionBreak(dest);
    return regionCopy(dest, m);
  }
  if (&m == &s) {
    setEmpty(dest, &regionEmptyData);
    return true;
  }
  RgnRect fallback = m.extents;
  if (!regionOp<Op::kSubtract>(dest, m, s, true, false, fallback)) return false;
  regionSetExtents(dest);
  return true;
}

bool regionUnion(RgnRegion& dest, const RgnRegion& a, const RgnRegion& b) {
  if (&a == &b) return regionCopy(dest, a);
  if (regionIsEmpty(a)) {
    if (regionIsBroken(a)) return regionBreak(dest);
    return &dest == &b ? true : regionCopy(dest, b);
  }
  if (regionIsEmpty(b)) {
    if (regionIsBroken(b)) return regionBreak(dest);
    return &dest == &a ? true : regionCopy(dest, a);
  }
  if (!a.data && subsumes(a.extents, b.extents)) return &dest == &a ? true : regionCopy(dest, a);
  if (!b.data && subsumes(b.extents, a.extents)) return &dest == &b ? true : regionCopy(dest, b);
  if (&dest == &a && !b.data && unionFastPath(dest, b.extents)) return true;

  RgnRect ext = boundingBox(a.extents, b.extents);
  if (!regionOp<Op::kUnion>(dest, a, b, true, true, ext)) return false;
  dest.extents = ext;
  return true;
}

bool regionUnionBoxes(RgnRegion& dest, const RgnRect* boxes, int64_t n) {
  PLAT_ASSERT(n >= 1);
  if (n < kSweepMinBoxes) return halvingUnion(dest, boxes, n);
  std::vector<uint64_t> keys;
  keys.reserve(size_t(n));
  RgnRect ext{};
  for (int64_t i = 0; i < n; i++) {
    if (boxes[i].isEmpty()) continue;
    ext = keys.empty() ? boxes[i] : boundingBox(ext, boxes[i]);
    keys.push_back(sortKey(boxes[i]));
  }
  if (keys.empty()) {
    regionSetBox(dest, boxes[n - 1]);
    return true;
  }
  switch (sweepUnion(dest, keys, ext, kSweepVisitsPerBox * n)) {
    case Sweep::kDone:
      return true;
    case Sweep::kWidened:
      return false;
    case Sweep::kTooDeep:
      break;
  }
  return halvingUnion(dest, boxes, n);
}

bool regionTranslate(RgnRegion& r, int32_t dx, int32_t dy) {
  int32_t x1 = r.extents.x1 + dx, y1 = r.extents.y1 + dy;
  int32_t x2 = r.extents.x2 + dx, y2 = r.extents.y2 + dy;
  auto inRange = [](int32_t v) { return v >= -32768 && v <= 32767; };
  auto clamp = [](int32_t v) -> int16_t { return v < -32768 ? -32768 : v > 32767 ? 32767 : v; };
  if (inRange(x1) && inRange(y1) && inRange(x2) && inRange(y2)) {
    r.extents = RgnRect{int16_t(x1), int16_t(y1), int16_t(x2), int16_t(y2)};
    if (r.data && r.data->numRects) {
      RgnRect* box = regionBoxes(r.data);
      for (int64_t i = r.data->numRects; i; i--, box++) {
        box->x1 = int16_t(box->x1 + dx);
        box->y1 = int16_t(box->y1 + dy);
        box->x2 = int16_t(box->x2 + dx);
        box->y2 = int16_t(box->y2 + dy);
      }
    }
    return true;
  }
  // Clipping at the limit can leave a box with no pixels (an edge landing on
  // 32767 or -32768): such boxes are dropped along with those wholly outside.
  auto clipped = [&](int32_t bx1, int32_t by1, int32_t bx2, int32_t by2, RgnRect* out) {
    RgnRect c{clamp(bx1), clamp(by1), clamp(bx2), clamp(by2)};
    if (c.isEmpty()) return false;
    *out = c;
    return true;
  };
  RgnRect e;
  if (regionIsEmpty(r) || !clipped(x1, y1, x2, y2, &e)) {
    freeData(r);
    r.extents = RgnRect{0, 0, 0, 0};
    if (r.data != &regionBrokenData) r.data = &regionEmptyData;
    return !regionIsBroken(r);
  }
  r.extents = e;
  if (!r.data) return true;
  // Clipping in x can make touching bands equal, so they are coalesced anew.
  RgnData* d = r.data;
  RgnRect* boxes = regionBoxes(d);
  int64_t n = d->numRects, prevBand = 0;
  d->numRects = 0;
  for (int64_t i = 0; i < n;) {
    int64_t curBand = d->numRects;
    for (int16_t y1 = boxes[i].y1; i < n && boxes[i].y1 == y1; i++) {
      const RgnRect& b = boxes[i];
      if (clipped(b.x1 + dx, b.y1 + dy, b.x2 + dx, b.y2 + dy, &boxes[d->numRects])) d->numRects++;
    }
    prevBand = coalesce(d, prevBand, curBand);
  }
  if (d->numRects == 1) {
    r.extents = boxes[0];
    freeData(r);
    r.data = nullptr;
  } else {
    regionSetExtents(r);
  }
  return true;
}

int regionRectIn(const RgnRegion& r, const RgnRect& prect) {
  if (regionIsEmpty(r) || prect.isEmpty() || !overlaps(r.extents, prect)) return kRgnOut;
  if (!r.data) return subsumes(r.extents, prect) ? kRgnIn : kRgnPart;

  bool partOut = false, partIn = false;
  int16_t x = prect.x1, y = prect.y1;
  const RgnRect* box = regionBoxes(r.data);
  const RgnRect* end = box + r.data->numRects;
  for (; box != end; box++) {
    if (box->y2 <= y) continue;  // above the part still to be covered
    if (box->y1 > y) {
      partOut = true;  // a gap above this band
      if (partIn || box->y1 >= prect.y2) break;
      y = box->y1;
    }
    if (box->x2 <= x) continue;
    if (box->x1 > x) {
      partOut = true;  // a gap to the left
      if (partIn) break;
    }
    if (box->x1 < prect.x2) {
      partIn = true;
      if (partOut) break;
    }
    if (box->x2 >= prect.x2) {
      y = box->y2;  // this band covers the row span
      if (y >= prect.y2) break;
      x = prect.x1;
    } else {
      // Boxes of a band are maximal, so the rest of this row span is uncovered.
      partOut = true;
      break;
    }
  }
  if (partIn) return y < prect.y2 ? kRgnPart : kRgnIn;
  return kRgnOut;
}

bool regionPointIn(const RgnRegion& r, int x, int y, RgnRect* out) {
  if (regionIsEmpty(r)) return false;
  const RgnRect& e = r.extents;
  if (!(x >= e.x1 && x < e.x2 && y >= e.y1 && y < e.y2)) return false;
  if (!r.data) {
    if (out) *out = e;
    return true;
  }
  const RgnRect* box = regionBoxes(r.data);
  const RgnRect* end = box + r.data->numRects;
  for (; box != end; box++) {
    if (box->y2 <= y) continue;
    if (box->y1 > y || box->x1 > x) return false;
    if (x < box->x2) {
      if (out) *out = *box;
      return true;
    }
  }
  return false;
}

bool regionEqual(const RgnRegion& a, const RgnRegion& b) {
  // Empty regions keep the top-left of whatever they were last: not a difference.
  if (regionIsEmpty(a) || regionIsEmpty(b)) return regionIsEmpty(a) && regionIsEmpty(b);
  if (!(a.extents == b.extents)) return false;
  int64_t n = regionNumRects(a);
  if (n != regionNumRects(b)) return false;
  return n == 0 || std::memcmp(regionRects(a), regionRects(b), size_t(n) * sizeof(RgnRect)) == 0;
}

}  // namespace rfb
