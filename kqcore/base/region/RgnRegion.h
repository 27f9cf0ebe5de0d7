// Y-x banded regions on 16-bit coordinates: a region is a bounding box and
// an optional block of boxes sorted into horizontal bands.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rfb {

// x1 <= x < x2, y1 <= y < y2; empty when x2 <= x1 or y2 <= y1.
struct RgnRect {
  int16_t x1, y1, x2, y2;

  bool isEmpty() const { return x2 <= x1 || y2 <= y1; }
  bool operator==(const RgnRect& o) const = default;
};

// Allocated as one piece of 16 + 8 * size bytes; the boxes follow the counts.
struct RgnData {
  int64_t size;      // boxes the block can hold; 0 only for the shared blocks
  int64_t numRects;  // boxes in use
};

// data == nullptr: exactly the box `extents` (never empty in this form).
// data->numRects >= 1: the union of the boxes; extents is their bounding box.
// data->numRects == 0: empty; extents has x2 == x1 and y2 == y1.
struct RgnRegion {
  RgnRect extents;
  RgnData* data;
};

// The two shared blocks (size 0, numRects 0), never freed.
extern RgnData regionEmptyData;
extern RgnData regionBrokenData;

inline RgnRect* regionBoxes(RgnData* d) {
  return reinterpret_cast<RgnRect*>(d + 1);
}
inline const RgnRect* regionBoxes(const RgnData* d) {
  return reinterpret_cast<const RgnRect*>(d + 1);
}
// In the first form the extents are the only box.
inline const RgnRect* regionRects(const RgnRegion& r) {
  return r.data ? regionBoxes(r.data) : &r.extents;
}
inline int64_t regionNumRects(const RgnRegion& r) {
  return r.data ? r.data->numRects : 1;
}
inline bool regionIsEmpty(const RgnRegion& r) {
  return r.data && r.data->numRects == 0;
}
inline bool regionIsBroken(const RgnRegion& r) {
  return r.data == &regionBrokenData;
}

// Empty region (extents 0, 0, 0, 0, the shared empty block); owns nothing.
inline void regionInit(RgnRegion& r) {
  r.extents = RgnRect{0, 0, 0, 0};
  r.data = &regionEmptyData;
}

// Storage of the box blocks; tests swap it to count or fail allocations.
struct RgnAllocator {
  void* (*alloc)(size_t bytes);
  void* (*realloc)(void* p, size_t bytes);
  void (*free)(void* p);
};
// Null restores malloc/realloc/free; answers the previous allocator. Not for
// use while other threads work on regions.
const RgnAllocator* regionSetAllocator(const RgnAllocator* a);

// A block for n boxes; failure is a fatal assertion.
RgnData* regionAllocData(int64_t n);
// Frees the region's block unless it is a shared one; data is left as is.
void regionFreeData(RgnRegion& r);
// Frees the block; extents 0, 0, 0, 0 and the broken block. Answers false.
bool regionBreak(RgnRegion& r);
// Room for n more boxes. When a reallocation fails the region becomes its
// bounding box (a superset) and the answer is false.
bool regionRectAlloc(RgnRegion& r, int64_t n);
bool regionCopy(RgnRegion& dst, const RgnRegion& src);
// r = the box; an empty box leaves r empty at its top-left.
void regionSetBox(RgnRegion& r, const RgnRect& box);
void regionSetExtents(RgnRegion& r);

// The destination may be one of the operands. The answer is false when the
// result is broken, or when a block could not be allocated and the result
// was widened to its bounding box.
bool regionIntersect(RgnRegion& dest, const RgnRegion& a, const RgnRegion& b);
bool regionUnion(RgnRegion& dest, const RgnRegion& a, const RgnRegion& b);
bool regionSubtract(RgnRegion& dest, const RgnRegion& m, const RgnRegion& s);
// dest = the union of n boxes (n >= 1), the same region as uniting them one
// at a time; empty boxes add nothing, and when all are empty dest is empty
// at the top-left of the last one. The boxes must not lie in dest's block.
// Many boxes are united by one sweep down their edges; a few, or boxes
// stacked so deep that the sweep would cost more, by halving.
bool regionUnionBoxes(RgnRegion& dest, const RgnRect* boxes, int64_t n);
// Moves by dx, dy, clipping to -32768..32767.
bool regionTranslate(RgnRegion& r, int32_t dx, int32_t dy);

enum { kRgnOut = 0, kRgnIn = 1, kRgnPart = 2 };
int regionRectIn(const RgnRegion& r, const RgnRect& box);
// box may be null.
bool regionPointIn(const RgnRegion& r, int x, int y, RgnRect* box);
bool regionEqual(const RgnRegion& a, const RgnRegion& b);

}  // namespace rfb
