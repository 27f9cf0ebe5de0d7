/*
 * Draws straight into a pixel buffer: fills, images, masked images, moves within the buffer,
 * lines, outlines and gradients. The block operations clip to rect_, ask getPixelsRW() for a
 * pointer to the clipped corner and walk the rows from there, while the shapes are built from
 * fillRect() and plot(), which do the clipping for them. Strides count pixels, except those of
 * masks, which count bytes. A format whose pixels aren't 8, 16, 24 or 32 bits wide leaves the
 * buffer untouched.
 */
#include <cstdlib>
#include <cstring>

#include "kqcore/base/rfb/PixelBuffer.h"
#include "kqcore/base/rfb/PixelOps.h"
#include "kqcore/base/rfb/Region.h"

namespace rfb {

namespace {

// Bytes per pixel, or 0 for pixel sizes nothing is written in.
int writablePixelBytes(const PixelFormat& pf) {
  int b = pf.bpp;
  return (b == 8 || b == 16 || b == 24 || b == 32) ? b / 8 : 0;
}

// Bits run from the top of each byte down: bit 10 is byte 1, shifted right by 5. A negative index,
// which a negative maskX can give, counts as clear. There is no upper check, so mask rows must
// reach the last column asked for.
inline bool maskBit(const uint8_t* row, int bit) {
  return bit >= 0 && ((row[bit >> 3] >> (7 - (bit & 7))) & 1);
}

}  // namespace

void WritablePixelBuffer::fillRect(const Rect& r, uint32_t pixel) {
  int bpp = writablePixelBytes(format_);
  Rect c = r.intersect(rect_);
  if (!bpp || c.isEmpty()) return;
  int stride = 0;
  uint8_t* p = getPixelsRW(c, &stride);
  for (int y = c.tl.y; y < c.br.y; y++, p += int64_t(stride) * bpp)
    fillPixels(p, pixel, c.width(), bpp);
}

void WritablePixelBuffer::imageRect(const Rect& r, const void* pixels, int srcStride) {
  int bpp = writablePixelBytes(format_);
  Rect c = r.intersect(rect_);
  if (!bpp || c.isEmpty()) return;
  // Rows default to the width of r, not of the clipped part, because the source holds the
  // unclipped image. If r starts 3 pixels left of the buffer, the first 3 source pixels of each
  // row are skipped.
  if (!srcStride) srcStride = r.width();
  const uint8_t* src = static_cast<const uint8_t*>(pixels) +
                       ((c.tl.x - r.tl.x) + int64_t(c.tl.y - r.tl.y) * srcStride) * bpp;
  int stride = 0;
  uint8_t* dst = getPixelsRW(c, &stride);
  size_t rowBytes = size_t(c.width()) * bpp;
  for (int y = c.tl.y; y < c.br.y; y++) {
    std::memcpy(dst, src, rowBytes);
    src += int64_t(srcStride) * bpp;
    dst += int64_t(stride) * bpp;
  }
}

// Each pixel of dest takes the value found at its position minus delta. In a buffer spanning x 0
// to 100 with dx 20, a dest of 10 to 50 shrinks to 20 to 50, as columns 10 to 20 would read from
// left of the buffer.
void WritablePixelBuffer::copyRect(const Rect& dest, const Point& delta) {
  int bpp = writablePixelBytes(format_);
  const Rect& b = rect_;
  int dx = delta.x, dy = delta.y;
  // Destination pixels whose source also lies in the buffer.
  Rect c(
      std::max(dest.tl.x, b.tl.x + std::max(dx, 0)), std::max(dest.tl.y, b.tl.y + std::max(dy, 0)),
      std::min(dest.br.x, b.br.x + std::min(dx, 0)), std::min(dest.br.y, b.br.y + std::min(dy, 0)));
  if (!bpp || c.isEmpty()) return;
  int stride = 0;
  // The whole buffer is requested because source and destination rows are both addressed from its
  // corner.
  uint8_t* base = getPixelsRW(b, &stride);
  int64_t rowStep = int64_t(stride) * bpp;
  auto at = [&](int x, int y) { return base + (y - b.tl.y) * rowStep + int64_t(x - b.tl.x) * bpp; };
  size_t rowBytes = size_t(c.width()) * bpp;
  // Moving down, a row reads from above, so the lowest row goes first; top to bottom would
  // overwrite rows still to be read. Overlap within a row, when dy is 0, is left to memmove.
  if (dy > 0) {
    for (int y = c.br.y - 1; y >= c.tl.y; y--)
      std::memmove(at(c.tl.x, y), at(c.tl.x - dx, y - dy), rowBytes);
  } else {
    for (int y = c.tl.y; y < c.br.y; y++)
      std::memmove(at(c.tl.x, y), at(c.tl.x - dx, y - dy), rowBytes);
  }
}

// Moves a region box by box so that no box overwrites what a later one still has to read. It
// relies on the boxes being sorted by band from top to bottom, and from left to right within a
// band. With dx 10 and boxes at x 0 to 10 and 15 to 25, the second reads 5 to 15, which the first
// would spoil, so the second goes first.
void WritablePixelBuffer::copyRegion(const Region& dest, const Point& delta) {
  if (dest.isEmpty()) return;
  const RgnRect* boxes = dest.boxes();
  int64_t n = dest.numRects();
  int dx = delta.x, dy = delta.y;
  auto move = [&](int64_t i) { copyRect(Rect(boxes[i]), delta); };
  if ((dy > 0 && dx >= 0) || (dy == 0 && dx > 0)) {
    for (int64_t i = n - 1; i >= 0; i--) move(i);
    return;
  }
  if (dy <= 0 && dx <= 0) {
    for (int64_t i = 0; i < n; i++) move(i);
    return;
  }
  // Mixed directions: bands in the order of dy, boxes of a band in the order of dx.
  auto bandStart = [&](int64_t i) {
    while (i > 0 && boxes[i - 1].y1 == boxes[i].y1) i--;
    return i;
  };
  auto bandEnd = [&](int64_t i) {
    while (i + 1 < n && boxes[i + 1].y1 == boxes[i].y1) i++;
    return i + 1;
  };
  // Sources lie above and to the right: the lowest band goes first, and its boxes go left to
  // right.
  if (dy > 0) {  // dx < 0
    for (int64_t end = n; end > 0;) {
      int64_t start = bandStart(end - 1);
      for (int64_t i = start; i < end; i++) move(i);
      end = start;
    }
  } else {  // dy < 0, dx > 0
    // Sources lie below and to the left, so the order is mirrored: top band first, boxes right to
    // left.
    for (int64_t start = 0; start < n;) {
      int64_t end = bandEnd(start);
      for (int64_t i = end - 1; i >= start; i--) move(i);
      start = end;
    }
  }
}

void WritablePixelBuffer::maskRect(const Rect& r, const void* pixels, const void* mask,
                                   int pixelStride, int maskStride, int maskX) {
  int bpp = writablePixelBytes(format_);
  Rect c = r.intersect(rect_);
  if (!bpp || c.isEmpty()) return;
  if (!pixelStride) pixelStride = r.width();
  // The default covers r.width() bits rounded up to bytes, 2 for a width of 10. It doesn't count
  // maskX, so a mask with wider rows needs its stride passed.
  if (!maskStride) maskStride = (r.width() + 7) / 8;
  const uint8_t* src = static_cast<const uint8_t*>(pixels) +
                       ((c.tl.x - r.tl.x) + int64_t(c.tl.y - r.tl.y) * pixelStride) * bpp;
  const uint8_t* m = static_cast<const uint8_t*>(mask) + int64_t(c.tl.y - r.tl.y) * maskStride;
  int stride = 0;
  uint8_t* dst = getPixelsRW(c, &stride);
  for (int y = c.tl.y; y < c.br.y; y++) {
    for (int x = c.tl.x; x < c.br.x; x++) {
      // The bit index is measured from the left of r, so clipping doesn't shift the mask against
      // the image.
      if (maskBit(m, x - r.tl.x + maskX)) {
        int off = (x - c.tl.x) * bpp;
        std::memcpy(dst + off, src + off, size_t(bpp));
      }
    }
    src += int64_t(pixelStride) * bpp;
    m += maskStride;
    dst += int64_t(stride) * bpp;
  }
}

void WritablePixelBuffer::maskFillRect(const Rect& r, uint32_t pixel, const void* mask,
                                       int maskStride, int maskX) {
  int bpp = writablePixelBytes(format_);
  Rect c = r.intersect(rect_);
  if (!bpp || c.isEmpty()) return;
  if (!maskStride) maskStride = (r.width() + 7) / 8;
  // The pixel is encoded once in stored byte order and then copied wherever the mask is set.
  uint8_t value[4];
  fillPixels(value, pixel, 1, bpp);
  const uint8_t* m = static_cast<const uint8_t*>(mask) + int64_t(c.tl.y - r.tl.y) * maskStride;
  int stride = 0;
  uint8_t* dst = getPixelsRW(c, &stride);
  for (int y = c.tl.y; y < c.br.y; y++) {
    for (int x = c.tl.x; x < c.br.x; x++) {
      if (maskBit(m, x - r.tl.x + maskX)) std::memcpy(dst + (x - c.tl.x) * bpp, value, size_t(bpp));
    }
    m += maskStride;
    dst += int64_t(stride) * bpp;
  }
}

// The four bands lie inside r and share their corners, which is harmless as both write the same
// value. t must not exceed the sides of r, or a band reaches past the opposite edge.
void WritablePixelBuffer::drawRectOutline(const Rect& r, uint32_t pixel, int t) {
  fillRect(Rect(r.tl.x, r.tl.y, r.br.x, r.tl.y + t), pixel);
  fillRect(Rect(r.tl.x, r.tl.y, r.tl.x + t, r.br.y), pixel);
  fillRect(Rect(r.tl.x, r.br.y - t, r.br.x, r.br.y), pixel);
  fillRect(Rect(r.br.x - t, r.tl.y, r.br.x, r.br.y), pixel);
}

void WritablePixelBuffer::plot(int x, int y, uint32_t pixel) {
  int bpp = writablePixelBytes(format_);
  if (!bpp || !rect_.contains(Point(x, y))) return;
  fillPixels(getPixelsRW(Rect(x, y, x + 1, y + 1), nullptr), pixel, 1, bpp);
}

// Steps along the longer axis, with err deciding when the shorter one moves too. The end point b
// is not drawn, so equal points draw nothing. From (0,0) to (4,2) it plots (0,0), (1,0), (2,1) and
// (3,1).
void WritablePixelBuffer::drawLine(const Point& a, const Point& b, uint32_t pixel) {
  int dx = b.x - a.x, dy = b.y - a.y;
  int sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -1 : 1;
  int adx = std::abs(dx), ady = std::abs(dy);
  bool xMajor = adx >= ady;
  int major = xMajor ? adx : ady, minor = xMajor ? ady : adx;
  int err = 2 * minor - major;
  int x = a.x, y = a.y;
  for (int i = 0; i < major; i++) {
    plot(x, y, pixel);
    if (err > 0) {
      x += sx;
      y += sy;
      err += 2 * (minor - major);
    } else {
      if (xMajor)
        x += sx;
      else
        y += sy;
      err += 2 * minor;
    }
  }
}

void WritablePixelBuffer::drawRoundedRect(const Rect& r, int radius, uint32_t pixel) {
  if (r.isEmpty()) return;
  int rad = std::max(0, std::min(radius, std::min(r.width() / 2, r.height() / 2)));
  int l = r.tl.x, t = r.tl.y, rt = r.br.x - 1, bt = r.br.y - 1;
  // rt and bt are the last column and row inside r; the + 1 makes up for drawLine() leaving out
  // its end point.
  drawLine(Point(l + rad, t), Point(rt - rad + 1, t), pixel);
  drawLine(Point(l + rad, bt), Point(rt - rad + 1, bt), pixel);
  drawLine(Point(l, t + rad), Point(l, bt - rad + 1), pixel);
  drawLine(Point(rt, t + rad), Point(rt, bt - rad + 1), pixel);
  if (rad == 1) {
    drawLine(Point(l, t + 1), Point(l + 1, t), pixel);
    drawLine(Point(rt - 1, t), Point(rt, t + 1), pixel);
    drawLine(Point(l, bt - 1), Point(l + 1, bt), pixel);
    drawLine(Point(rt - 1, bt), Point(rt, bt - 1), pixel);
    return;
  }
  if (rad < 2) return;
  struct Corner {
    int cx, cy, sx, sy;
  } corners[] = {{l + rad, t + rad, -1, -1},
                 {rt - rad, t + rad, 1, -1},
                 {l + rad, bt - rad, -1, 1},
                 {rt - rad, bt - rad, 1, 1}};
  // Midpoint circle: one eighth of the arc is walked and mirrored into both eighths of each
  // corner, d telling when x must step inwards. Radius 4 visits (4,0), (4,1), (3,2) and (3,3).
  int x = rad, y = 0, d = 1 - rad;
  while (x >= y) {
    for (const Corner& c : corners) {
      plot(c.cx + c.sx * x, c.cy + c.sy * y, pixel);
      plot(c.cx + c.sx * y, c.cy + c.sy * x, pixel);
    }
    y++;
    if (d < 0) {
      d += 2 * y + 1;
    } else {
      x--;
      d += 2 * (y - x) + 1;
    }
  }
}

// Works on stored bytes, so applying the same value twice restores the pixels.
void WritablePixelBuffer::xorRect(const Rect& r, uint32_t value) {
  int bpp = writablePixelBytes(format_);
  Rect c = r.intersect(rect_);
  if (!bpp || c.isEmpty()) return;
  uint8_t v[4];
  fillPixels(v, value, 1, bpp);  // the value in stored byte order
  int stride = 0;
  uint8_t* p = getPixelsRW(c, &stride);
  for (int y = c.tl.y; y < c.br.y; y++, p += int64_t(stride) * bpp) {
    uint8_t* q = p;
    for (int x = c.tl.x; x < c.br.x; x++)
      for (int k = 0; k < bpp; k++) *q++ ^= v[k];
  }
}

void WritablePixelBuffer::fillGradient(const Rect& r, const ColourEntry& top,
                                       const ColourEntry& bottom) {
  Rect c = r.intersect(rect_);
  if (c.isEmpty()) return;
  int n = r.height() - 1;
  auto channel = [n](uint32_t a, uint32_t b, int t) -> uint32_t {
    if (n == 0) return a;
    return uint32_t(int(a) + ((int(b) - int(a)) * t + n / 2) / n);
  };
  for (int y = c.tl.y; y < c.br.y; y++) {
    // t counts from the top of r, not of the clipped part, so a partly hidden gradient keeps its
    // colours. A channel rising from 0 to 255 over 4 rows goes 0, 85, 170, 255.
    int t = y - r.tl.y;
    ColourEntry col{channel(top.r, bottom.r, t), channel(top.g, bottom.g, t),
                    channel(top.b, bottom.b, t)};
    fillRect(Rect(c.tl.x, y, c.br.x, y + 1),
             PixelFormat::pixelFromRGB(format_, col, getColourMap()));
  }
}

}  // namespace rfb
