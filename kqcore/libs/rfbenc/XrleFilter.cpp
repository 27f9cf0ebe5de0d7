/*
 * Filters one tile so that its bytes, read as signed numbers, sum to less in absolute value. The
 * work has two stages: a choice that measures the candidates on a band of rows, and an apply that
 * writes the winner over the whole tile. The stages share the buffers in the tile info, and when
 * the band is the whole tile the apply reuses what the choice left there. The apply must therefore
 * follow the choice with the same tile info, sizes and bandRows. The measuring and transforming
 * loops go through a table of function pointers, portable or SSE2, with equal results.
 */
#include "kqcore/libs/rfbenc/XrleFilter.h"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kqcore/base/plat/Assert.h"

namespace rfb {

namespace {

// Sum of the bytes read as signed 8-bit numbers, by absolute value.
uint32_t costOf(const uint8_t* p, int n) {
  // Small steps in either direction count as small: 255 is -1 and adds 1, while 128 is -128 and
  // adds 128.
  uint32_t sum = 0;
  for (int i = 0; i < n; i++) sum += uint32_t(std::abs(int(int8_t(p[i]))));
  return sum;
}

// The difference wraps to a byte before its sign is read, as the stored byte will: 3 - 250 = -247
// wraps to 9 and costs 9.
uint32_t absByte(int v) {
  return uint32_t(std::abs(int(int8_t(uint8_t(v)))));
}

// Red and blue less green, from `from` on (earlier pixels done by a caller).
void colourTransformFrom(const uint8_t* in, uint8_t* out, int from, int n, int redPos, int greenPos,
                         int bluePos) {
  for (int i = from; i < n; i++) {
    const uint8_t* p = in + 4 * i;
    uint8_t* o = out + 4 * i;
    // Green and the spare byte pass through unchanged. Green has to, since adding it back modulo
    // 256 undoes the transform: red 10 less green 200 is stored as 66, and 66 + 200 wraps to 10.
    std::memcpy(o, p, 4);
    o[redPos] = uint8_t(p[redPos] - p[greenPos]);
    o[bluePos] = uint8_t(p[bluePos] - p[greenPos]);
  }
}

void colourTransform(const uint8_t* in, uint8_t* out, int n, int redPos, int greenPos,
                     int bluePos) {
  colourTransformFrom(in, out, 0, n, redPos, greenPos, bluePos);
}

// The gradient of the tile into out. `body` writes what it can of a later
// row from byte d on and returns where it stopped; the rest goes byte-wise.
template <typename Body>
void gradientRows(const uint8_t* in, uint8_t* out, int rowBytes, int h, int d, Body body) {
  // The first pixel has no neighbour and stays raw; the rest of the top row has only a left
  // neighbour. In and out must be separate buffers, because later predictions read the original
  // bytes.
  std::memcpy(out, in, size_t(d));
  for (int x = d; x < rowBytes; x++) out[x] = uint8_t(in[x] - in[x - d]);
  for (int y = 1; y < h; y++) {
    const uint8_t* row = in + y * rowBytes;
    const uint8_t* up = row - rowBytes;
    uint8_t* o = out + y * rowBytes;
    // The first pixel of a later row has nothing to its left, so it is predicted from above alone.
    for (int x = 0; x < d; x++) o[x] = uint8_t(row[x] - up[x]);
    for (int x = body(row, up, o, rowBytes, d); x < rowBytes; x++) {
      // The prediction can leave the byte range and is clamped, not wrapped: left 200, up 100 and
      // up-left 20 give 280, which becomes 255.
      int pred = row[x - d] + up[x] - up[x - d];
      pred = pred < 0 ? 0 : pred > 255 ? 255 : pred;
      o[x] = uint8_t(row[x] - pred);
    }
  }
}

// The body returns d at once, so the byte-wise loop does the whole row.
void gradientOf(const uint8_t* in, uint8_t* out, int rowBytes, int h, int d) {
  gradientRows(in, out, rowBytes, h, d,
               [](const uint8_t*, const uint8_t*, uint8_t*, int, int d) { return d; });
}

// The costs of left and up, given up as soon as a row's running sum
// reaches `best`; returns best or more then.
uint32_t leftCost(const uint8_t* in, int rowBytes, int h, int d, uint32_t best) {
  uint32_t sum = 0;
  // The limit is tested between rows, not within one. A partial sum is already at least best, so
  // the caller's strict comparison rejects it.
  for (int y = 0; y < h && sum < best; y++) {
    const uint8_t* row = in + y * rowBytes;
    sum += costOf(row, d);
    for (int x = d; x < rowBytes; x++) sum += absByte(row[x] - row[x - d]);
  }
  return sum;
}

uint32_t upCost(const uint8_t* in, int rowBytes, int h, uint32_t best) {
  // The up filter leaves the top row raw, so that row is charged at its plain cost.
  uint32_t sum = costOf(in, rowBytes);
  for (int y = 1; y < h && sum < best; y++) {
    const uint8_t* row = in + y * rowBytes;
    for (int x = 0; x < rowBytes; x++) sum += absByte(row[x] - row[x - rowBytes]);
  }
  return sum;
}

#if defined(__SSE2__)
// The same sums and outputs, 16 bytes at a time; remainders byte by byte.
__m128i absBytes(__m128i v) {
  // The mask is all ones in negative bytes, where the xor and the subtraction negate. A byte of
  // -128 stays 0x80, which the unsigned sum in costOfDifference counts as 128, just as costOf
  // does.
  __m128i negative = _mm_cmpgt_epi8(_mm_setzero_si128(), v);
  return _mm_sub_epi8(_mm_xor_si128(v, negative), negative);
}

uint32_t sumLanes(__m128i sad) {
  return uint32_t(_mm_cvtsi128_si32(sad) + _mm_cvtsi128_si32(_mm_srli_si128(sad, 8)));
}

// Sum over i < n of |a[i] - b[i]| as signed bytes (b null: |a[i]|).
uint32_t costOfDifference(const uint8_t* a, const uint8_t* b, int n) {
  __m128i acc = _mm_setzero_si128();
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    if (b) v = _mm_sub_epi8(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    // The sum against zero adds the bytes of each 8-byte half into its own 64-bit lane, so the
    // byte totals cannot overflow inside the loop.
    acc = _mm_add_epi64(acc, _mm_sad_epu8(absBytes(v), _mm_setzero_si128()));
  }
  uint32_t sum = sumLanes(acc);
  for (; i < n; i++) sum += absByte(b ? a[i] - b[i] : a[i]);
  return sum;
}

uint32_t costOfSse2(const uint8_t* p, int n) {
  return costOfDifference(p, nullptr, n);
}

void gradientOfSse2(const uint8_t* in, uint8_t* out, int rowBytes, int h, int d) {
  gradientRows(in, out, rowBytes, h, d,
               [](const uint8_t* row, const uint8_t* up, uint8_t* o, int rowBytes, int d) {
                 const __m128i zero = _mm_setzero_si128();
                 int x = d;
                 // All inputs come from the source rows, not from o, so 16 neighbouring bytes do
                 // not depend on one another. With 256-byte rows and d = 4 the loop stops at x =
                 // 244 and gradientRows finishes the last 12 bytes.
                 for (; x + 16 <= rowBytes; x += 16) {
                   __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x - d));
                   __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + x));
                   __m128i ul = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + x - d));
                   // left + up - upleft in 16 bits; packing saturates to 0..255,
                   // the clamp.
                   __m128i lo = _mm_sub_epi16(
                       _mm_add_epi16(_mm_unpacklo_epi8(l, zero), _mm_unpacklo_epi8(u, zero)),
                       _mm_unpacklo_epi8(ul, zero));
                   // The intermediate lies between -255 and 510, which needs the 16-bit lanes.
                   // Packing lo before hi restores the byte order.
                   __m128i hi = _mm_sub_epi16(
                       _mm_add_epi16(_mm_unpackhi_epi8(l, zero), _mm_unpackhi_epi8(u, zero)),
                       _mm_unpackhi_epi8(ul, zero));
                   __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
                   _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x),
                                    _mm_sub_epi8(v, _mm_packus_epi16(lo, hi)));
                 }
                 return x;
               });
}

