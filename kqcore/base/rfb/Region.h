// The region value type: a banded set of boxes on 16-bit coordinates.
// Rectangles entering it have each coordinate clamped to -32768..32767.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/DString.h"
#include "kqcore/base/region/RgnRegion.h"
#include "kqcore/base/rfb/Rect.h"

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr

namespace rfb {

class Region {
 public:
  enum RectIn { kOutside = kRgnOut, kInside = kRgnIn, kPartlyInside = kRgnPart };

  Region() noexcept { regionInit(rgn_); }
  Region(const Rect& r) noexcept;  // NOLINT: a rectangle is a region
  Region(const Region& other);
  Region(Region&& other) noexcept : rgn_(other.rgn_) { regionInit(other.rgn_); }
  Region& operator=(const Region& other);
  Region& operator=(Region&& other) noexcept;
  ~Region();

  void swap(Region& other) noexcept;
  void clear();
  void reset(const Rect& r);

  bool isEmpty() const { return regionIsEmpty(rgn_); }
  int64_t numRects() const { return regionNumRects(rgn_); }
  // The boxes in region order; valid until the region changes.
  const RgnRect* boxes() const { return regionRects(rgn_); }
  Rect getBoundingRect() const { return Rect(rgn_.extents); }

  bool equals(const Region& r) const { return regionEqual(rgn_, r.rgn_); }
  bool operator==(const Region& r) const { return equals(r); }
  bool contains(const Point& p) const { return regionPointIn(rgn_, p.x, p.y, nullptr); }
  RectIn rectIn(const Rect& r) const;

  Region& translate(const Point& delta);
  Region& unionWith(const Region& r);
  Region& intersectWith(const Region& r);
  Region& subtract(const Region& r);
  // this = a op b; a or b may be this region.
  Region& setUnion(const Region& a, const Region& b);
  Region& setIntersect(const Region& a, const Region& b);
  Region& setSubtract(const Region& a, const Region& b);
  Region united(const Region& r) const;
  Region intersected(const Region& r) const;
  Region subtracted(const Region& r) const;

  // Unites with the union of the rectangles.
  void addRects(int count, const Rect* rects);
  // Takes boxes that are already banded, without any test.
  void setExtentsAndBoxes(const RgnRect& extents, int64_t count, const RgnRect* boxes);
  // Every box widened outwards to the lines of a grid of cells (positive
  // width and height) through origin.
  Region alignedToGrid(const Point& cell, const Point& origin) const;

  // The stream form: U16 count, extents, then the boxes when count >= 2.
  // Resumable: state is -1 before the first call; when the stream runs dry
  // its exception passes through and the caller calls again with the same
  // state. Boxes from the stream are trusted for nothing: a list that breaks
  // the band rules is rebuilt by union, extents are recomputed, and with
  // `clip` the result is cut to it. Do not use the region while state != -1.
  void read(rdr::InStream& is, int& state, const Rect* clip = nullptr);
  // A region of more than 65535 boxes is written as its bounding box.
  void write(rdr::OutStream& os) const;

  plat::DString debugText() const;

  const RgnRegion& rgn() const { return rgn_; }
  RgnRegion& rgn() { return rgn_; }

  // Hands the region out as tiles of bounded area, row by row per box.
  class Iterator {
   public:
    Iterator(const Region& region, int maxArea, int multipleOf);
    bool done() const { return cur_ == end_; }
    Rect getRect() const;
    void next();

   private:
    void startRect();

    const RgnRect* cur_;
    const RgnRect* end_;
    int maxArea_;
    int multipleOf_;
    Rect rect_;
    Point pos_;
    int tileW_ = 0, tileH_ = 0;
  };

 private:
  void finishRead(const Rect* clip);

  RgnRegion rgn_;
};

}  // namespace rfb
