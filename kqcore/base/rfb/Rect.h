// Points and rectangles on 32-bit coordinates. A rectangle's bottom-right
// corner is exclusive; it is empty when either extent is not positive.
#pragma once

#include <algorithm>
#include <cstdint>

#include "kqcore/base/region/RgnRegion.h"

namespace rfb {

struct Point {
  int32_t x = 0, y = 0;

  constexpr Point() = default;
  constexpr Point(int32_t x_, int32_t y_) : x(x_), y(y_) {}
  constexpr bool operator==(const Point& o) const = default;
  constexpr Point translate(const Point& d) const { return Point(x + d.x, y + d.y); }
  constexpr Point subtract(const Point& d) const { return Point(x - d.x, y - d.y); }
};

struct Rect {
  Point tl, br;

  constexpr Rect() = default;
  constexpr Rect(int32_t x1, int32_t y1, int32_t x2, int32_t y2) : tl(x1, y1), br(x2, y2) {}
  constexpr Rect(const Point& tl_, const Point& br_) : tl(tl_), br(br_) {}
  // Widens a region box.
  constexpr explicit Rect(const RgnRect& r) : tl(r.x1, r.y1), br(r.x2, r.y2) {}

  // Each coordinate clamped to -32768..32767.
  constexpr explicit operator RgnRect() const {
    return RgnRect{clamp16(tl.x), clamp16(tl.y), clamp16(br.x), clamp16(br.y)};
  }

  constexpr bool operator==(const Rect& o) const = default;

  constexpr void setXYWH(int32_t x, int32_t y, int32_t w, int32_t h) {
    tl = Point(x, y);
    br = Point(x + w, y + h);
  }
  constexpr int32_t width() const { return br.x - tl.x; }
  constexpr int32_t height() const { return br.y - tl.y; }
  constexpr bool isEmpty() const { return br.x <= tl.x || br.y <= tl.y; }
  // Pixel count; 0 for an empty rectangle.
  constexpr int64_t area() const { return isEmpty() ? 0 : int64_t(width()) * height(); }
  constexpr bool contains(const Point& p) const {
    return tl.x <= p.x && tl.y <= p.y && br.x > p.x && br.y > p.y;
  }
  // True when r lies wholly inside; an empty r lies inside anything.
  constexpr bool encloses(const Rect& r) const {
    return r.isEmpty() || (tl.x <= r.tl.x && tl.y <= r.tl.y && br.x >= r.br.x && br.y >= r.br.y);
  }
  constexpr bool overlaps(const Rect& r) const {
    return tl.x < r.br.x && tl.y < r.br.y && br.x > r.tl.x && br.y > r.tl.y;
  }
  constexpr Rect intersect(const Rect& r) const {
    Rect res(std::max(tl.x, r.tl.x), std::max(tl.y, r.tl.y), std::min(br.x, r.br.x),
             std::min(br.y, r.br.y));
    if (res.isEmpty()) return Rect(res.tl, res.tl);
    return res;
  }
  // Bounding box of both; an empty side is ignored.
  constexpr Rect unionBoundary(const Rect& r) const {
    if (r.isEmpty()) return *this;
    if (isEmpty()) return r;
    return Rect(std::min(tl.x, r.tl.x), std::min(tl.y, r.tl.y), std::max(br.x, r.br.x),
                std::max(br.y, r.br.y));
  }
  constexpr Rect translate(const Point& d) const { return Rect(tl.translate(d), br.translate(d)); }

  // "%d,%d to %d,%d", written over the buffer's contents.
  const char* format(char (&buf)[64]) const;

 private:
  static constexpr int16_t clamp16(int32_t v) {
    return int16_t(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
  }
};

}  // namespace rfb