// Four pixels at a time: green moved onto the red and blue bytes of each
// 32-bit lane, then subtracted bytewise.
void colourTransformSse2(const uint8_t* in, uint8_t* out, int n, int redPos, int greenPos,
                         int bluePos) {
  const __m128i lowByte = _mm_set1_epi32(0xFF);
  // Byte k of a pixel in memory sits at bit 8 * k of its little-endian lane, so byte positions
  // turn directly into shift counts.
  const __m128i gShift = _mm_cvtsi32_si128(8 * greenPos);
  const __m128i rShift = _mm_cvtsi32_si128(8 * redPos);
  const __m128i bShift = _mm_cvtsi32_si128(8 * bluePos);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * i));
    __m128i g = _mm_and_si128(_mm_srl_epi32(v, gShift), lowByte);
    __m128i both = _mm_or_si128(_mm_sll_epi32(g, rShift), _mm_sll_epi32(g, bShift));
    // The bytewise subtraction does not borrow across bytes, and green and the spare byte have
    // zero subtracted.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm_sub_epi8(v, both));
  }
  colourTransformFrom(in, out, i, n, redPos, greenPos, bluePos);
}

uint32_t leftCostSse2(const uint8_t* in, int rowBytes, int h, int d, uint32_t best) {
  uint32_t sum = 0;
  for (int y = 0; y < h && sum < best; y++) {
    const uint8_t* row = in + y * rowBytes;
    // The first pixel is charged raw; the rest is the row compared with itself shifted by one
    // pixel. Stopping at the same row ends as leftCost does keeps the returned value equal, even
    // when cut short.
    sum += costOfDifference(row, nullptr, d) + costOfDifference(row + d, row, rowBytes - d);
  }
  return sum;
}

