/*
 * Converts rectangles of pixels from one format to another and builds the tables that the general
 * loops read. A source of 8 or 16 bits can use one table indexed by the whole pixel; the channel
 * loops instead add up one entry per channel from three consecutive runs, and for a colour cube
 * look the sum up once more. Frequent true-colour pairs and plain byte reorderings need no table
 * and have vector loops picked for the running CPU. A table and the loop reading it must come from
 * the same source format and entry size, as the loop works out the layout again by itself.
 */
#include "kqcore/base/rfb/transInitTempl.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/rfb/PixelOps.h"

namespace rfb {

namespace {

// Three-byte pixels use 32-bit entries; the table loops then store just the low three bytes.
template <int B>
using Entry = std::conditional_t<B == 1, uint8_t, std::conditional_t<B == 2, uint16_t, uint32_t>>;

// Brings a channel value to 0..255 with rounding: 10 of 31 gives (2550 + 15) / 31 = 82. A channel
// with maximum 0 gives 0.
inline uint32_t scaleUp(uint32_t v, uint32_t max) {
  return max ? (v * 255 + max / 2) / max : 0;
}

// Quantises a component to a channel of `lim` levels and back.
inline uint32_t limitTo(uint32_t x, uint32_t lim) {
  // For lim 7, 100 becomes level (700 + 127) / 255 = 3 and returns as (765 + 3) / 7 = 109. A
  // missing channel yields 0 and avoids the division.
  if (!lim) return 0;
  uint32_t x1 = (x * lim + 127) / 255;
  return (x1 * 255 + lim / 2) / lim;
}

void applyLimit(ColourEntry& c, const PixelFormat* l) {
  if (!l) return;
  c.r = limitTo(c.r, l->redMax);
  c.g = limitTo(c.g, l->greenMax);
  c.b = limitTo(c.b, l->blueMax);
}

// Allocates as bytes because install() later frees the table as bytes, whatever the entry type
// was. The entries start uninitialised, so a builder has to fill each one before installing.
template <int B>
Entry<B>* newTable(int64_t entries, uint8_t** mem) {
  *mem = new uint8_t[size_t(entries) * sizeof(Entry<B>)];
  return reinterpret_cast<Entry<B>*>(*mem);
}

// Takes ownership of mem and frees the previous table. *table must therefore be null or come from
// an earlier install.
void install(uint8_t** table, uint8_t* mem) {
  delete[] * table;
  *table = mem;
}

template <int B>
void buildLookupTableT(uint8_t** table, const PixelFormat& inPF, const ColourMap* inCM,
                       const PixelFormat& outPF, const ColourMap* outCM,
                       const PixelFormat* limitPF) {
  PLAT_ASSERT(inPF.bpp == 8 || inPF.bpp == 16);
  int n = 1 << inPF.bpp;
  uint8_t* mem;
  Entry<B>* t = newTable<B>(n, &mem);
  // The index runs over every raw value, including bits above the depth. For 16 bpp with depth 15
  // the mask is 0x7fff, so entries i and i + 0x8000 get the same colour.
  uint32_t mask = inPF.depth >= 32 ? ~0u : (1u << inPF.depth) - 1;
  ColourEntry c;  // not reset between entries: a missing map entry repeats the last colour
  for (int i = 0; i < n; i++) {
    PixelFormat::rgbFromPixel(inPF, uint32_t(i) & mask, &c, inCM);
    // The limit acts on the 8-bit components, before they are encoded for the output.
    applyLimit(c, limitPF);
    t[i] = Entry<B>(PixelFormat::pixelFromRGB(outPF, c, outCM));
  }
  install(table, mem);
}

// Puts a channel's entry into the target's byte order while the table is built, so the loops
// needn't swap. That works because swapping only moves bytes and the channels occupy separate
// bits: adding swapped entries equals swapping the sum. A 16-bit 0xf800 becomes 0x00f8, a 24-bit
// 0x112233 becomes 0x332211.
template <int B>
uint32_t orderEntry(uint32_t v, bool bigEndian) {
  if constexpr (B == 1) {
    return v & 0xff;
  } else if constexpr (B == 2) {
    v &= 0xffff;
    return bigEndian ? ((v & 0xff) << 8) | (v >> 8) : v;
  } else if constexpr (B == 3) {
    v &= 0xffffff;
    return bigEndian ? ((v & 0xff) << 16) | (v & 0xff00) | (v >> 16) : v;
  } else {
    return bigEndian ? __builtin_bswap32(v) : v;
  }
}

template <int B>
void buildChannelTablesT(uint8_t** table, const PixelFormat& inPF, const PixelFormat& outPF,
                         const PixelFormat* limitPF) {
  PLAT_ASSERT(inPF.isNativeEndian());
  // Each channel has its maximum + 1 entries, hence the 3. For 5-6-5 input that makes 128 entries,
  // with red at 0, green at 32 and blue at 96; translateByChannelsT() computes the same offsets.
  int64_t n = int64_t(inPF.redMax) + inPF.greenMax + inPF.blueMax + 3;
  uint8_t* mem;
  Entry<B>* t = newTable<B>(n, &mem);
  auto fill = [&](Entry<B>* run, uint32_t m, uint32_t outMax, int shift, uint32_t lim) {
    for (uint32_t v = 0; v <= m; v++) {
      uint32_t e;
      // With a limit the value is rounded twice, first to the limit's levels and then to the
      // output's. 200 of 255 going to 31 levels gives 24 directly, but through a limit of 7 it
      // becomes 5 and then 22.
      if (!limitPF) {
        e = m ? (v * outMax + m / 2) / m : 0;
      } else {
        uint32_t w = m ? (v * lim + m / 2) / m : 0;
        e = lim ? (w * outMax + lim / 2) / lim : 0;
      }
      // Shifting a 32-bit value by 32 or more is undefined in C++, so such a channel contributes
      // nothing.
      uint32_t placed = shift >= 32 ? 0 : e << shift;
      run[v] = Entry<B>(orderEntry<B>(placed, outPF.bigEndian));
    }
  };
  fill(t, inPF.redMax, outPF.redMax, outPF.redShift, limitPF ? limitPF->redMax : 0);
  fill(t + inPF.redMax + 1, inPF.greenMax, outPF.greenMax, outPF.greenShift,
       limitPF ? limitPF->greenMax : 0);
  fill(t + inPF.redMax + inPF.greenMax + 2, inPF.blueMax, outPF.blueMax, outPF.blueShift,
       limitPF ? limitPF->blueMax : 0);
  install(table, mem);
}

template <int B>
void buildPaletteChannelTablesT(uint8_t** table, const PixelFormat& inPF, const PixelFormat&,
                                const ColourMap* targetCM, const ColourMap* cube,
                                const PixelFormat* limitPF) {
  // The map must be orthogonal because each channel is looked up alone, with the other two at
  // zero, and the three indexes are added per pixel. That sum is a colour's index only in a map
  // laid out as a regular cube.
  const ColourMap* orthCM = cube ? cube : targetCM;
  PLAT_ASSERT(inPF.isNativeEndian());
  PLAT_ASSERT(orthCM);
  PLAT_ASSERT(orthCM->isOrthogonal());
  int64_t base = int64_t(inPF.redMax) + inPF.greenMax + inPF.blueMax + 3;
  // An empty cube still gets one entry: every pixel indexes entry 0.
  int extra = cube ? std::max(cube->size(), 1) : 0;
  uint8_t* mem;
  Entry<B>* t = newTable<B>(base + extra, &mem);
  uint32_t maxima[3] = {inPF.redMax, inPF.greenMax, inPF.blueMax};
  Entry<B>* run = t;
  // The runs follow one another in the order red, green, blue, as in buildChannelTablesT().
  for (int ch = 0; ch < 3; ch++) {
    for (uint32_t v = 0; v <= maxima[ch]; v++) {
      ColourEntry c{0, 0, 0};
      uint32_t x = scaleUp(v, maxima[ch]);
      (ch == 0 ? c.r : ch == 1 ? c.g : c.b) = x;
      applyLimit(c, limitPF);
      run[v] = Entry<B>(orthCM->lookup(c));
    }
    run += maxima[ch] + 1;
  }
  // With a cube, the sum of the three runs is a cube index, and this tail maps it to the target's
  // index. Without one there is no tail, so the table must be read by the loops that do no second
  // lookup.
  for (int k = 0; k < extra; k++) {
    ColourEntry c{0, 0, 0};
    cube->getColour(uint32_t(k), &c);
    t[base + k] = Entry<B>(targetCM ? targetCM->lookup(c) : 0);
  }
  install(table, mem);
}

// Strides count pixels and are widened to 64 bits before being scaled to bytes.
template <int InBits, int B>
void translateByLookupT(const uint8_t* table, const PixelFormat&, const void* in, int inStride,
                        const PixelFormat&, void* out, int outStride, int width, int height) {
  if (width < 1 || height < 1) return;
  constexpr int kIn = InBits / 8;
  const Entry<B>* t = reinterpret_cast<const Entry<B>*>(table);
  const uint8_t* ip = static_cast<const uint8_t*>(in);
  uint8_t* op = static_cast<uint8_t*>(out);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) storePixel<B>(op + x * B, t[loadPixel<kIn>(ip + x * kIn)]);
    ip += int64_t(inStride) * kIn;
    op += int64_t(outStride) * B;
  }
}

