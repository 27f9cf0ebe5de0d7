/*
 * Draws one pixel buffer onto another, or a single colour through a coverage mask. compositeRect
 * clips, then either moves whole rows or hands the clipped area to compositeConverted, which picks
 * a loop compiled for the two pixel sizes and calls the blend function once per pixel. The mask
 * fill does its own clipping and blending. Throughout, strides count pixels, and dividing by 255
 * after adding 127 rounds to nearest.
 */
#include "kqcore/base/rfb/Composite.h"

#include <algorithm>
#include <cstring>

#include "kqcore/base/rfb/PixelBuffer.h"
#include "kqcore/base/rfb/PixelOps.h"

namespace rfb {

namespace {

inline uint32_t sat(uint32_t v) {
  return v > 255 ? 255 : v;
}

struct ConvertArgs {
  const uint8_t* src;
  int srcStride;
  const PixelFormat* srcPF;
  const ColourMap* srcCM;
  uint8_t* dst;
  int dstStride;
  const PixelFormat* dstPF;
  const ColourMap* dstCM;
  int width, height;
  BlendFn blend;
};

// The byte sizes are template parameters, so loads, stores and pointer steps are fixed at compile
// time. The destination is decoded even for blends that ignore it, since the BlendFn contract
// passes both colours.
template <int DB, int SB>
void convertRect(const ConvertArgs& a) {
  for (int y = 0; y < a.height; y++) {
    const uint8_t* s = a.src + int64_t(y) * a.srcStride * SB;
    uint8_t* d = a.dst + int64_t(y) * a.dstStride * DB;
    for (int x = 0; x < a.width; x++, s += SB, d += DB) {
      uint32_t sc[4] = {0, 0, 0, 0}, dc[4] = {0, 0, 0, 0};
      PixelFormat::rgbaFromPixel(*a.srcPF, loadPixel<SB>(s), sc, a.srcCM);
      PixelFormat::rgbaFromPixel(*a.dstPF, loadPixel<DB>(d), dc, a.dstCM);
      a.blend(sc, dc);
      storePixel<DB>(d, PixelFormat::pixelFromRGBA(*a.dstPF, dc, a.dstCM));
    }
  }
}

using ConvertFn = void (*)(const ConvertArgs&);

// [destination bytes - 1][source bytes - 1]
const ConvertFn kConvert[4][4] = {
    {convertRect<1, 1>, convertRect<1, 2>, convertRect<1, 3>, convertRect<1, 4>},
    {convertRect<2, 1>, convertRect<2, 2>, convertRect<2, 3>, convertRect<2, 4>},
    {convertRect<3, 1>, convertRect<3, 2>, convertRect<3, 3>, convertRect<3, 4>},
    {convertRect<4, 1>, convertRect<4, 2>, convertRect<4, 3>, convertRect<4, 4>},
};

// Returns 0 for an unsupported size, which callers take as nothing to draw.
int pixelBytes(const PixelFormat& pf) {
  int b = pf.bpp;
  return (b == 8 || b == 16 || b == 24 || b == 32) ? b / 8 : 0;
}

}  // namespace

// Half-covered white over opaque white stays white: s = 128 gives k = 127, and 128 + (255 * 127 +
// 127) / 255 = 128 + 127 = 255.
void blendOver(const uint32_t s[4], uint32_t d[4]) {
  uint32_t k = 255 - sat(s[3]);
  for (int i = 0; i < 4; i++) d[i] = sat(s[i] + (d[i] * k + 127) / 255);
}

void blendCopy(const uint32_t s[4], uint32_t d[4]) {
  for (int i = 0; i < 4; i++) d[i] = s[i];
}

namespace {
inline uint32_t luminance(const uint32_t s[4]) {
  // The weights sum to 65536, so white maps to exactly 255 after the shift.
  return sat((19661 * sat(s[0]) + 38666 * sat(s[1]) + 7209 * sat(s[2])) >> 16);
}
}  // namespace

void blendGrey(const uint32_t s[4], uint32_t d[4]) {
  uint32_t l = luminance(s);
  d[0] = d[1] = d[2] = l;
  d[3] = s[3];
}

void blendGreyOver(const uint32_t s[4], uint32_t d[4]) {
  // The luminance of premultiplied channels is itself premultiplied, so it is added below without
  // scaling by alpha.
  uint32_t l = luminance(s), k = 255 - sat(s[3]);
  for (int i = 0; i < 3; i++) d[i] = sat(l + (d[i] * k + 127) / 255);
  d[3] = sat(s[3] + (d[3] * k + 127) / 255);
}

void blendPremultiply(const uint32_t s[4], uint32_t d[4]) {
  uint32_t a = sat(s[3]);
  for (int i = 0; i < 3; i++) d[i] = (sat(s[i]) * a + 127) / 255;
  d[3] = s[3];
}

void blendUnpremultiply(const uint32_t s[4], uint32_t d[4]) {
  uint32_t a = s[3];
  // Guards the division below.
  if (a == 0) {
    d[0] = d[1] = d[2] = d[3] = 0;
    return;
  }
  // A colour channel above its alpha would exceed 255: saturate.
  for (int i = 0; i < 3; i++) d[i] = sat((s[i] * 255 + a / 2) / a);
  d[3] = a;
}

void blendHalfOver(const uint32_t s[4], uint32_t d[4]) {
  // An opaque source gives h = 127 and k = 128. The colour channels already carry their alpha, so
  // below they are scaled by 127 alone.
  uint32_t h = (sat(s[3]) * 127 + 127) / 255, k = 255 - h;
  for (int i = 0; i < 3; i++) d[i] = sat((s[i] * 127 + d[i] * k + 127) / 255);
  d[3] = sat((d[3] * k + sat(s[3]) * 127 + 127) / 255);
}

void compositeRect(PixelBuffer& src, const Point& srcPos, WritablePixelBuffer& dst, const Rect& r,
                   BlendFn blend) {
  const Rect& s = src.getRect();
  const Rect& d = dst.getRect();
  // 64-bit: the source position may be far from both rectangles.
  int64_t ox = int64_t(r.tl.x) - srcPos.x, oy = int64_t(r.tl.y) - srcPos.y;
  // Clips in destination coordinates, with the source rectangle shifted by the offset. With r
  // spanning x 0 to 10, srcPos.x = 5 and a source 12 wide from 0, ox is -5, x2 is 7 and reading
  // starts at source x = 5.
  int64_t x1 = std::max({int64_t(r.tl.x), s.tl.x + ox, int64_t(d.tl.x)});
  int64_t y1 = std::max({int64_t(r.tl.y), s.tl.y + oy, int64_t(d.tl.y)});
  int64_t x2 = std::min({int64_t(r.br.x), s.br.x + ox, int64_t(d.br.x)});
  int64_t y2 = std::min({int64_t(r.br.y), s.br.y + oy, int64_t(d.br.y)});
  // Past this test the area lies inside both buffers, so the narrowing casts below cannot lose
  // bits.
  if (x2 <= x1 || y2 <= y1) return;
  const Rect area{int32_t(x1), int32_t(y1), int32_t(x2), int32_t(y2)};
  const Point from{int32_t(x1 - ox), int32_t(y1 - oy)};

  // The blend is recognised by function address, so another function with the same effect would
  // take the per-pixel path.
  if (blend == blendCopy || (blend == blendOver && src.getPF().alphaMax == 0)) {
    if (src.getPF() == dst.getPF()) {
      int stride = 0;
      const uint8_t* p =
          src.getPixels(Rect(from, from.translate(area.br.subtract(area.tl))), &stride);
      dst.imageRect(area, p, stride);
      return;
    }
    blend = blendCopy;
  }
  compositeConverted(src, from, dst, area, blend);
}

void compositeConverted(PixelBuffer& src, const Point& srcPos, WritablePixelBuffer& dst,
                        const Rect& r, BlendFn blend) {
  int sb = pixelBytes(src.getPF()), db = pixelBytes(dst.getPF());
  if (!sb || !db || r.isEmpty()) return;
  ConvertArgs a;
  // Does no clipping of its own. The whole area is fetched in one read because a source such as
  // BlankablePixelBuffer keeps its pointer valid only until the next one.
  a.src = src.getPixels(Rect(srcPos, srcPos.translate(r.br.subtract(r.tl))), &a.srcStride);
  a.srcPF = &src.getPF();
  a.srcCM = src.getColourMap();
  a.dst = dst.getPixelsRW(r, &a.dstStride);
  a.dstPF = &dst.getPF();
  a.dstCM = dst.getColourMap();
  a.width = r.width();
  a.height = r.height();
  a.blend = blend;
  // A 4-byte destination and 2-byte source select kConvert[3][1], convertRect<4, 2>.
  kConvert[db - 1][sb - 1](a);
}

void WritablePixelBuffer::fillColourByCoverage(const Rect& r, const uint32_t rgba[4],
                                               const uint8_t* mask, int maskStride) {
  int bpp = pixelBytes(format_);
  Rect c = r.intersect(rect_);
  if (!bpp || c.isEmpty()) return;
  // A stride of 0 means tightly packed rows, as wide as r before clipping.
  if (!maskStride) maskStride = r.width();
  // The mask is laid out from r's corner, not the clipped one: if r starts at x = -3 and the
  // buffer at 0, the first 3 mask bytes of each row are skipped.
  const uint8_t* m = mask + int64_t(c.tl.y - r.tl.y) * maskStride + (c.tl.x - r.tl.x);
  int stride = 0;
  uint8_t* row = getPixelsRW(c, &stride);
  int w = c.width();
  const uint32_t qa = sat(rgba[3]);
  const uint32_t q[3] = {sat(rgba[0]), sat(rgba[1]), sat(rgba[2])};

  if (format_ == pixelFormatRgb888()) {
    // Packed red 16-23, green 8-15, blue 0-7; the loop is plain enough for
    // the compiler to vectorise.
    for (int y = c.tl.y; y < c.br.y; y++, row += int64_t(stride) * 4, m += maskStride) {
      for (int x = 0; x < w; x++) {
        uint32_t cov = m[x];
        // For opaque colour the rounded product equals cov, so the division can be skipped with
        // the same result.
        uint32_t k = qa == 255 ? 255 - cov : 255 - (cov * qa + 127) / 255;
        uint32_t px;
        std::memcpy(&px, row + 4 * x, 4);
        uint32_t rr = sat((cov * q[0] + k * ((px >> 16) & 255) + 127) / 255);
        uint32_t gg = sat((cov * q[1] + k * ((px >> 8) & 255) + 127) / 255);
        uint32_t bb = sat((cov * q[2] + k * (px & 255) + 127) / 255);
        // The top byte is always written as 0.
        px = (rr << 16) | (gg << 8) | bb;
        std::memcpy(row + 4 * x, &px, 4);
      }
    }
    return;
  }

  const ColourMap* cm = getColourMap();
  for (int y = c.tl.y; y < c.br.y; y++, row += int64_t(stride) * bpp, m += maskStride) {
    for (int x = 0; x < w; x++) {
      uint8_t* p = row + x * bpp;
      uint32_t v = 0;
      std::memcpy(&v, p, size_t(bpp));  // little-endian host: low bytes first
      uint32_t d[4] = {0, 0, 0, 0};
      PixelFormat::rgbaFromPixel(format_, v, d, cm);
      uint32_t cov = m[x];
      // Coverage scales the colour's alpha: 128 with alpha 128 gives e = 64 and k = 191. The
      // colour is premultiplied, so its channels below take cov alone; using e would apply alpha
      // twice.
      uint32_t e = (cov * qa + 127) / 255, k = 255 - e;
      uint32_t out[4];
      for (int i = 0; i < 3; i++) out[i] = sat((cov * q[i] + k * d[i] + 127) / 255);
      out[3] = sat((k * d[3] + cov * qa + 127) / 255);
      v = PixelFormat::pixelFromRGBA(format_, out, cm);
      std::memcpy(p, &v, size_t(bpp));
    }
  }
}

}  // namespace rfb
