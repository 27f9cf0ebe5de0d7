// The viewer's own pixel format: the 16-byte wire form, the bytes of one
// pixel and their conversion to the 0xAARRGGBB colours the framebuffer keeps.
#pragma once

#include <cstdint>
#include <string>

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr

namespace refviewer {

class ColourMap;

struct PixelFormat {
  int bpp = 32;
  int depth = 24;
  bool bigEndian = false;
  bool trueColour = true;
  int redMax = 255;
  int greenMax = 255;
  int blueMax = 255;
  int redShift = 16;
  int greenShift = 8;
  int blueShift = 0;
  // Not on the wire: where an alpha byte sits (the alpha cursor's image);
  // -1 when the pixels carry none and are opaque.
  int alphaShift = -1;
  // Not on the wire: the colours of a colour-mapped format (not owned).
  const ColourMap* colourMap = nullptr;

  // Reads the 16-byte form (padding included); the result may be invalid.
  static PixelFormat read(rdr::InStream& in);
  void write(rdr::OutStream& out) const;

  // True colour with 8, 16, 24 (three bytes a pixel) or 32 bits per pixel,
  // maxima of the form 2^n - 1 and components inside the pixel.
  bool isValid() const noexcept;
  // Colour-mapped with 8 or 16 bits per pixel.
  bool isValidColourMap() const noexcept;
  int bytesPerPixel() const noexcept { return bpp / 8; }

  // The value of the pixel whose bytes start at p.
  uint32_t pixelFromBytes(const uint8_t* p) const noexcept;
  // Reads one pixel's bytes and converts them with toArgb.
  uint32_t readArgb(rdr::InStream& in) const;
  // The bytes of `pixel` into out (bytesPerPixel() of them).
  void pixelToBytes(uint32_t pixel, uint8_t* out) const noexcept;
  // 0xAARRGGBB, each component scaled to 0..255; opaque without alphaShift.
  // A colour-mapped pixel is looked up (opaque black without a map).
  uint32_t toArgb(uint32_t pixel) const noexcept;
  // The nearest pixel value of an 0x..RRGGBB colour (alpha from bits 24-31
  // when the format has an alpha byte).
  uint32_t fromArgb(uint32_t argb) const noexcept;

  // Names such as "rgb888", "bgr233", "rgb565be" and "rgb888p24": the
  // component letters from the most significant down, their bit counts,
  // "p24" for three-byte pixels, then "be" or "le" (default little-endian).
  // False for a name that is not of this form.
  static bool fromName(const std::string& name, PixelFormat* out);
  // "depth 24 (32bpp) little-endian rgb max 255,255,255 shift 16,8,0".
  std::string describe() const;

  // The format alone: which map a viewer keeps does not count.
  bool operator==(const PixelFormat& o) const noexcept;
};

}  // namespace refviewer
