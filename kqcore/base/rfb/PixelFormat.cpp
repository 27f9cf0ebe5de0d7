/*
 * Describes how colour channels sit in a pixel value and converts between such values and 8-bit
 * RGB or RGBA, either by arithmetic or through a ColourMap. Shifts and maxima apply to the value
 * in host order, so reading a pixel starts with byteOrder() and building one ends with it. A
 * format can come from the constructor, a stream or a short text; the constructor and read()
 * accept what they get, and isValid() is the separate check. The shared standard formats at the
 * end are built on first use.
 */
#include "kqcore/base/rfb/PixelFormat.h"

#include <cctype>
#include <cstdlib>

#include "kqcore/base/plat/String.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace rfb {

namespace {

int bits(uint32_t v) {
  // For a maximum of the form 2^n - 1 the number of set bits is the channel's width: 63 gives 6.
  return __builtin_popcount(v);
}

// Shifts by 32 or more (possible in formats nobody validated) give 0.
inline uint32_t shr(uint32_t v, int s) {
  // C++ leaves such a shift undefined, and x86 uses just the low five bits of the count, so a
  // shift by 32 could return v unchanged.
  return s >= 32 ? 0 : v >> s;
}
inline uint32_t shl(uint32_t v, int s) {
  return s >= 32 ? 0 : v << s;
}

// True when v == 2^n - 1.
bool isMask(uint32_t v, int n) {
  // The limit on n keeps the shift defined. A width of 0 matches a maximum of 0.
  return n >= 0 && n < 32 && v == (uint32_t(1) << n) - 1;
}

inline uint32_t swap16(uint32_t v) {
  // Bits above the low 16 are dropped: 0x1234 becomes 0x3412.
  return ((v & 0xff) << 8) | ((v >> 8) & 0xff);
}
inline uint32_t swap32(uint32_t v) {
  return __builtin_bswap32(v);
}

// A pixel value between the format's byte order and the host's (either way:
// the swap is its own inverse).
inline uint32_t byteOrder(const PixelFormat& pf, uint32_t p) {
  // Swapping whenever bigEndian is set takes the host to be little-endian. Values of 8 and 24 bpp
  // pass through unchanged.
  if (pf.bigEndian) {
    if (pf.bpp == 16)
      p = swap16(p);
    else if (pf.bpp == 32)
      p = swap32(p);
  }
  return p;
}

// Components 0..255 scaled to the channels and put in place.
inline uint32_t packRgb(const PixelFormat& pf, uint32_t r, uint32_t g, uint32_t b) {
  // Adding 127 rounds to nearest: 128 in a 5-bit channel is (128 * 31 + 127) / 255 = 16.
  // Components above 255 would run into the neighbouring channel, so callers must keep them in
  // range. A channel with maximum 0 adds nothing.
  return shl((r * pf.redMax + 127) / 255, pf.redShift) |
         shl((g * pf.greenMax + 127) / 255, pf.greenShift) |
         shl((b * pf.blueMax + 127) / 255, pf.blueShift);
}

inline uint32_t scaleUp(uint32_t v, uint32_t max) {
  // Rounds to nearest, so a full channel gives 255 and 16 of 31 gives 132. The test for 0 avoids
  // dividing by zero when a channel is absent.
  return max ? (v * 255 + max / 2) / max : 0;
}

}  // namespace

// The casts cut each argument to its field's width, and nothing is checked here.
PixelFormat::PixelFormat(int bpp_, int depth_, bool bigEndian_, bool trueColour_, int redMax_,
                         int greenMax_, int blueMax_, int redShift_, int greenShift_,
                         int blueShift_, int alphaShift_, int alphaMax_)
    : bpp(uint8_t(bpp_)),
      depth(uint8_t(depth_)),
      bigEndian(bigEndian_ ? 1 : 0),
      trueColour(trueColour_ ? 1 : 0),
      redMax(uint16_t(redMax_)),
      greenMax(uint16_t(greenMax_)),
      blueMax(uint16_t(blueMax_)),
      alphaMax(uint16_t(alphaMax_)),
      redShift(uint8_t(redShift_)),
      greenShift(uint8_t(greenShift_)),
      blueShift(uint8_t(blueShift_)),
      alphaShift(uint8_t(alphaShift_)) {}