template <int InBits, int B, bool kToPalette>
void translateByChannelsT(const uint8_t* table, const PixelFormat& inPF, const void* in,
                          int inStride, const PixelFormat&, void* out, int outStride, int width,
                          int height) {
  if (width < 1 || height < 1) return;
  constexpr int kIn = InBits / 8;
  const Entry<B>* r = reinterpret_cast<const Entry<B>*>(table);
  const uint32_t rm = inPF.redMax, gm = inPF.greenMax, bm = inPF.blueMax;
  // The runs are found from the input maxima again, so inPF must be the format the table was built
  // for.
  const Entry<B>* g = r + rm + 1;
  const Entry<B>* b = g + gm + 1;
  const Entry<B>* pal = b + bm + 1;
  // Shifts of 32 and more select bit 0 of nothing: clamp and shift 64 bits.
  const int rs = std::min<int>(inPF.redShift, 32), gs = std::min<int>(inPF.greenShift, 32),
            bs = std::min<int>(inPF.blueShift, 32);
  const uint8_t* ip = static_cast<const uint8_t*>(in);
  uint8_t* op = static_cast<uint8_t*>(out);
  // Taking the index formula as a generic parameter gives each formula a loop of its own, in which
  // it can be inlined.
  auto rows = [&](auto index) {
    for (int y = 0; y < height; y++) {
      for (int x = 0; x < width; x++) {
        uint32_t v = index(uint64_t(loadPixel<kIn>(ip + x * kIn)));
        if constexpr (kToPalette) v = pal[v];
        storePixel<B>(op + x * B, v);
      }
      ip += int64_t(inStride) * kIn;
      op += int64_t(outStride) * B;
    }
  };
  // Gives the same result as the general case below; the fixed masks and shifts are merely known
  // at compile time.
  if (InBits == 16 && rm == 31 && gm == 31 && bm == 31 && rs == 10 && gs == 5 && bs == 0) {
    // The entries are added, not combined with or, because palette indexes share bits.
    rows([&](uint64_t p) { return uint32_t(r[(p >> 10) & 31]) + g[(p >> 5) & 31] + b[p & 31]; });
  } else {
    rows([&](uint64_t p) {
      return uint32_t(r[(p >> rs) & rm]) + g[(p >> gs) & gm] + b[(p >> bs) & bm];
    });
  }
}