uint32_t upCostSse2(const uint8_t* in, int rowBytes, int h, uint32_t best) {
  uint32_t sum = costOfDifference(in, nullptr, rowBytes);
  for (int y = 1; y < h && sum < best; y++)
    sum += costOfDifference(in + y * rowBytes, in + (y - 1) * rowBytes, rowBytes);
  return sum;
}
#endif

// One implementation of the loops used by choice and apply. Cost takes a byte count and colour a
// pixel count, while gradient, left and up take the row size in bytes. Entries of both tables must
// agree exactly, or the filter byte would depend on the processor.
struct Kernels {
  uint32_t (*cost)(const uint8_t*, int);
  void (*colour)(const uint8_t*, uint8_t*, int, int, int, int);
  void (*gradient)(const uint8_t*, uint8_t*, int, int, int);
  uint32_t (*left)(const uint8_t*, int, int, int, uint32_t);
  uint32_t (*up)(const uint8_t*, int, int, uint32_t);
};

const Kernels kPortable = {costOf, colourTransform, gradientOf, leftCost, upCost};
#if defined(__SSE2__)
const Kernels kSse2 = {costOfSse2, colourTransformSse2, gradientOfSse2, leftCostSse2, upCostSse2};
#endif

// A request for SSE2 falls back to the portable table when the build or the processor lacks it.
const Kernels& kernelsOf(XrleFilterPath path) {
#if defined(__SSE2__)
  if (path == XrleFilterPath::kSse2 && __builtin_cpu_supports("sse2")) return kSse2;
#endif
  (void)path;
  return kPortable;
}

// The band of at most bandRows rows in the middle of an h-row tile on which
// the filter is chosen (the whole tile when it has no more).
void bandOf(int h, int bandRows, int& first, int& rows) {
  // A bandRows below 1 means the whole tile. For h = 64 and bandRows = 16 the band is 16 rows from
  // row 24.
  rows = bandRows < 1 || bandRows > h ? h : bandRows;
  first = (h - rows) / 2;
}

