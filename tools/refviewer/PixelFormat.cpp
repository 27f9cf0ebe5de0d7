/*
 * Turns pixels between their bytes, a packed integer value and 0xAARRGGBB colours, and reads,
 * writes, checks and names the formats that say how. Incoming pixels go through pixelFromBytes and
 * then toArgb; the way back is fromArgb and then pixelToBytes. The conversions check nothing
 * themselves, so a true-colour format has to pass isValid first: the scaling divides by the
 * component maxima.
 */
#include "tools/refviewer/PixelFormat.h"

#include <cstdio>

#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "tools/refviewer/ColourMap.h"

namespace refviewer {

namespace {

// Strips one bits from the bottom; anything left means a gap. 31 gives 5, 0 gives 0, and 5 (binary
// 101) stops with 2 left and gives -1.
int bitsOf(int max) {
  int n = 0;
  while (max & 1) {
    max >>= 1;
    n++;
  }
  return max == 0 ? n : -1;
}

// Demanding at least one bit rejects both a zero maximum and a -1 from bitsOf. Maximum 31 at shift
// 11 just fits 16 bits, since 11 + 5 = 16.
bool componentFits(int max, int shift, int bpp) {
  int bits = bitsOf(max);
  return bits > 0 && shift >= 0 && shift + bits <= bpp;
}

// Half the divisor is added to round to nearest: 16 of 31 becomes (4080 + 15) / 31 = 132.
uint32_t scaleTo8(uint32_t value, uint32_t max) {
  return (value * 255 + max / 2) / max;
}

// The inverse, rounded likewise: 132 with maximum 31 gives (4092 + 127) / 255 = 16 again.
uint32_t scaleFrom8(uint32_t value, uint32_t max) {
  return (value * max + 127) / 255;
}

}  // namespace

PixelFormat PixelFormat::read(rdr::InStream& in) {
  PixelFormat pf;
  pf.bpp = in.readU8();
  pf.depth = in.readU8();
  pf.bigEndian = in.readU8() != 0;
  pf.trueColour = in.readU8() != 0;
  pf.redMax = in.readU16();
  pf.greenMax = in.readU16();
  pf.blueMax = in.readU16();
  pf.redShift = in.readU8();
  pf.greenShift = in.readU8();
  pf.blueShift = in.readU8();
  // The fields take 4 + 6 + 3 = 13 bytes; without the skip the next read would start inside the
  // padding.
  in.skip(3);
  return pf;
}

void PixelFormat::write(rdr::OutStream& out) const {
  out.writeU8(uint8_t(bpp));
  out.writeU8(uint8_t(depth));
  out.writeU8(bigEndian ? 1 : 0);
  out.writeU8(trueColour ? 1 : 0);
  out.writeU16(uint16_t(redMax));
  out.writeU16(uint16_t(greenMax));
  out.writeU16(uint16_t(blueMax));
  out.writeU8(uint8_t(redShift));
  out.writeU8(uint8_t(greenShift));
  out.writeU8(uint8_t(blueShift));
  out.writeU8(0);
  out.writeU8(0);
  out.writeU8(0);
}

bool PixelFormat::isValid() const noexcept {
  if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return false;
  if (depth <= 0 || depth > bpp || !trueColour) return false;
  return componentFits(redMax, redShift, bpp) && componentFits(greenMax, greenShift, bpp) &&
         componentFits(blueMax, blueShift, bpp);
}

bool PixelFormat::isValidColourMap() const noexcept {
  return !trueColour && (bpp == 8 || bpp == 16) && depth > 0 && depth <= bpp;
}

// alphaShift counts although it is not sent, so two formats with equal wire bytes can still
// differ.
bool PixelFormat::operator==(const PixelFormat& o) const noexcept {
  return bpp == o.bpp && depth == o.depth && bigEndian == o.bigEndian &&
         trueColour == o.trueColour && redMax == o.redMax && greenMax == o.greenMax &&
         blueMax == o.blueMax && redShift == o.redShift && greenShift == o.greenShift &&
         blueShift == o.blueShift && alphaShift == o.alphaShift;
}

uint32_t PixelFormat::pixelFromBytes(const uint8_t* p) const noexcept {
  int n = bytesPerPixel();
  uint32_t v = 0;
  for (int i = 0; i < n; i++) {
    // The most significant byte must come first: little-endian bytes 34 12 are taken from the end
    // and give 0x1234.
    uint32_t b = p[bigEndian ? i : n - 1 - i];
    v = (v << 8) | b;
  }
  return v;
}

uint32_t PixelFormat::readArgb(rdr::InStream& in) const {
  // Four bytes hold the widest valid pixel, 32 bits.
  uint8_t buf[4];
  return toArgb(pixelFromBytes(in.readBytes(buf, bytesPerPixel())));
}

void PixelFormat::pixelToBytes(uint32_t pixel, uint8_t* out) const noexcept {
  int n = bytesPerPixel();
  for (int i = 0; i < n; i++) {
    uint8_t b = uint8_t(pixel >> (8 * i));
    out[bigEndian ? n - 1 - i : i] = b;
  }
}

uint32_t PixelFormat::toArgb(uint32_t pixel) const noexcept {
  // Must come before the scaling, as the maxima of a colour-mapped format may be zero.
  if (!trueColour) return colourMap ? colourMap->argb(pixel) : 0xFF000000;
  uint32_t r = scaleTo8((pixel >> redShift) & uint32_t(redMax), uint32_t(redMax));
  uint32_t g = scaleTo8((pixel >> greenShift) & uint32_t(greenMax), uint32_t(greenMax));
  uint32_t b = scaleTo8((pixel >> blueShift) & uint32_t(blueMax), uint32_t(blueMax));
  uint32_t a = alphaShift >= 0 ? (pixel >> alphaShift) & 0xFF : 0xFF;
  return (a << 24) | (r << 16) | (g << 8) | b;
}

// Works from maxima and shifts alone and never consults a colour map. With 5 red bits at shift 11,
// 0xFF0000 becomes 31 << 11 = 0xF800.
uint32_t PixelFormat::fromArgb(uint32_t argb) const noexcept {
  uint32_t v = (scaleFrom8((argb >> 16) & 0xFF, uint32_t(redMax)) << redShift) |
               (scaleFrom8((argb >> 8) & 0xFF, uint32_t(greenMax)) << greenShift) |
               (scaleFrom8(argb & 0xFF, uint32_t(blueMax)) << blueShift);
  if (alphaShift >= 0) v |= ((argb >> 24) & 0xFF) << alphaShift;
  return v;
}

bool PixelFormat::fromName(const std::string& name, PixelFormat* out) {
  if (name.size() < 6) return false;
  std::string letters = name.substr(0, 3);
  if (letters != "rgb" && letters != "bgr") return false;
  int bits[3];
  for (int i = 0; i < 3; i++) {
    char c = name[size_t(3 + i)];
    if (c < '1' || c > '8') return false;
    bits[i] = c - '0';
  }
  std::string rest = name.substr(6);
  PixelFormat pf;
  // Zero stands for "not given" until the suffix and the bit counts are known.
  pf.bpp = 0;
  if (rest.compare(0, 3, "p24") == 0) {
    pf.bpp = 24;
    rest = rest.substr(3);
  }
  if (rest == "be") {
    pf.bigEndian = true;
  } else if (rest != "le" && !rest.empty()) {
    return false;
  }
  // Letters run from the most significant component down.
  int shift = 0;
  // Starts at the last letter because shift grows from 0: "bgr233" puts red at 0, green at 3 and
  // blue at 6, depth 8.
  for (int i = 2; i >= 0; i--) {
    int max = (1 << bits[i]) - 1;
    switch (letters[size_t(i)]) {
      case 'r':
        pf.redMax = max;
        pf.redShift = shift;
        break;
      case 'g':
        pf.greenMax = max;
        pf.greenShift = shift;
        break;
      default:
        pf.blueMax = max;
        pf.blueShift = shift;
        break;
    }
    shift += bits[i];
  }
  pf.depth = shift;
  // The smallest of 8, 16 and 32 that holds the sum: "rgb565" gets 16, "rgb888" 32. Three-byte
  // pixels come only from "p24".
  if (pf.bpp == 0) pf.bpp = shift <= 8 ? 8 : shift <= 16 ? 16 : 32;
  if (!pf.isValid()) return false;
  *out = pf;
  return true;
}

std::string PixelFormat::describe() const {
  char text[160];
  snprintf(text, sizeof(text), "depth %d (%dbpp) %s-endian %s max %d,%d,%d shift %d,%d,%d", depth,
           bpp, bigEndian ? "big" : "little", trueColour ? "rgb" : "colour-map", redMax, greenMax,
           blueMax, redShift, greenShift, blueShift);
  return text;
}

}  // namespace refviewer