// The common pairs get loops of their own with every shift and scale known
// at compile time, which the compiler vectorises; the table loop above does
// three dependent loads per pixel and vectorises not at all.

// Byte positions of red, green and blue in a 32 bpp source pixel.
struct ByteOrder {
  // Position k means a shift of 8 * k in the loaded pixel, so {2, 1, 0} has red at bits 16 to 23.
  int r, g, b;
};
// A true-colour target; channels of 1 to 8 bits.
struct Target {
  // The shifts describe the pixel before any byte swap, as they do in PixelFormat; bigEndian swaps
  // afterwards and has no meaning for one byte.
  int bytes;
  int rBits, gBits, bBits;
  int rShift, gShift, bShift;
  bool bigEndian;
};

constexpr ByteOrder kByteSources[] = {{2, 1, 0}, {0, 1, 2}};
constexpr Target kByteTargets[] = {
    {4, 8, 8, 8, 16, 8, 0, false}, {4, 8, 8, 8, 0, 8, 16, false}, {4, 8, 8, 8, 16, 8, 0, true},
    {4, 8, 8, 8, 0, 8, 16, true},  {2, 5, 6, 5, 11, 5, 0, false}, {2, 5, 6, 5, 11, 5, 0, true},
    {2, 5, 6, 5, 0, 5, 11, false}, {2, 5, 6, 5, 0, 5, 11, true},  {2, 5, 5, 5, 10, 5, 0, false},
    {2, 5, 5, 5, 10, 5, 0, true},  {2, 5, 5, 5, 0, 5, 10, false}, {2, 5, 5, 5, 0, 5, 10, true},
    {1, 3, 3, 2, 0, 3, 6, false},  {1, 3, 3, 2, 5, 2, 0, false},  {1, 2, 2, 2, 4, 2, 0, false},
    {1, 1, 1, 1, 2, 1, 0, false},
};

// (v * (2^bits - 1) + 127) / 255, the channel table's entry for an 8-bit
// input, as (v * m + c) >> s within 16 bits: vector lanes stay 16 bits wide.
struct Scale {
  // For 5 bits, 200 gives (200 * 249 + 1014) >> 11 = 24, the same as (200 * 31 + 127) / 255.
  uint16_t m, c, s;
};
constexpr Scale kScale[9] = {{0, 0, 0},       {1, 0, 7},    {3, 129, 8},
                             {225, 4060, 13}, {15, 135, 8}, {249, 1014, 11},
                             {253, 505, 10},  {1, 0, 1},    {2, 0, 1}};

template <int Bits>
inline uint16_t scaleByte(uint16_t v) {
  constexpr Scale k = kScale[Bits];
  return uint16_t(uint16_t(v * k.m + k.c) >> k.s);
}

// Tries each width with each byte value at compile time, so a wrong constant stops the build. It
// also bounds the intermediate to 16 bits, which the vector lanes rely on; the largest is 255 *
// 253 + 505 = 65020.
constexpr bool scalesAreExact() {
  for (uint32_t bits = 1; bits <= 8; bits++) {
    const Scale& k = kScale[bits];
    for (uint32_t v = 0; v < 256; v++) {
      if (v * k.m + k.c > 0xffff) return false;
      if ((v * k.m + k.c) >> k.s != (v * ((1u << bits) - 1) + 127) / 255) return false;
    }
  }
  return true;
}
static_assert(scalesAreExact());