// Chooses the filter on the band, reading no other row of the tile. On a
// whole-tile band the colour and gradient outputs are left for the apply.
uint8_t chooseFilter(const Kernels& k, int w, int h, int d, XrleTileInfo& info, int redPos,
                     int greenPos, int bluePos, int sparePos, int bandRows) {
  PLAT_ASSERT(w > 0 && h > 0);
  // One-byte pixels are left unfiltered, and the tile info is not touched.
  if (d == 1) return kXrleFilterNone;
  PLAT_ASSERT(d == 1 || d == 2 || d == 4);
  const int n = w * h;
  const int rowBytes = w * d;
  int first = 0, band = 0;
  bandOf(h, bandRows, first, band);
  const int bandPixels = w * band;
  const int bandBytes = bandPixels * d;

  const uint8_t* base = info.data + first * rowBytes;
  uint32_t best = k.cost(base, bandBytes);
  // Kept for the test at the end, which applies to a partial band only. With an unfiltered cost of
  // 800 the limit is 700: a best of 700 keeps its filter, 701 gives none.
  const uint32_t unfiltered = best;
  uint8_t colour = 0;
  const bool colourPossible =
      d == 4 && redPos >= 0 && greenPos >= 0 && bluePos >= 0 && sparePos >= 0;
  if (colourPossible) {
    // Sized for the whole tile even when only a band is measured, because applyFilter writes all
    // rows here without resizing.
    info.transformed.resize(size_t(n + 1) * 4);
    k.colour(base, info.transformed.data(), bandPixels, redPos, greenPos, bluePos);
    uint32_t c = k.cost(info.transformed.data(), bandBytes);
    // Colour is decided before any predictor is tried, and the predictors are then measured on the
    // winning base only. Strict comparisons here and below let the earlier candidate win a tie.
    if (c < best) {
      base = info.transformed.data();
      best = c;
      colour = kXrleFilterColour;
    }
  }

  info.gradient.resize(size_t(n + 1) * size_t(d));
  // The band's rows land at the start of the buffer, not at their place in the tile. The gradient
  // cost also tightens the limit at which the left and up sums give up.
  k.gradient(base, info.gradient.data(), rowBytes, band, d);
  uint8_t choice = kXrleFilterNone;
  uint32_t c = k.cost(info.gradient.data(), bandBytes);
  if (c < best) {
    choice = kXrleFilterGradient;
    best = c;
  }
  c = k.left(base, rowBytes, band, d, best);
  if (c < best) {
    choice = kXrleFilterLeft;
    best = c;
  }
  c = k.up(base, rowBytes, band, best);
  if (c < best) {
    choice = kXrleFilterUp;
    best = c;
  }

  // A guess from a band must pay for the pass over the tile: noise stays
  // as it is.
  if (band < h && best > unfiltered - unfiltered / 8) return kXrleFilterNone;
  // The choice fits in the low two bits, so the sum keeps both parts apart: colour with gradient
  // is 16 + 3 = 19.
  return uint8_t(choice + colour);
}