bool PixelFormat::operator==(const PixelFormat& o) const {
  if (bpp != o.bpp || depth != o.depth) return false;
  // One-byte pixels have no byte order, so the flag does not count at 8 bpp.
  if (bpp != 8 && bigEndian != o.bigEndian) return false;
  if (trueColour != o.trueColour) return false;
  // Colour-map formats do not use the channel fields, so leftover values there must not make two
  // of them differ.
  if (!trueColour) return true;
  return redMax == o.redMax && greenMax == o.greenMax && blueMax == o.blueMax &&
         redShift == o.redShift && greenShift == o.greenShift && blueShift == o.blueShift &&
         alphaShift == o.alphaShift && alphaMax == o.alphaMax;
}

bool PixelFormat::isValid() const {
  if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return false;
  if (depth < 1 || depth > bpp) return false;
  // A colour-map pixel is an index of at most 8 bits, and its channel fields are not examined.
  if (!trueColour) return depth <= 8;
  // Each channel must end within the pixel: red in 565 has 5 bits at shift 11, which just fits 16.
  if (!(bits(redMax) + redShift <= bpp && bits(greenMax) + greenShift <= bpp &&
        bits(blueMax) + blueShift <= bpp && bits(alphaMax) + alphaShift <= bpp))
    return false;
  // A maximum that is not 2^n - 1 or channels sharing bits would make the
  // per-channel tables and the shift-and-mask reads disagree with each other.
  for (uint32_t m : {uint32_t(redMax), uint32_t(greenMax), uint32_t(blueMax), uint32_t(alphaMax)})
    if (m & (m + 1)) return false;
  // An absent alpha channel has maximum 0 and yields an empty mask, so it cannot collide with
  // another channel.
  uint32_t r = shl(redMax, redShift), g = shl(greenMax, greenShift), b = shl(blueMax, blueShift),
           a = shl(alphaMax, alphaShift);
  return !(r & g) && !(r & b) && !(r & a) && !(g & b) && !(g & a) && !(b & a);
}

bool PixelFormat::isByteAligned() const {
  return redMax <= 255 && greenMax <= 255 && blueMax <= 255 && alphaMax <= 255 &&
         redShift % 8 == 0 && greenShift % 8 == 0 && blueShift % 8 == 0 && alphaShift % 8 == 0;
}

// Clears bigEndian by mirroring the shifts, so that the same bytes in memory are described for a
// little-endian read. At 32 bpp a shift of 16 becomes 32 - 8 - 16 = 8. This works just for
// channels that stay within whole bytes; for others, such as big-endian 565, it returns false and
// leaves the format as it was.
bool PixelFormat::toNativeEndian() {
  if (!bigEndian) return true;
  if (bpp == 8) {
    bigEndian = 0;
    return true;
  }
  if (!isByteAligned()) return false;
  // Shifts beyond the pixel cannot be mirrored.
  if (redShift > bpp - 8 || greenShift > bpp - 8 || blueShift > bpp - 8 ||
      (alphaMax && alphaShift > bpp - 8))
    return false;
  bigEndian = 0;
  redShift = uint8_t(bpp - 8 - redShift);
  greenShift = uint8_t(bpp - 8 - greenShift);
  blueShift = uint8_t(bpp - 8 - blueShift);
  // Without alpha the shift is left alone, because operator== compares it as well.
  if (alphaMax) alphaShift = uint8_t(bpp - 8 - alphaShift);
  return true;
}

void PixelFormat::updateDepth() {
  if (!trueColour) return;
  // Depth becomes the number of pixel bits used by the four channels: 5 + 6 + 5 = 16 for 565.
  // Colour-map formats keep their depth.
  uint32_t m = shl(redMax, redShift) | shl(greenMax, greenShift) | shl(blueMax, blueShift) |
               shl(alphaMax, alphaShift);
  depth = uint8_t(bits(m));
}