// The same entries as (v * m + 2^14) >> 15, one rounding multiply of 16-bit
// lanes where the instruction set has it.
constexpr uint16_t kRoundingScale[9] = {0, 128, 385, 900, 1924, 3984, 8095, 16320, 32704};
// The multiply is signed, so the factors must also stay below 32768, as they do here; 200 at 5
// bits gives (200 * 3984 + 16384) >> 15 = 24.
constexpr bool roundingScalesAreExact() {
  for (uint32_t bits = 1; bits <= 8; bits++)
    for (uint32_t v = 0; v < 256; v++)
      if ((v * kRoundingScale[bits] + 16384) >> 15 != (v * ((1u << bits) - 1) + 127) / 255)
        return false;
  return true;
}
static_assert(roundingScalesAreExact());

// Cloned for AVX2, picked at load time: twice the lanes, and byte shuffles
// that the baseline instruction set lacks. clang cannot clone templates yet;
// there the baseline version serves alone.
#if defined(__clang__)
#define KQ_CLONE_AVX2
#else
#define KQ_CLONE_AVX2 __attribute__((target_clones("avx2", "default")))
#endif
// Converts one row without tables. __restrict promises that input and output don't overlap, so a
// row can't be converted in place.
template <ByteOrder In, Target Out>
KQ_CLONE_AVX2 void byteChannelRow(const uint8_t* __restrict in, uint8_t* __restrict out,
                                  int width) {
  if constexpr (Out.bytes == 4) {
    // Whole bytes move: a shuffle within 32-bit lanes.
    constexpr auto at = [](int shift) { return Out.bigEndian ? 24 - shift : shift; };
    // For a big-endian target a channel at shift 16 moves to 24 - 16 = 8, which builds the byte
    // swap into the shifts. The unused byte comes out zero.
    for (int x = 0; x < width; x++) {
      uint32_t p = loadPixel<4>(in + 4 * x);
      uint32_t v = ((p >> (8 * In.r)) & 0xff) << at(Out.rShift) |
                   ((p >> (8 * In.g)) & 0xff) << at(Out.gShift) |
                   ((p >> (8 * In.b)) & 0xff) << at(Out.bShift);
      storePixel<4>(out + 4 * x, v);
    }
  } else {
    // The pixel as two 16-bit halves: fewer shuffles than four bytes.
    auto byte = [](uint16_t lo, uint16_t hi, int k) -> uint16_t {
      uint16_t half = k < 2 ? lo : hi;
      return k % 2 ? uint16_t(half >> 8) : uint16_t(half & 0xff);
    };
    for (int x = 0; x < width; x++) {
      uint16_t lo = uint16_t(loadPixel<2>(in + 4 * x)), hi = uint16_t(loadPixel<2>(in + 4 * x + 2));
      uint16_t v = uint16_t(scaleByte<Out.rBits>(byte(lo, hi, In.r)) << Out.rShift |
                            scaleByte<Out.gBits>(byte(lo, hi, In.g)) << Out.gShift |
                            scaleByte<Out.bBits>(byte(lo, hi, In.b)) << Out.bShift);
      // The swap comes after the channels are joined, since a 5 or 6-bit channel may straddle the
      // two bytes.
      if constexpr (Out.bigEndian) v = uint16_t(v << 8 | v >> 8);
      storePixel<Out.bytes>(out + x * Out.bytes, v);
    }
  }
}

// The byte reorderings: the plain rows every other form must match, then
// byte shuffles of whole vectors where the CPU has them (SSE2 has none; the
// plain swap vectorises with shifts there).
enum class Reorder { k32to24, k24to32, kSwap32, kNone };

// Bytes per pixel read and written by each reordering; the row loops advance by them.
template <Reorder K>
constexpr int kReorderIn = K == Reorder::k24to32 ? 3 : 4;
template <Reorder K>
constexpr int kReorderOut = K == Reorder::k32to24 ? 3 : 4;

template <Reorder K>
void plainReorderRow(const uint8_t* ip, uint8_t* op, int width) {
  for (int x = 0; x < width; x++) {
    if constexpr (K == Reorder::k32to24) {
      const uint8_t* s = ip + 4 * x;
      uint8_t* d = op + 3 * x;
      // Reverses the three colour bytes and drops the fourth.
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
    } else if constexpr (K == Reorder::k24to32) {
      const uint8_t* s = ip + 3 * x;
      // The same reversal, with the added top byte set to zero.
      uint32_t v = uint32_t(s[2]) | (uint32_t(s[1]) << 8) | (uint32_t(s[0]) << 16);
      std::memcpy(op + 4 * x, &v, 4);
    } else {
      uint32_t v;
      std::memcpy(&v, ip + 4 * x, 4);
      // Exchanges bytes 0 and 2 and keeps 1 and 3: 0x11223344 becomes 0x11443322.
      v = (v & 0xff00ff00u) | ((v >> 16) & 0xffu) | ((v & 0xffu) << 16);
      std::memcpy(op + 4 * x, &v, 4);
    }
  }
}

