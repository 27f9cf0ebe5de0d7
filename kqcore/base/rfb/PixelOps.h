// Pixel copying and filling helpers shared by the pixel buffers. Strides are
// in pixels; 0 stands for the width concerned.
#pragma once

#include <cstdint>

#include "kqcore/base/rfb/Rect.h"

namespace rfb {

class PixelBuffer;
class WritablePixelBuffer;
class Region;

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

}  // namespace rfb
