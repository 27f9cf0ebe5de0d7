// How a pixel value is laid out: size, colour bits, byte order, and either
// the channels of a true-colour value or the use of a colour map.
#pragma once

#include <cstdint>

#include "kqcore/base/rfb/ColourMap.h"

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr

namespace rfb {

class PixelFormat {
 public:
  // 8 bpp true colour, blue 2 bits at 6, green 3 at 3, red 3 at 0.
  PixelFormat() = default;
  PixelFormat(int bpp, int depth, bool bigEndian, bool trueColour, int redMax, int greenMax,
              int blueMax, int redShift, int greenShift, int blueShift, int alphaShift = 0,
              int alphaMax = 0);

  bool operator==(const PixelFormat& o) const;
  bool operator!=(const PixelFormat& o) const { return !(*this == o); }

  // Also requires every channel maximum to be 2^n - 1 and the channels not
  // to share bits.
  bool isValid() const;
  // The hosts are little-endian.
  bool isNativeEndian() const { return bpp == 8 || !bigEndian; }
  // Rewrites a big-endian format as the equivalent little-endian one when
  // its channels are whole bytes; false (and unchanged) otherwise.
  bool toNativeEndian();
  bool isByteAligned() const;
  // True colour: depth = bits set in the union of the channel masks.
  void updateDepth();

  // The 16-byte wire form; alpha sits in the padding bytes.
  void read(rdr::InStream& is);
  void write(rdr::OutStream& os) const;

  // Appends a description, cut on a UTF-8 boundary.
  void print(char (&buf)[128]) const;
  // "pal<n>", "rgb<abc>" or "bgr<abc>", any letter case.
  bool parse(const char* text);

  // Components 0 to 255; alpha 255 when there is none. A palette value
  // outside the map leaves rgb as the caller set them.
  static void rgbaFromPixel(const PixelFormat& pf, uint32_t pixel, uint32_t rgba[4],
                            const ColourMap* cm);
  // The colour rule of the translation tables: rgb as above without alpha;
  // a palette value without a colour leaves `c` untouched.
  static void rgbFromPixel(const PixelFormat& pf, uint32_t pixel, ColourEntry* c,
                           const ColourMap* cm);
  // The stored value (byte order included) of a colour.
  static uint32_t pixelFromRGB(const PixelFormat& pf, const ColourEntry& c, const ColourMap* cm);
  // The same with alpha; a component above 255 counts as 255, so no channel
  // ever reaches into its neighbour's bits. No alpha channel stores no alpha.
  static uint32_t pixelFromRGBA(const PixelFormat& pf, const uint32_t rgba[4], const ColourMap* cm);

  uint8_t bpp = 8;
  uint8_t depth = 8;
  uint8_t bigEndian = 0;
  uint8_t trueColour = 1;
  uint16_t redMax = 7;
  uint16_t greenMax = 7;
  uint16_t blueMax = 3;
  uint16_t alphaMax = 0;
  uint8_t redShift = 0;
  uint8_t greenShift = 3;
  uint8_t blueShift = 6;
  uint8_t alphaShift = 0;
};

static_assert(sizeof(PixelFormat) == 16);

// Shared constants, built on first use.
const PixelFormat& pixelFormatRgb888();
const PixelFormat& pixelFormatBgr888();
const PixelFormat& pixelFormatRgb565();
const PixelFormat& pixelFormatRgb555();
const PixelFormat& pixelFormatRgb222();
const PixelFormat& pixelFormatRgb111();
const PixelFormat& pixelFormatPal8();
const PixelFormat& pixelFormatArgb8888();
// Bytes red, green, blue, alpha in memory, in host byte order.
const PixelFormat& pixelFormatRgba8888();
// The same formats after toNativeEndian.
const PixelFormat& pixelFormatRgb888Native();
const PixelFormat& pixelFormatBgr888Native();
const PixelFormat& pixelFormatArgb8888Native();

}  // namespace rfb