#if defined(__x86_64__)
// Hand-written steps for the 16 and 8 bpp targets: with AVX2 one rounding
// multiply per channel where the compiler's loop takes three operations,
// and lanes packed without its shuffles; the SSE2 steps, for CPUs without
// AVX2, only keep pace with the compiler's baseline loop.
namespace sse2 {
using V = __m128i;
// byteChannelSteps.inc is included both here and in avx2, and compiles against whichever set of
// helpers surrounds it. A helper that it uses must therefore exist in both namespaces under the
// same name. Loads and stores are unaligned, as rows may start at any address.
inline V load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const V*>(p));
}
inline void store(uint8_t* p, V v) {
  _mm_storeu_si128(reinterpret_cast<V*>(p), v);
}
inline V splat16(int v) {
  return _mm_set1_epi16(int16_t(v));
}
inline V and16(V a, V b) {
  return _mm_and_si128(a, b);
}
inline V or16(V a, V b) {
  return _mm_or_si128(a, b);
}
template <int N>
inline V sll16(V v) {
  return _mm_slli_epi16(v, N);
}
template <int N>
inline V srl16(V v) {
  return _mm_srli_epi16(v, N);
}
// Sign-extended halves pack exactly under signed saturation.
inline V lowHalves(V a, V b) {
  // The pack clamps to the signed 16-bit range: a half of 0x8000 taken as 32768 would turn into
  // 0x7fff. Shifting up and arithmetically back makes it -32768, which packs to 0x8000 unchanged.
  return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16),
                         _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
}
inline V highHalves(V a, V b) {
  return _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
}
// The product and sum stay within 16 bits, as scalesAreExact() proves, so the low-half multiply
// loses nothing. The final shift has to be the logical one because the sum may have its top bit
// set.
template <int Bits>
inline V scale(V v) {
  constexpr Scale k = kScale[Bits];
  return _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(v, splat16(k.m)), splat16(k.c)), k.s);
}
// A 128-bit pack already leaves the pixels in order; this stands in for the lane fix that AVX2
// needs.
inline V inOrder16(V v) {
  return v;
}
inline V swapBytes16(V v) {
  return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}
// The pack clamps to 0..255, so the lanes must already hold finished one-byte pixels.
inline V pack8(V a, V b) {
  return _mm_packus_epi16(a, b);
}
#include "kqcore/base/rfb/byteChannelSteps.inc"
}  // namespace sse2

// The byte reorderings' steps, by byte shuffles (SSSE3 through attributes,
// AVX2 with the steps above). Each step stays inside the row: a store of a
// whole vector may run past the pixels of its step only into pixels that a
// later step writes, and a load only into pixels of the row.
#define KQ_SSSE3 __attribute__((target("ssse3")))
namespace ssse3 {
using V = __m128i;
KQ_SSSE3 inline V load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const V*>(p));
}
KQ_SSSE3 inline void store(uint8_t* p, V v) {
  _mm_storeu_si128(reinterpret_cast<V*>(p), v);
}
// Converts as many pixels as whole steps allow and returns their number; the caller finishes the
// row from there.
template <Reorder K>
KQ_SSSE3 int reorderSteps(const uint8_t* in, uint8_t* out, int width) {
  int x = 0;
  if constexpr (K == Reorder::kSwap32) {
    const V m = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    for (; x + 4 <= width; x += 4) store(out + 4 * x, _mm_shuffle_epi8(load(in + 4 * x), m));
  } else if constexpr (K == Reorder::k32to24) {
    // 12 bytes of each 16 stored.
    const V m = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    // A step stores 16 bytes of which 12 are final. The 16 bytes must end within 3 * width, which
    // needs 6 pixels left: 18 bytes are enough, the 15 of 5 pixels are not.
    for (; x + 6 <= width; x += 4) store(out + 3 * x, _mm_shuffle_epi8(load(in + 4 * x), m));
  } else {
    // 12 bytes of each 16 loaded; the top bytes come out zero.
    const V m = _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    // Here the load is the wider side: 16 bytes are read for 12 used, so the same 6 pixels must
    // remain.
    for (; x + 6 <= width; x += 4) store(out + 4 * x, _mm_shuffle_epi8(load(in + 3 * x), m));
  }
  return x;
}
}  // namespace ssse3
#undef KQ_SSSE3

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {
using V = __m256i;
inline V load(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const V*>(p));
}
inline void store(uint8_t* p, V v) {
  _mm256_storeu_si256(reinterpret_cast<V*>(p), v);
}
inline V splat16(int v) {
  return _mm256_set1_epi16(int16_t(v));
}
inline V and16(V a, V b) {
  return _mm256_and_si256(a, b);
}
inline V or16(V a, V b) {
  return _mm256_or_si256(a, b);
}
template <int N>
inline V sll16(V v) {
  return _mm256_slli_epi16(v, N);
}
template <int N>
inline V srl16(V v) {
  return _mm256_srli_epi16(v, N);
}
// Packs like the SSE2 version but separately in each 128-bit lane, so the result is interleaved
// until inOrder16() or pack8() puts it right.
inline V lowHalves(V a, V b) {
  return _mm256_packs_epi32(_mm256_srai_epi32(_mm256_slli_epi32(a, 16), 16),
                            _mm256_srai_epi32(_mm256_slli_epi32(b, 16), 16));
}
inline V highHalves(V a, V b) {
  return _mm256_packs_epi32(_mm256_srai_epi32(a, 16), _mm256_srai_epi32(b, 16));
}
template <int Bits>
inline V scale(V v) {
  // mulhrs computes (v * m + 2^14) >> 15 in one instruction, which is the form
  // roundingScalesAreExact() verifies.
  return _mm256_mulhrs_epi16(v, splat16(kRoundingScale[Bits]));
}
// Packing works within 128-bit lanes: 64-bit quarters hold pixels 0-3, 8-11,
// 4-7, 12-15, and after pack8 32-bit eighths 0-3, 8-11, 16-19, 24-27, 4-7...
inline V inOrder16(V v) {
  // Picks the 64-bit quarters 0, 2, 1, 3, which brings pixels 4-7 forward to second place.
  return _mm256_permute4x64_epi64(v, 0xd8);
}
inline V swapBytes16(V v) {
  const V swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2,
                                  5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
  return _mm256_shuffle_epi8(v, swap);
}
inline V pack8(V a, V b) {
  // Expects its inputs still in lane order, not passed through inOrder16(). The permutation then
  // takes eighths 0, 4, 1, 5 and so on, giving pixels 0-3, 4-7, 8-11, 12-15 onwards.
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b),
                                     _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}
