// Pixel copying and filling helpers shared by the pixel buffers. Strides are
// in pixels; 0 stands for the width concerned.
#pragma once

#include <cstdint>
#include <cstring>

#include "kqcore/base/rfb/Rect.h"

namespace rfb {

class PixelBuffer;
class WritablePixelBuffer;
class Region;

// The pixel of B bytes (1 to 4) at `p` in host order; 3 bytes are read and
// written low byte first.
template <int B>
inline uint32_t loadPixel(const uint8_t* p) {
  if constexpr (B == 1) {
    return p[0];
  } else if constexpr (B == 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  } else if constexpr (B == 3) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
  } else {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
}

template <int B>
inline void storePixel(uint8_t* p, uint32_t v) {
  if constexpr (B == 1) {
    p[0] = uint8_t(v);
  } else if constexpr (B == 2) {
    uint16_t s = uint16_t(v);
    std::memcpy(p, &s, 2);
  } else if constexpr (B == 3) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
  } else {
    std::memcpy(p, &v, 4);
  }
}

// Writes `pixel` count times; nothing unless bytesPerPixel is 1 to 4.
void fillPixels(void* dest, uint32_t pixel, int count, int bytesPerPixel);
// size.x by size.y pixels, row by row.
void copyPixelBlock(const void* src, void* dst, const Point& size, int bytesPerPixel, int srcStride,
                    int dstStride);
// Copies every box of `region` from src (at the box moved by srcOffset) into
// dst, asking the source for at most one tile at a time.
void copyRegionTiled(PixelBuffer& src, const Point& srcOffset, WritablePixelBuffer& dst,
                     const Region& region, const Point& tileSize);
// Copies turned by quarterTurns (0-3) clockwise; size is the result's. For
// odd turns the source stride defaults to the result's height.
void copyPixelsRotated(const void* src, void* dst, const Point& size, int bytesPerPixel,
                       int srcStride, int dstStride, int quarterTurns);

// For benchmarks only: TVQ_BENCH_PLAIN_PIXELS=1 in the environment makes the
// translations, the frame comparison and Hextile's tile counts take the
// plain loops their faster forms replaced, so that a benchmark can measure
// the programs against them.
bool plainPixelLoops();

}  // namespace rfb