// Takes 16 bytes, in the order write() sends them. Alpha travels in the last three, which the RFB
// protocol defines as padding, so they need not hold a meaningful channel.
void PixelFormat::read(rdr::InStream& is) {
  bpp = is.readU8();
  depth = is.readU8();
  // Any non-zero byte becomes 1, so that operator== can compare the flags directly.
  bigEndian = is.readU8() ? 1 : 0;
  trueColour = is.readU8() ? 1 : 0;
  redMax = is.readU16();
  greenMax = is.readU16();
  blueMax = is.readU16();
  redShift = is.readU8();
  greenShift = is.readU8();
  blueShift = is.readU8();
  alphaShift = is.readU8();
  alphaMax = is.readU16();
  // Alpha is believed only if all channel widths add up to the depth. With 8-bit channels, an
  // alpha maximum of 255 is kept at depth 32 and discarded at depth 24.
  if (bits(redMax) + bits(greenMax) + bits(blueMax) + bits(alphaMax) != depth) {
    alphaMax = 0;
    alphaShift = 0;
  }
  // A shift without a channel would make otherwise equal formats compare as different.
  if (alphaMax == 0) alphaShift = 0;
}

void PixelFormat::write(rdr::OutStream& os) const {
  os.writeU8(bpp);
  os.writeU8(depth);
  os.writeU8(bigEndian);
  os.writeU8(trueColour);
  os.writeU16(redMax);
  os.writeU16(greenMax);
  os.writeU16(blueMax);
  os.writeU8(redShift);
  os.writeU8(greenShift);
  os.writeU8(blueShift);
  os.writeU8(alphaShift);
  os.writeU16(alphaMax);
}

void PixelFormat::print(char (&buf)[128]) const {
  plat::bufAppendf(buf, 128, "depth %d (%d bpp)", depth, bpp);
  if (bpp != 8) plat::bufAppendf(buf, 128, " %s-endian", bigEndian ? "big" : "little");
  if (!trueColour) {
    plat::bufAppend(buf, 128, " colour-map");
    return;
  }
  // Compact forms for channels stacked hi over mid over lo.
  auto compact = [&](const char* name, uint32_t hiMax, int hiShift, int loShift,
                     uint32_t loMax) -> bool {
    // The low channel must reach exactly up to green and green exactly up to the high one. For 565
    // that means 5 bits below shift 5 and 6 bits from 5 to 11.
    if (!(greenShift > loShift && isMask(loMax, greenShift - loShift) && hiShift > greenShift &&
          isMask(greenMax, hiShift - greenShift)))
      return false;
    int hiBits = bits(hiMax), midBits = hiShift - greenShift, loBits = greenShift - loShift;
    // Here the high channel ends at the depth, so alpha is either absent, as in rgb565, or fills
    // the bits under the low channel, as in rgba8888.
    if (isMask(hiMax, depth - hiShift)) {
      if (alphaMax == 0 && loShift == 0) {
        plat::bufAppendf(buf, 128, " %s%d%d%d", name, hiBits, midBits, loBits);
        return true;
      }
      if (alphaShift == 0 && loShift > 0 && isMask(alphaMax, loShift)) {
        plat::bufAppendf(buf, 128, " %sa%d%d%d%d", name, hiBits, midBits, loBits, loShift);
        return true;
      }
    }
    // Alpha on top: it starts where the high channel ends and reaches up to the depth, as in
    // argb8888 with shifts 24, 16, 8, 0.
    if (loShift == 0 && alphaMax != 0 && alphaShift > hiShift &&
        isMask(hiMax, alphaShift - hiShift) && depth > alphaShift &&
        isMask(alphaMax, depth - alphaShift)) {
      plat::bufAppendf(buf, 128, " a%s%d%d%d%d", name, depth - alphaShift, alphaShift - hiShift,
                       midBits, loBits);
      return true;
    }
    return false;
  };
  // At most one of the two calls can match, since the first needs red above green and the second
  // needs it below.
  if (compact("rgb", redMax, redShift, blueShift, blueMax)) return;
  if (compact("bgr", blueMax, blueShift, redShift, redMax)) return;
  plat::bufAppendf(buf, 128, " rgb max %d,%d,%d shift %d,%d,%d", redMax, greenMax, blueMax,
                   redShift, greenShift, blueShift);
  if (alphaMax) plat::bufAppendf(buf, 128, " alpha max %d shift %d", alphaMax, alphaShift);
}