#include "kqcore/base/rfb/byteChannelSteps.inc"

template <Reorder K>
int reorderSteps(const uint8_t* in, uint8_t* out, int width) {
  int x = 0;
  if constexpr (K == Reorder::kSwap32) {
    const V m = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1, 0, 3,
                                 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    for (; x + 8 <= width; x += 8) store(out + 4 * x, _mm256_shuffle_epi8(load(in + 4 * x), m));
  } else if constexpr (K == Reorder::k32to24) {
    // Shuffles stay within 128-bit lanes: 12 bytes of each lane, then the
    // lanes' 32-bit words joined; 24 bytes of each 32 stored.
    const V m = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6,
                                 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    // Words 0 to 2 and 4 to 6 carry the 24 result bytes. The last two places repeat word 7, which
    // the shuffle has zeroed, and later pixels overwrite them.
    const V join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    // 32 bytes are stored from 3 * x on, so 11 pixels, or 33 bytes, must remain.
    for (; x + 11 <= width; x += 8)
      store(out + 3 * x,
            _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(load(in + 4 * x), m), join));
  } else {
    // 24 bytes of each 32 loaded, the upper lane given bytes 12 to 27.
    const V split = _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6);
    // Pixel 4 starts at byte 12, so after the split both lanes begin on a pixel and one pattern
    // serves both.
    const V m = _mm256_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1, 2, 1, 0, -1,
                                 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    for (; x + 11 <= width; x += 8)
      store(out + 4 * x,
            _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(load(in + 3 * x), split), m));
  }
  return x;
}
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

bool haveAvx2() {
  // The static is set once, on first use. __builtin_cpu_init() has to come first, since a call
  // made during static initialisation could otherwise query the CPU data before it is filled in.
  static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return yes;
}
bool haveSsse3() {
  static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
  return yes;
}
#endif

// A row: vector steps, then the portable loop for the rest.
template <ByteOrder In, Target Out, ByteChannelIsa Isa>
void byteChannelSimdRow(const uint8_t* in, uint8_t* out, int width) {
  // The steps report how many pixels they did, and the portable row continues there. Where no
  // steps are compiled in, done stays 0 and it does the whole row.
  int done = 0;
#if defined(__x86_64__)
  if constexpr (Isa == ByteChannelIsa::kAvx2)
    done = avx2::byteChannelSteps<In, Out>(in, out, width);
  if constexpr (Isa == ByteChannelIsa::kSse2)
    done = sse2::byteChannelSteps<In, Out>(in, out, width);
#endif
  byteChannelRow<In, Out>(in + 4 * done, out + Out.bytes * done, width - done);
}

// The table argument is ignored, so these loops fit the common signature without one being built.
template <ByteOrder In, Target Out, ByteChannelIsa Isa>
void translateByteChannelsT(const uint8_t*, const PixelFormat&, const void* in, int inStride,
                            const PixelFormat&, void* out, int outStride, int width, int height) {
  if (width < 1 || height < 1) return;
  const uint8_t* ip = static_cast<const uint8_t*>(in);
  uint8_t* op = static_cast<uint8_t*>(out);
  for (int y = 0; y < height; y++) {
    // 32 bpp targets vectorise well as they are.
    if constexpr (Out.bytes == 4 || Isa == ByteChannelIsa::kPortable)
      byteChannelRow<In, Out>(ip, op, width);
    else
      byteChannelSimdRow<In, Out, Isa>(ip, op, width);
    ip += int64_t(inStride) * 4;
    op += int64_t(outStride) * Out.bytes;
  }
}

// The order in fn must match the values of ByteChannelIsa, because byteChannelTranslator() indexes
// it with int(isa) - 1.
struct ByteChannelPath {
  ByteOrder in;
  Target out;
  TranslateFn fn[3];  // portable, SSE2, AVX2
};

