/*
 * Wraps the region functions that work on rgn_ in a value type, and adds bulk union, grid
 * alignment, a resumable stream form and tiling. A region of one box has null data and lives in
 * its extents alone; longer ones keep their boxes in an allocated block. Bulk input is gathered
 * into one array and united in a single pass. read() writes unchecked boxes straight into rgn_,
 * and finishRead() then turns them into a properly banded region, so the two belong together.
 */
#include "kqcore/base/rfb/Region.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace rfb {

namespace {

// Union of the boxes get(0) .. get(n - 1), n >= 1.
template <class Get>
Region unionOf(int64_t n, const Get& get) {
  // Up to 16 boxes stay on the stack; a longer list goes to the heap.
  RgnRect few[16];
  std::vector<RgnRect> many;
  RgnRect* boxes = few;
  if (n > int64_t(std::size(few))) {
    many.resize(size_t(n));
    boxes = many.data();
  }
  // Converting to RgnRect clamps each box to 16 bits before the union sees it.
  for (int64_t i = 0; i < n; i++) boxes[i] = RgnRect(get(i));
  Region r;
  regionUnionBoxes(r.rgn(), boxes, n);
  return r;
}

// True when the boxes keep every band rule: non-empty, y-x sorted, bands
// that do not overlap, boxes of a band that neither overlap nor touch, and
// no two touching bands with the same x-intervals.
bool isBanded(const RgnRect* b, int64_t n) {
  // prevBand and curBand are the start indexes of the last two bands; -1 means there is no earlier
  // band yet.
  int64_t prevBand = -1, curBand = 0;
  auto bandsCoalescible = [&](int64_t p, int64_t c, int64_t cEnd) {
    // Band p runs from p up to c, band c up to cEnd. They could be merged only if they hold
    // equally many boxes and p ends on the row where c begins.
    if (p < 0 || c - p != cEnd - c || b[p].y2 != b[c].y1) return false;
    for (int64_t i = 0; i < c - p; i++) {
      if (b[p + i].x1 != b[c + i].x1 || b[p + i].x2 != b[c + i].x2) return false;
    }
    return true;
  };
  for (int64_t i = 0; i < n; i++) {
    if (b[i].isEmpty()) return false;
    if (i == 0) continue;
    const RgnRect& p = b[i - 1];
    if (b[i].y1 == p.y1) {
      // Equality counts as a failure too: touching boxes of one band should have been a single
      // box.
      if (b[i].y2 != p.y2 || b[i].x1 <= p.x2) return false;
    } else {
      if (b[i].y1 < p.y2) return false;
      // A band is complete only when the next one starts, so the pair before it is compared here.
      if (bandsCoalescible(prevBand, curBand, i)) return false;
      prevBand = curBand;
      curBand = i;
    }
  }
  // No later box closes the last band, so it is compared here. For {0,0,10,5}, {0,5,10,9} the loop
  // finds nothing, and this test rejects the list.
  return !bandsCoalescible(prevBand, curBand, n);
}

}  // namespace

Region::Region(const Rect& r) noexcept {
  // regionSetBox also serves reset() on a live region, so data gets a defined value before the
  // call.
  rgn_.data = nullptr;
  regionSetBox(rgn_, RgnRect(r));
}

Region::Region(const Region& other) {
  regionInit(rgn_);
  regionCopy(rgn_, other.rgn_);
}

Region& Region::operator=(const Region& other) {
  regionCopy(rgn_, other.rgn_);
  return *this;
}

Region& Region::operator=(Region&& other) noexcept {
  // Without this test a self-move would free the block it is about to keep.
  if (this != &other) {
    regionFreeData(rgn_);
    rgn_ = other.rgn_;
    // Both regions hold the same data pointer at this point; resetting the source leaves one
    // owner.
    regionInit(other.rgn_);
  }
  return *this;
}

Region::~Region() {
  regionFreeData(rgn_);
  rgn_.data = nullptr;
}

void Region::swap(Region& other) noexcept {
  std::swap(rgn_, other.rgn_);
}

void Region::clear() {
  regionFreeData(rgn_);
  regionInit(rgn_);
}

void Region::reset(const Rect& r) {
  regionSetBox(rgn_, RgnRect(r));
}

Region::RectIn Region::rectIn(const Rect& r) const {
  return RectIn(regionRectIn(rgn_, RgnRect(r)));
}

Region& Region::translate(const Point& d) {
  regionTranslate(rgn_, d.x, d.y);
  return *this;
}

Region& Region::unionWith(const Region& r) {
  regionUnion(rgn_, rgn_, r.rgn_);
  return *this;
}

Region& Region::intersectWith(const Region& r) {
  regionIntersect(rgn_, rgn_, r.rgn_);
  return *this;
}

Region& Region::subtract(const Region& r) {
  regionSubtract(rgn_, rgn_, r.rgn_);
  return *this;
}

Region& Region::setUnion(const Region& a, const Region& b) {
  regionUnion(rgn_, a.rgn_, b.rgn_);
  return *this;
}