// Accepts "pal" with a depth from 1 to 8, or "rgb" or "bgr" with exactly three digits, in either
// letter case. The digits are channel widths from the high bits down, so "rgb565" puts red at
// shift 11.
bool PixelFormat::parse(const char* text) {
  if (!text) return false;
  auto lower = [&](int i) { return std::tolower(static_cast<unsigned char>(text[i])); };
  // Counting stops at the terminator, so the three letters are read only when they exist.
  int n = 0;
  while (n < 4 && text[n]) n++;
  if (n < 3) return false;
  bool pal = lower(0) == 'p' && lower(1) == 'a' && lower(2) == 'l';
  bool rgb = lower(0) == 'r' && lower(1) == 'g' && lower(2) == 'b';
  bool bgr = lower(0) == 'b' && lower(1) == 'g' && lower(2) == 'r';
  if (!pal && !rgb && !bgr) return false;
  trueColour = pal ? 0 : 1;
  if (pal) {
    const char* p = text + 3;
    while (*p == ' ' || *p == '\t') p++;
    // A leading digit is required, since strtol would also accept a sign.
    if (*p < '0' || *p > '9') return false;
    long d = std::strtol(p, nullptr, 10);
    if (d < 1 || d > 8) return false;
    depth = uint8_t(d);
    bpp = 8;
    bigEndian = 0;
    return true;
  }
  int d[3];
  for (int i = 0; i < 3; i++) {
    char c = text[3 + i];
    // This also stops a short text: the terminator fails the test before anything behind it is
    // read.
    if (c < '1' || c > '9') return false;
    d[i] = c - '0';
  }
  if (text[6] != '\0') return false;
  int total = d[0] + d[1] + d[2];
  depth = uint8_t(total);
  // The smallest of 8, 16 and 32 that holds all channels. 888 has depth 24 but takes 32 bits; 24
  // bpp is not chosen here.
  bpp = total <= 8 ? 8 : total <= 16 ? 16 : 32;
  bigEndian = 0;
  uint16_t hiMax = uint16_t((1 << d[0]) - 1), midMax = uint16_t((1 << d[1]) - 1),
           loMax = uint16_t((1 << d[2]) - 1);
  // Green is the middle channel in both orders and sits directly above the low one.
  greenMax = midMax;
  greenShift = uint8_t(d[2]);
  if (rgb) {
    redMax = hiMax;
    redShift = uint8_t(d[1] + d[2]);
    blueMax = loMax;
    blueShift = 0;
  } else {
    blueMax = hiMax;
    blueShift = uint8_t(d[1] + d[2]);
    redMax = loMax;
    redShift = 0;
  }
  return true;
}

void PixelFormat::rgbaFromPixel(const PixelFormat& pf, uint32_t p, uint32_t rgba[4],
                                const ColourMap* cm) {
  p = byteOrder(pf, p);
  if (pf.trueColour) {
    uint32_t r = shr(p, pf.redShift) & pf.redMax;
    uint32_t g = shr(p, pf.greenShift) & pf.greenMax;
    uint32_t b = shr(p, pf.blueShift) & pf.blueMax;
    // A shortcut with the same result, as scaling from a maximum of 255 returns the value itself.
    if (pf.redMax == 255 && pf.greenMax == 255 && pf.blueMax == 255) {
      rgba[0] = r;
      rgba[1] = g;
      rgba[2] = b;
    } else {
      rgba[0] = scaleUp(r, pf.redMax);
      rgba[1] = scaleUp(g, pf.greenMax);
      rgba[2] = scaleUp(b, pf.blueMax);
    }
    uint32_t a = shr(p, pf.alphaShift) & pf.alphaMax;
    // A format without alpha counts as opaque.
    rgba[3] = pf.alphaMax == 0 ? 255 : pf.alphaMax == 255 ? a : scaleUp(a, pf.alphaMax);
    return;
  }
  if (cm) {
    // Starts from the caller's values, so they remain if getColour() leaves the entry alone.
    // Without a map the three colour values are not touched at all.
    ColourEntry c{rgba[0], rgba[1], rgba[2]};
    cm->getColour(p, &c);
    rgba[0] = c.r;
    rgba[1] = c.g;
    rgba[2] = c.b;
  }
  rgba[3] = 255;
}

void PixelFormat::rgbFromPixel(const PixelFormat& pf, uint32_t p, ColourEntry* c,
                               const ColourMap* cm) {
  p = byteOrder(pf, p);
  if (pf.trueColour) {
    c->r = scaleUp(shr(p, pf.redShift) & pf.redMax, pf.redMax);
    c->g = scaleUp(shr(p, pf.greenShift) & pf.greenMax, pf.greenMax);
    c->b = scaleUp(shr(p, pf.blueShift) & pf.blueMax, pf.blueMax);
    return;
  }
  // With a colour-map format and no map, the entry keeps what the caller had in it.
  if (cm) cm->getColour(p, c);
}