// Instantiates the loops for each source and target pair. With 16 targets, index 20 is source 20 /
// 16 = 1 and target 20 % 16 = 4. The sizes come from the arrays, so a row added there extends the
// list.
template <size_t... I>
constexpr auto byteChannelPaths(std::index_sequence<I...>) {
  constexpr size_t n = std::size(kByteTargets);
  using enum ByteChannelIsa;
  return std::array<ByteChannelPath, sizeof...(I)>{ByteChannelPath{
      kByteSources[I / n],
      kByteTargets[I % n],
      {translateByteChannelsT<kByteSources[I / n], kByteTargets[I % n], kPortable>,
       translateByteChannelsT<kByteSources[I / n], kByteTargets[I % n], kSse2>,
       translateByteChannelsT<kByteSources[I / n], kByteTargets[I % n], kAvx2>}}...};
}
constexpr auto kByteChannelPaths =
    byteChannelPaths(std::make_index_sequence<std::size(kByteSources) * std::size(kByteTargets)>());

// Vector steps first, then the plain row from the first pixel left, so each variant gives the
// plain row's result at any width.
template <Reorder K, ByteChannelIsa Isa>
void reorderT(const uint8_t*, const PixelFormat&, const void* in, int inStride, const PixelFormat&,
              void* out, int outStride, int width, int height) {
  constexpr int kIn = kReorderIn<K>, kOut = kReorderOut<K>;
  const uint8_t* ip = static_cast<const uint8_t*>(in);
  uint8_t* op = static_cast<uint8_t*>(out);
  for (int y = 0; y < height; y++) {
    int done = 0;
#if defined(__x86_64__)
    if constexpr (Isa == ByteChannelIsa::kSsse3) done = ssse3::reorderSteps<K>(ip, op, width);
    if constexpr (Isa == ByteChannelIsa::kAvx2) done = avx2::reorderSteps<K>(ip, op, width);
#endif
    plainReorderRow<K>(ip + kIn * done, op + kOut * done, width - done);
    ip += int64_t(inStride) * kIn;
    op += int64_t(outStride) * kOut;
  }
}

// The order is the one that reorderLoop() numbers with at: portable, SSSE3, AVX2.
template <Reorder K>
constexpr TranslateFn kReorderLoops[3] = {reorderT<K, ByteChannelIsa::kPortable>,
                                          reorderT<K, ByteChannelIsa::kSsse3>,
                                          reorderT<K, ByteChannelIsa::kAvx2>};

// kPortable, kSsse3 or kAvx2 as this CPU has it; null otherwise.
TranslateFn reorderLoop(Reorder kind, ByteChannelIsa isa) {
  int at = 0;
  // kBest falls back until something fits and so yields a loop for any real reordering. An
  // instruction set asked for by name gives null if the CPU lacks it, and kSse2 ends in the
  // default because no such variant exists.
  switch (isa) {
    case ByteChannelIsa::kPortable:
      at = 0;
      break;
#if defined(__x86_64__)
    case ByteChannelIsa::kBest:
      at = haveAvx2() ? 2 : haveSsse3() ? 1 : 0;
      break;
    case ByteChannelIsa::kSsse3:
      if (!haveSsse3()) return nullptr;
      at = 1;
      break;
    case ByteChannelIsa::kAvx2:
      if (!haveAvx2()) return nullptr;
      at = 2;
      break;
#else
    case ByteChannelIsa::kBest:
      at = 0;
      break;
#endif
    default:
      return nullptr;
  }
  switch (kind) {
    case Reorder::k32to24:
      return kReorderLoops<Reorder::k32to24>[at];
    case Reorder::k24to32:
      return kReorderLoops<Reorder::k24to32>[at];
    case Reorder::kSwap32:
      return kReorderLoops<Reorder::kSwap32>[at];
    case Reorder::kNone:
      break;
  }
  return nullptr;
}

TranslateFn chosenReorderLoop(Reorder kind) {
  // Both choices give a loop for the three real kinds, which is why the callers below use the
  // result without a null check.
  return reorderLoop(kind, plainPixelLoops() ? ByteChannelIsa::kPortable : ByteChannelIsa::kBest);
}

}  // namespace

TranslateFn byteChannelTranslator(const PixelFormat& inPF, const PixelFormat& outPF,
                                  const PixelFormat* limitPF, ByteChannelIsa isa) {
  // No channel loop is built for SSSE3, and this value has no slot in fn, so it must be turned
  // away before the lookup.
  if (isa == ByteChannelIsa::kSsse3) return nullptr;
#if defined(__x86_64__)
  if (isa == ByteChannelIsa::kBest)
    isa = haveAvx2() ? ByteChannelIsa::kAvx2 : ByteChannelIsa::kSse2;
  if (isa == ByteChannelIsa::kAvx2 && !haveAvx2()) return nullptr;
#else
  if (isa == ByteChannelIsa::kBest) isa = ByteChannelIsa::kPortable;
  if (isa != ByteChannelIsa::kPortable) return nullptr;
#endif
  // Null is the answer for any pair without a loop of its own, and the caller then needs another
  // path. The input must have three 8-bit channels in a native-endian 32-bit pixel.
  auto bytes255 = [](const PixelFormat& pf) {
    return pf.trueColour && pf.redMax == 255 && pf.greenMax == 255 && pf.blueMax == 255;
  };
  // A limit of 8-bit channels changes no table entry.
  if (limitPF && !bytes255(*limitPF)) return nullptr;
  if (!bytes255(inPF) || inPF.bpp != 32 || !inPF.isNativeEndian() || !outPF.trueColour)
    return nullptr;
  auto max = [](int bits) { return (1 << bits) - 1; };
  for (const ByteChannelPath& p : kByteChannelPaths) {
    const Target& o = p.out;
    // Maxima and shifts must match exactly. Byte order is ignored for one-byte targets, where it
    // changes nothing.
    if (inPF.redShift == 8 * p.in.r && inPF.greenShift == 8 * p.in.g &&
        inPF.blueShift == 8 * p.in.b && outPF.bpp == 8 * o.bytes && outPF.redMax == max(o.rBits) &&
        outPF.greenMax == max(o.gBits) && outPF.blueMax == max(o.bBits) &&
        outPF.redShift == o.rShift && outPF.greenShift == o.gShift && outPF.blueShift == o.bShift &&
        (o.bytes == 1 || bool(outPF.bigEndian) == o.bigEndian))
      return p.fn[int(isa) - 1];
  }
  return nullptr;
}