Region& Region::setIntersect(const Region& a, const Region& b) {
  regionIntersect(rgn_, a.rgn_, b.rgn_);
  return *this;
}

Region& Region::setSubtract(const Region& a, const Region& b) {
  regionSubtract(rgn_, a.rgn_, b.rgn_);
  return *this;
}

Region Region::united(const Region& r) const {
  Region res;
  res.setUnion(*this, r);
  return res;
}

Region Region::intersected(const Region& r) const {
  Region res;
  res.setIntersect(*this, r);
  return res;
}

Region Region::subtracted(const Region& r) const {
  Region res;
  res.setSubtract(*this, r);
  return res;
}

void Region::addRects(int count, const Rect* rects) {
  if (count <= 0) return;
  // The rectangles are united among themselves first, so this region takes part in at most one
  // union however many there are.
  Region all = unionOf(count, [rects](int64_t i) { return rects[i]; });
  if (isEmpty())
    swap(all);
  else
    unionWith(all);
}

// The caller vouches for banding and extents. boxes must not point into this region's own block,
// which may be freed before the copy.
void Region::setExtentsAndBoxes(const RgnRect& extents, int64_t count, const RgnRect* boxes) {
  if (count <= 0) {
    // A block with capacity is kept for later use; otherwise data points at the shared empty
    // marker.
    if (rgn_.data && rgn_.data->size > 0) {
      rgn_.data->numRects = 0;
    } else {
      rgn_.data = &regionEmptyData;
    }
    rgn_.extents = extents;
    // The extents collapse to zero size at their top left corner.
    rgn_.extents.x2 = extents.x1;
    rgn_.extents.y2 = extents.y1;
    return;
  }
  // A single box is taken from extents; boxes is not read.
  if (count == 1) {
    regionFreeData(rgn_);
    rgn_.extents = extents;
    rgn_.data = nullptr;
    return;
  }
  if (!rgn_.data || rgn_.data->size < count) {
    regionFreeData(rgn_);
    rgn_.data = regionAllocData(count);
  }
  rgn_.extents = extents;
  rgn_.data->numRects = count;
  std::memcpy(regionBoxes(rgn_.data), boxes, size_t(count) * sizeof(RgnRect));
}

// Each edge is moved to a grid line and the widened boxes, which may now overlap, are united
// again.
Region Region::alignedToGrid(const Point& cell, const Point& origin) const {
  PLAT_ASSERT(cell.x > 0 && cell.y > 0);
  const RgnRect* b = boxes();
  int64_t n = isEmpty() ? 0 : numRects();
  auto floorTo = [](int64_t v, int64_t o, int64_t c) {
    int64_t d = v - o;
    int64_t q = d / c;
    // C++ division rounds towards zero, so negative distances need one step more. With cell 16 and
    // origin 8, an edge at 5 gives d = -3 and q = 0, corrected to -1, which is the line at -8.
    if (d % c != 0 && d < 0) q--;
    return o + q * c;
  };
  auto clamp = [](int64_t v) -> int32_t { return v < -32768 ? -32768 : v > 32767 ? 32767 : v; };
  auto aligned = [&](int64_t i) {
    return Rect(clamp(floorTo(b[i].x1, origin.x, cell.x)),
                clamp(floorTo(b[i].y1, origin.y, cell.y)),
                clamp(floorTo(int64_t(b[i].x2) + cell.x - 1, origin.x, cell.x)),
                clamp(floorTo(int64_t(b[i].y2) + cell.y - 1, origin.y, cell.y)));
  };
  if (n == 0) return Region();
  return unionOf(n, aligned);
}

void Region::read(rdr::InStream& is, int& state, const Rect* clip) {
  if (state < 0) {
    int count = is.readU16();
    RgnRect e;
    e.x1 = is.readS16();
    e.y1 = is.readS16();
    e.x2 = is.readS16();
    e.y2 = is.readS16();
    // From here the header counts as consumed. If the stream runs dry earlier, state is still -1
    // and the header is read again.
    is.setCheckpoint();
    if (count <= 1) {
      regionSetBox(rgn_, e);
      state = -1;
      finishRead(clip);
      return;
    }
    if (!rgn_.data || rgn_.data->size < count) {
      regionFreeData(rgn_);
      rgn_.data = regionAllocData(count);
    }
    // Boxes not yet read stay empty rather than undefined.
    std::memset(regionBoxes(rgn_.data), 0, size_t(count) * sizeof(RgnRect));
    rgn_.extents = e;
    // Set to the full count at once, because a resumed call takes its loop limit from here.
    rgn_.data->numRects = count;
    state = 0;
  }
  RgnRect* boxes = regionBoxes(rgn_.data);
  while (state < rgn_.data->numRects) {
    RgnRect b;
    b.x1 = is.readS16();
    b.y1 = is.readS16();
    b.x2 = is.readS16();
    b.y2 = is.readS16();
    boxes[state] = b;
    // Checkpoint and state move together after a whole box, so a box cut short is read again from
    // its first byte.
    is.setCheckpoint();
    state++;
  }
  state = -1;
  finishRead(clip);
}

