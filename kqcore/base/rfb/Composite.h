// Compositing: drawing a rectangle of one pixel buffer onto another through
// a blend function on RGBA colours, converting between the two formats.
//
// A colour is red, green, blue and alpha, each 0-255 and premultiplied by
// alpha (a colour channel is at most the alpha; 255 is opaque). Every blend
// clamps its results to 255, and PixelFormat::pixelFromRGBA clamps again, so
// input that breaks the premultiplied rule saturates rather than spilling a
// channel into its neighbour.
#pragma once

#include <cstdint>

#include "kqcore/base/rfb/Rect.h"

namespace rfb {

class PixelBuffer;
class WritablePixelBuffer;

// Reads s, leaves the blended colour in d.
using BlendFn = void (*)(const uint32_t s[4], uint32_t d[4]);

// s + d * (1 - s.alpha), every channel.
void blendOver(const uint32_t s[4], uint32_t d[4]);
void blendCopy(const uint32_t s[4], uint32_t d[4]);
// Luminance (0.3, 0.59, 0.11) in every colour channel; alpha from s.
void blendGrey(const uint32_t s[4], uint32_t d[4]);
void blendGreyOver(const uint32_t s[4], uint32_t d[4]);
void blendPremultiply(const uint32_t s[4], uint32_t d[4]);
// Alpha 0 gives all four 0.
void blendUnpremultiply(const uint32_t s[4], uint32_t d[4]);
// s at half its opacity over d.
void blendHalfOver(const uint32_t s[4], uint32_t d[4]);

// Composites src onto the rect r of dst; srcPos is the source point that
// lands on r's top-left. The area is clipped to both buffers. A copy between
// equal formats (blendCopy, or blendOver from a format without alpha) moves
// rows without per-pixel work.
void compositeRect(PixelBuffer& src, const Point& srcPos, WritablePixelBuffer& dst, const Rect& r,
                   BlendFn blend);
// The per-pixel path for an area already clipped: every pixel is read as a
// colour, blended and written back in dst's format. Pixels of other sizes
// than 8, 16, 24 and 32 bits leave dst unchanged.
void compositeConverted(PixelBuffer& src, const Point& srcPos, WritablePixelBuffer& dst,
                        const Rect& r, BlendFn blend);

}  // namespace rfb
