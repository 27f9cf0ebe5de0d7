/*
 * Fills, copies and rotates blocks of pixels through raw byte pointers, turning strides counted in
 * pixels into byte offsets. The block copies do no clipping, so the caller must supply memory that
 * covers the whole area. A rotation by no turns is handed to the plain block copy, and region
 * copies go through the pixel buffers' own access methods instead.
 */
#include "kqcore/base/rfb/PixelOps.h"

#include <cstdlib>
#include <cstring>

#include "kqcore/base/rfb/PixelBuffer.h"
#include "kqcore/base/rfb/Region.h"

namespace rfb {

void fillPixels(void* dest, uint32_t pixel, int count, int bytesPerPixel) {
  if (count <= 0 || bytesPerPixel < 1 || bytesPerPixel > 4) return;
  uint8_t* d = static_cast<uint8_t*>(dest);
  if (bytesPerPixel == 1) {
    std::memset(d, int(pixel & 0xff), size_t(count));
    return;
  }
  if (bytesPerPixel == 2)
    storePixel<2>(d, pixel);
  else if (bytesPerPixel == 3)
    storePixel<3>(d, pixel);
  else
    storePixel<4>(d, pixel);
  // Doubling copies: a handful of wide moves however long the run.
  size_t total = size_t(count) * size_t(bytesPerPixel);
  // Each pass copies what is already written, so five 3-byte pixels grow from 3 to 6, 12 and then
  // 15 bytes. As n is at most done, source and target do not overlap, which memcpy requires.
  size_t done = size_t(bytesPerPixel);
  while (done < total) {
    size_t n = done < total - done ? done : total - done;
    std::memcpy(d + done, d, n);
    done += n;
  }
}

void copyPixelBlock(const void* src, void* dst, const Point& size, int bytesPerPixel, int srcStride,
                    int dstStride) {
  int w = size.x, h = size.y;
  if (!srcStride) srcStride = w;
  if (!dstStride) dstStride = w;
  if (w <= 0 || int64_t(h) * dstStride == 0) return;
  const uint8_t* s = static_cast<const uint8_t*>(src);
  uint8_t* d = static_cast<uint8_t*>(dst);
  size_t rowBytes = size_t(w) * size_t(bytesPerPixel);
  for (int y = 0; y < h; y++) {
    std::memcpy(d, s, rowBytes);
    // Widening to 64 bits first keeps a large stride times the pixel size from overflowing int.
    s += int64_t(srcStride) * bytesPerPixel;
    d += int64_t(dstStride) * bytesPerPixel;
  }
}

void copyRegionTiled(PixelBuffer& src, const Point& srcOffset, WritablePixelBuffer& dst,
                     const Region& region, const Point& tileSize) {
  if (region.isEmpty() || tileSize.x <= 0 || tileSize.y <= 0) return;
  const RgnRect* b = region.boxes();
  for (int64_t i = 0; i < region.numRects(); i++) {
    Rect box(b[i]);
    for (int y = box.tl.y; y < box.br.y; y += tileSize.y) {
      for (int x = box.tl.x; x < box.br.x; x += tileSize.x) {
        // Clipped at the box's far edges: a box 100 wide with 64-wide tiles gives columns 0 to 64
        // and 64 to 100. The tile is in dst coordinates and is moved by srcOffset just for the
        // source.
        Rect tile(x, y, std::min(box.br.x, x + tileSize.x), std::min(box.br.y, y + tileSize.y));
        int stride = 0;
        const uint8_t* p = src.getPixels(tile.translate(srcOffset), &stride);
        dst.imageRect(tile, p, stride);
      }
    }
  }
}

void copyPixelsRotated(const void* src, void* dst, const Point& size, int bytesPerPixel,
                       int srcStride, int dstStride, int quarterTurns) {
  int w = size.x, h = size.y;
  // Wraps any count into 0 to 3, so 5 acts as 1 and -1 as 3.
  quarterTurns &= 3;
  if (quarterTurns == 0) {
    copyPixelBlock(src, dst, size, bytesPerPixel, srcStride, dstStride);
    return;
  }
  if (w <= 0 || h <= 0) return;
  if (!dstStride) dstStride = w;
  // After an odd turn the source is h wide and w high, as size describes the result.
  if (!srcStride) srcStride = (quarterTurns & 1) ? h : w;
  const uint8_t* s = static_cast<const uint8_t*>(src);
  uint8_t* d = static_cast<uint8_t*>(dst);
  for (int y = 0; y < h; y++) {
    uint8_t* out = d + int64_t(y) * dstStride * bytesPerPixel;
    for (int x = 0; x < w; x++, out += bytesPerPixel) {
      int sx, sy;
      // Finds the source pixel for each result pixel. For a 2 by 3 result of one turn, the
      // top-left comes from source (0, 1), the bottom-left of a 3 by 2 image. Source and target
      // must not overlap, or pixels would be overwritten before being read.
      if (quarterTurns == 1) {
        sx = y;
        sy = w - 1 - x;
      } else if (quarterTurns == 2) {
        sx = w - 1 - x;
        sy = h - 1 - y;
      } else {
        sx = h - 1 - y;
        sy = x;
      }
      std::memcpy(out, s + (int64_t(sy) * srcStride + sx) * bytesPerPixel, size_t(bytesPerPixel));
    }
  }
}

bool plainPixelLoops() {
  // The environment is read once, on the first call; later changes to it have no effect.
  static const bool plain = [] {
    const char* v = std::getenv("TVQ_BENCH_PLAIN_PIXELS");
    return v && std::strcmp(v, "1") == 0;
  }();
  return plain;
}

}  // namespace rfb