void Region::finishRead(const Rect* clip) {
  if (rgn_.data && rgn_.data->numRects >= 2) {
    const RgnRect* b = regionBoxes(rgn_.data);
    int64_t n = rgn_.data->numRects;
    if (isBanded(b, n)) {
      // The boxes are good, but the extents came from the stream and are worked out afresh.
      regionSetExtents(rgn_);
    } else {
      // Not a banded list: take the boxes as plain rectangles, united in one
      // pass (uniting them one after another is quadratic). Empty boxes add
      // nothing and are dropped first.
      Region raw;
      // raw takes over the block and frees it on return, while rgn_ becomes the empty region that
      // receives the union, or stays empty when no box is left.
      swap(raw);
      RgnRect* rb = regionBoxes(raw.rgn_.data);
      int64_t m = std::remove_if(rb, rb + n, [](const RgnRect& b) { return b.isEmpty(); }) - rb;
      if (m > 0) regionUnionBoxes(rgn_, rb, m);
    }
  }
  if (clip) intersectWith(Region(*clip));
}

void Region::write(rdr::OutStream& os) const {
  int64_t n = isEmpty() ? 0 : numRects();
  if (n > 65535) n = 1;  // the bounding box: a superset is harmless
  os.writeU16(uint16_t(n));
  os.writeS16(rgn_.extents.x1);
  os.writeS16(rgn_.extents.y1);
  os.writeS16(rgn_.extents.x2);
  os.writeS16(rgn_.extents.y2);
  // With fewer than two boxes the extents already say everything.
  if (n < 2) return;
  const RgnRect* b = boxes();
  for (int64_t i = 0; i < n; i++) {
    os.writeS16(b[i].x1);
    os.writeS16(b[i].y1);
    os.writeS16(b[i].x2);
    os.writeS16(b[i].y2);
  }
}

plat::DString Region::debugText() const {
  plat::DString s;
  char buf[64] = "";
  int64_t n = isEmpty() ? 0 : numRects();
  s.appendf("num rects %3d extents %s\n", int(n), getBoundingRect().format(buf));
  const RgnRect* b = boxes();
  for (int64_t i = 0; i < n; i++) {
    s.appendf("    rect %s\n", Rect(b[i]).format(buf));
  }
  return s;
}

// cur_ and end_ point into the region's own storage, so the region must stay alive and unchanged
// during the walk.
Region::Iterator::Iterator(const Region& region, int maxArea, int multipleOf)
    : cur_(region.boxes()),
      end_(region.boxes() + (region.isEmpty() ? 0 : region.numRects())),
      maxArea_(maxArea),
      multipleOf_(multipleOf) {
  if (!done()) startRect();
}

void Region::Iterator::startRect() {
  rect_ = Rect(*cur_);
  pos_ = rect_.tl;
  int w = rect_.width(), h = rect_.height();
  // A box smaller than maxArea goes out whole.
  if (int64_t(w) * h < maxArea_) {
    tileW_ = w;
    tileH_ = h;
    return;
  }
  PLAT_ASSERT(multipleOf_ > 0);
  // Tiles start as wide as possible and multipleOf high: maxArea 2048 and multipleOf 16 give 128 x
  // 16.
  int q = maxArea_ / multipleOf_;
  tileW_ = q - q % multipleOf_;
  tileH_ = multipleOf_;
  // A box narrower than that gets full-width tiles and more height if it fits: width 100 gives
  // 2048 / 100 = 20, rounded down to 16.
  if (tileW_ > w) {
    tileW_ = w;
    tileH_ = maxArea_ / w;
    tileH_ -= tileH_ % multipleOf_;
  }
  // A maxArea below multipleOf squared leaves no tile to hand out.
  PLAT_ASSERT(tileW_ > 0 && tileH_ > 0);
}

Rect Region::Iterator::getRect() const {
  // Tiles in the last column or row are cut at the box edge, so their sides need not be multiples
  // of multipleOf.
  int32_t x2 = std::min(rect_.br.x, pos_.x + tileW_);
  int32_t y2 = std::min(rect_.br.y, pos_.y + tileH_);
  int32_t x1 = std::min(x2, std::max(rect_.tl.x, pos_.x));
  int32_t y1 = std::min(y2, std::max(rect_.tl.y, pos_.y));
  return Rect(x1, y1, x2, y2);
}

// Steps right, then down to the next row of tiles, then on to the next box, whose tile size is
// worked out anew.
void Region::Iterator::next() {
  pos_.x += tileW_;
  if (pos_.x < rect_.br.x) return;
  pos_.x = rect_.tl.x;
  pos_.y += tileH_;
  if (pos_.y < rect_.br.y) return;
  if (++cur_ != end_) startRect();
}

}  // namespace rfb