uint32_t PixelFormat::pixelFromRGB(const PixelFormat& pf, const ColourEntry& c,
                                   const ColourMap* cm) {
  uint32_t p;
  if (pf.trueColour) {
    // Components must already be within 0 to 255, as there is no clamping on this path. Alpha
    // bits, if the format has any, stay 0.
    p = packRgb(pf, c.r, c.g, c.b);
  } else {
    p = cm ? cm->lookup(c) : 0;
  }
  return byteOrder(pf, p);
}

uint32_t PixelFormat::pixelFromRGBA(const PixelFormat& pf, const uint32_t rgba[4],
                                    const ColourMap* cm) {
  // Channels are clamped to 255 before scaling, so a blended value above 255
  // (unpremultiplied or not premultiplied input) saturates at the channel's
  // maximum instead of spilling into its neighbour.
  auto clamp = [](uint32_t v) { return v > 255 ? 255u : v; };
  uint32_t r = clamp(rgba[0]), g = clamp(rgba[1]), b = clamp(rgba[2]), a = clamp(rgba[3]);
  uint32_t p;
  if (pf.trueColour) {
    p = packRgb(pf, r, g, b);
    if (pf.alphaMax) {
      // Alpha is rounded like the colours; at a maximum of 255 the formula would return a
      // unchanged.
      uint32_t av = pf.alphaMax == 255 ? a : (a * pf.alphaMax + 127) / 255;
      p |= shl(av, pf.alphaShift);
    }
  } else {
    p = cm ? cm->lookup(ColourEntry{r, g, b}) : 0;
  }
  // The swap comes last because the channels were placed by shifts that apply in host order.
  return byteOrder(pf, p);
}

const PixelFormat& pixelFormatRgb888() {
  // A local static is built on first call, so other static objects can use it during their own
  // initialisation, whatever order the program's sources are initialised in.
  static const PixelFormat pf(32, 24, false, true, 255, 255, 255, 16, 8, 0);
  return pf;
}
const PixelFormat& pixelFormatBgr888() {
  static const PixelFormat pf(32, 24, false, true, 255, 255, 255, 0, 8, 16);
  return pf;
}
const PixelFormat& pixelFormatRgb565() {
  static const PixelFormat pf(16, 16, false, true, 31, 63, 31, 11, 5, 0);
  return pf;
}
const PixelFormat& pixelFormatRgb555() {
  static const PixelFormat pf(16, 15, false, true, 31, 31, 31, 10, 5, 0);
  return pf;
}
const PixelFormat& pixelFormatRgb222() {
  // Six bits in use in an 8-bit pixel; the top two belong to no channel.
  static const PixelFormat pf(8, 6, false, true, 3, 3, 3, 4, 2, 0);
  return pf;
}
const PixelFormat& pixelFormatRgb111() {
  static const PixelFormat pf(8, 3, false, true, 1, 1, 1, 2, 1, 0);
  return pf;
}
const PixelFormat& pixelFormatPal8() {
  static const PixelFormat pf(8, 8, false, false, 0, 0, 0, 0, 0, 0);
  return pf;
}
const PixelFormat& pixelFormatArgb8888() {
  static const PixelFormat pf(32, 32, false, true, 255, 255, 255, 16, 8, 0, 24, 255);
  return pf;
}

namespace {
// Works on a copy, so the shared format passed in keeps its own fields. The ones handed over below
// have bigEndian clear, so they come back unchanged.
PixelFormat native(PixelFormat pf) {
  pf.toNativeEndian();
  return pf;
}
}  // namespace

const PixelFormat& pixelFormatRgba8888() {
  static const PixelFormat pf =
      native(PixelFormat(32, 32, false, true, 255, 255, 255, 0, 8, 16, 24, 255));
  return pf;
}
const PixelFormat& pixelFormatRgb888Native() {
  static const PixelFormat pf = native(pixelFormatRgb888());
  return pf;
}
const PixelFormat& pixelFormatBgr888Native() {
  static const PixelFormat pf = native(pixelFormatBgr888());
  return pf;
}
const PixelFormat& pixelFormatArgb8888Native() {
  static const PixelFormat pf = native(pixelFormatArgb8888());
  return pf;
}

}  // namespace rfb