// Applies the filter byte chooseFilter gave to the whole tile.
void applyFilter(const Kernels& k, int w, int h, int d, XrleTileInfo& info, int redPos,
                 int greenPos, int bluePos, int bandRows, uint8_t filter) {
  if (filter == kXrleFilterNone) return;
  const int n = w * h;
  const int rowBytes = w * d;
  const uint8_t choice = filter & 3;
  int first = 0, band = 0;
  // Recomputed to learn whether the buffers already hold the whole tile, so bandRows must be the
  // value the choice was given.
  bandOf(h, bandRows, first, band);
  uint8_t* base = info.data;
  if (filter & kXrleFilterColour) {
    // The band's outputs were made from the band alone: redone for the tile.
    if (band < h) k.colour(info.data, info.transformed.data(), n, redPos, greenPos, bluePos);
    base = info.transformed.data();
  }
  // Runs after the colour step, since the gradient is taken from base, which may now be the
  // transformed pixels.
  if (choice == kXrleFilterGradient && band < h)
    k.gradient(base, info.gradient.data(), rowBytes, h, d);

  const int total = n * d;
  switch (choice) {
    case kXrleFilterLeft:
      for (int y = 0; y < h; y++) {
        uint8_t* row = base + y * rowBytes;
        // In place, so it runs from right to left while the left neighbour is still original. One
        // channel's 10, 12, 15 becomes 10, 2, 3; going forwards, the last would be 15 - 2 = 13.
        for (int x = rowBytes - 1; x >= d; x--) row[x] = uint8_t(row[x] - row[x - d]);
      }
      break;
    case kXrleFilterUp:
      // Runs from the last byte back for the same reason: the row above must still be unfiltered
      // when it is subtracted. The top row stays as it is.
      for (int i = total - 1; i >= rowBytes; i--) base[i] = uint8_t(base[i] - base[i - rowBytes]);
      break;
    case kXrleFilterGradient:
      base = info.gradient.data();
      break;
    default:
      break;
  }
  // The result may now lie in the tile info's own buffers, so they must stay alive and unresized
  // while it is read. Left or up without colour has overwritten the caller's pixels instead.
  info.data = base;
}

uint8_t filterTile(const Kernels& k, int w, int h, int d, XrleTileInfo& info, int redPos,
                   int greenPos, int bluePos, int sparePos, int bandRows) {
  const uint8_t filter =
      chooseFilter(k, w, h, d, info, redPos, greenPos, bluePos, sparePos, bandRows);
  applyFilter(k, w, h, d, info, redPos, greenPos, bluePos, bandRows, filter);
  return filter;
}

const Kernels& bestKernels() {
  // Selected on the first call and kept for later ones.
  static const Kernels& best =
      kernelsOf(xrleFilterHasSse2() ? XrleFilterPath::kSse2 : XrleFilterPath::kPortable);
  return best;
}

}  // namespace

bool xrleFilterHasSse2() {
#if defined(__SSE2__)
  return __builtin_cpu_supports("sse2");
#else
  return false;
#endif
}

// Passing h as bandRows makes the band the whole tile, so any saving counts and the one-eighth
// rule does not apply.
uint8_t XrleFilterTile(int w, int h, int bytesPerPixel, XrleTileInfo& info, int redPos,
                       int greenPos, int bluePos, int sparePos) {
  return filterTile(bestKernels(), w, h, bytesPerPixel, info, redPos, greenPos, bluePos, sparePos,
                    h);
}

uint8_t XrleFilterTileWith(XrleFilterPath path, int w, int h, int bytesPerPixel, XrleTileInfo& info,
                           int redPos, int greenPos, int bluePos, int sparePos) {
  return filterTile(kernelsOf(path), w, h, bytesPerPixel, info, redPos, greenPos, bluePos, sparePos,
                    h);
}

uint8_t XrleFilterTileSampled(int w, int h, int bytesPerPixel, XrleTileInfo& info, int redPos,
                              int greenPos, int bluePos, int sparePos, int bandRows) {
  return filterTile(bestKernels(), w, h, bytesPerPixel, info, redPos, greenPos, bluePos, sparePos,
                    bandRows);
}

void xrleFilterBand(int h, int bandRows, int* first, int* rows) {
  bandOf(h, bandRows, *first, *rows);
}

uint8_t XrleFilterChooseSampled(int w, int h, int bytesPerPixel, XrleTileInfo& info, int redPos,
                                int greenPos, int bluePos, int sparePos, int bandRows) {
  return chooseFilter(bestKernels(), w, h, bytesPerPixel, info, redPos, greenPos, bluePos, sparePos,
                      bandRows);
}

// Relies on the buffers XrleFilterChooseSampled sized in this same info; a nonzero filter needs
// that call first.
void XrleFilterApplySampled(int w, int h, int bytesPerPixel, XrleTileInfo& info, int redPos,
                            int greenPos, int bluePos, int bandRows, uint8_t filter) {
  applyFilter(bestKernels(), w, h, bytesPerPixel, info, redPos, greenPos, bluePos, bandRows,
              filter);
}

}  // namespace rfb
