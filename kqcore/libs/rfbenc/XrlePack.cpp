/*
 * Packs 32-bit pixels into three bytes each by shifting out or masking off the fourth byte. The
 * two entry points turn lastThree into a shift of 8 or 0 and call a routine picked by packOf; the
 * vector routines take blocks of four or eight pixels and leave the rest to packTail. Stores are
 * wider than the bytes they deliver, so blocks must be written in ascending order and out needs
 * kXrlePackSlack spare bytes.
 */
#include "kqcore/libs/rfbenc/XrlePack.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

namespace rfb {

// The shifts below cut bytes from little-endian loads.
static_assert(std::endian::native == std::endian::little);

namespace {

// Two pixels a 64-bit store, the last one a 32-bit store: each store's
// spare bytes are overwritten by the next.
void packTail(uint8_t* out, const uint8_t* pixels, int from, int count, int shift) {
  int i = from;
  for (; i + 2 <= count; i += 2) {
    uint32_t v[2];
    std::memcpy(v, pixels + 4 * i, 8);
    // The first pixel must be masked, or with shift 0 its fourth byte would be ORed into the
    // second pixel. The second needs no mask, as its extra byte lands in the spare part. With
    // count 5 the stores cover bytes 0-7, 6-13 and 12-15, one past the 15 wanted.
    uint64_t pair = ((v[0] >> shift) & 0xFFFFFF) | uint64_t(v[1] >> shift) << 24;
    std::memcpy(out + 3 * i, &pair, 8);
  }
  for (; i < count; i++) {
    uint32_t v;
    std::memcpy(&v, pixels + 4 * i, 4);
    v >>= shift;
    std::memcpy(out + 3 * i, &v, 4);
  }
}

void packPortable(uint8_t* out, const uint8_t* pixels, int count, int shift) {
  packTail(out, pixels, 0, count, shift);
}

#if defined(__SSE2__)
// Four pixels a 16-byte store.
void packSse2(uint8_t* out, const uint8_t* pixels, int count, int shift) {
  const __m128i low3 = _mm_set1_epi32(0xFFFFFF);
  const __m128i evenOfPair = _mm_set_epi32(0, -1, 0, -1);
  const __m128i shiftBy = _mm_cvtsi32_si128(shift);
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + 4 * i));
    // With shift 0 the mask clears each pixel's fourth byte, which would otherwise corrupt its
    // neighbour in the ORs below.
    v = _mm_and_si128(_mm_srl_epi32(v, shiftBy), low3);
    // Each 64-bit lane: its first pixel, then its second 24 bits up.
    __m128i pairs =
        _mm_or_si128(_mm_and_si128(v, evenOfPair), _mm_slli_epi64(_mm_srli_epi64(v, 32), 24));
    // The second lane's six bytes right after the first lane's.
    __m128i packed =
        _mm_or_si128(_mm_move_epi64(pairs), _mm_slli_si128(_mm_srli_si128(pairs, 8), 6));
    // Twelve bytes count and four are spare. When count is a multiple of 4 nothing overwrites the
    // last four, which is what kXrlePackSlack allows for.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * i), packed);
  }
  packTail(out, pixels, i, count, shift);
}

// Four pixels a shuffle, eight a loop.
__attribute__((target("ssse3"))) void packSsse3(uint8_t* out, const uint8_t* pixels, int count,
                                                int shift) {
  // Each index names a source byte, and -1 writes a zero. Shift is only tested for zero here, so
  // it must be 0 or 8 to agree with packTail.
  const __m128i order = shift
                            ? _mm_setr_epi8(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1)
                            : _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + 4 * i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + 4 * i + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * i), _mm_shuffle_epi8(a, order));
    // This store must follow the one above: it starts at byte 12 and replaces that one's four zero
    // bytes.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * i + 12), _mm_shuffle_epi8(b, order));
  }
  for (; i + 4 <= count; i += 4) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + 4 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * i), _mm_shuffle_epi8(a, order));
  }
  packTail(out, pixels, i, count, shift);
}
#endif

using PackFn = void (*)(uint8_t*, const uint8_t*, int, int);

// A path the processor or the build lacks falls back to the next simpler one, so the result can be
// called whatever path was asked for.
PackFn packOf(XrlePackPath path) {
#if defined(__SSE2__)
  if (path == XrlePackPath::kSsse3 && xrlePackHas(path)) return packSsse3;
  if (path != XrlePackPath::kPortable && xrlePackHas(XrlePackPath::kSse2)) return packSse2;
#endif
  return packPortable;
}

}  // namespace

bool xrlePackHas(XrlePackPath path) {
#if defined(__SSE2__)
  __builtin_cpu_init();
  if (path == XrlePackPath::kSsse3) return __builtin_cpu_supports("ssse3");
  return true;
#else
  return path == XrlePackPath::kPortable;
#endif
}

void xrlePackThree(uint8_t* out, const uint8_t* pixels, int count, bool lastThree) {
  // Chosen once, on the first call, so later calls skip the processor check.
  static const PackFn best = packOf(XrlePackPath::kSsse3);
  best(out, pixels, count, lastThree ? 8 : 0);
}

void xrlePackThreeWith(XrlePackPath path, uint8_t* out, const uint8_t* pixels, int count,
                       bool lastThree) {
  packOf(path)(out, pixels, count, lastThree ? 8 : 0);
}

}  // namespace rfb