// Indexed by output bytes - 1. Three-byte output shares the four-byte builder, as both have 32-bit
// entries and pixelFromRGB() supplies the whole pixel.
const BuildLookupTableFn buildLookupTable[4] = {buildLookupTableT<1>, buildLookupTableT<2>,
                                                buildLookupTableT<4>, buildLookupTableT<4>};
// Three bytes need a builder of their own here, because orderEntry() swaps 24 bits differently
// from 32.
const BuildChannelTablesFn buildChannelTables[4] = {buildChannelTablesT<1>, buildChannelTablesT<2>,
                                                    buildChannelTablesT<3>, buildChannelTablesT<4>};
const BuildPaletteChannelTablesFn buildPaletteChannelTables[4] = {
    buildPaletteChannelTablesT<1>, buildPaletteChannelTablesT<2>, buildPaletteChannelTablesT<3>,
    buildPaletteChannelTablesT<4>};

// The first index is 0 for 8 bpp sources and 1 for 16 bpp.
const TranslateFn translateByLookup[2][4] = {
    {translateByLookupT<8, 1>, translateByLookupT<8, 2>, translateByLookupT<8, 3>,
     translateByLookupT<8, 4>},
    {translateByLookupT<16, 1>, translateByLookupT<16, 2>, translateByLookupT<16, 3>,
     translateByLookupT<16, 4>}};

#define KQ_CHANNEL_ROW(in, pal)                                            \
  {                                                                        \
    translateByChannelsT<in, 1, pal>, translateByChannelsT<in, 2, pal>,    \
        translateByChannelsT<in, 3, pal>, translateByChannelsT<in, 4, pal> \
  }
// The rows are for 16, 24 and 32 bpp sources, the columns for 1 to 4 output bytes.
const TranslateFn translateByChannels[3][4] = {KQ_CHANNEL_ROW(16, false), KQ_CHANNEL_ROW(24, false),
                                               KQ_CHANNEL_ROW(32, false)};
// For tables built with a cube, whose tail the second lookup reads.
const TranslateFn translateByChannelsToPalette[3][4] = {
    KQ_CHANNEL_ROW(16, true), KQ_CHANNEL_ROW(24, true), KQ_CHANNEL_ROW(32, true)};
#undef KQ_CHANNEL_ROW

void reorder32to24(const uint8_t* table, const PixelFormat& inPF, const void* in, int inStride,
                   const PixelFormat& outPF, void* out, int outStride, int width, int height) {
  // The loop is chosen at the first call and kept, so a later change in what plainPixelLoops()
  // returns has no effect here.
  static const TranslateFn loop = chosenReorderLoop(Reorder::k32to24);
  loop(table, inPF, in, inStride, outPF, out, outStride, width, height);
}

void reorder24to32(const uint8_t* table, const PixelFormat& inPF, const void* in, int inStride,
                   const PixelFormat& outPF, void* out, int outStride, int width, int height) {
  static const TranslateFn loop = chosenReorderLoop(Reorder::k24to32);
  loop(table, inPF, in, inStride, outPF, out, outStride, width, height);
}

void swapOuterBytes32(const uint8_t* table, const PixelFormat& inPF, const void* in, int inStride,
                      const PixelFormat& outPF, void* out, int outStride, int width, int height) {
  static const TranslateFn loop = chosenReorderLoop(Reorder::kSwap32);
  loop(table, inPF, in, inStride, outPF, out, outStride, width, height);
}

// Recognises a reordering by the address of its public function and returns the variant for the
// given instruction set. Any other function gives null, as does a variant this CPU can't run.
TranslateFn byteReorderLoop(TranslateFn reorder, ByteChannelIsa isa) {
  const Reorder kind = reorder == reorder32to24      ? Reorder::k32to24
                       : reorder == reorder24to32    ? Reorder::k24to32
                       : reorder == swapOuterBytes32 ? Reorder::kSwap32
                                                     : Reorder::kNone;
  if (kind == Reorder::kNone) return nullptr;
  return reorderLoop(kind, isa);
}

}  // namespace rfb
