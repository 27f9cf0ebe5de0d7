/*
 * Gathers the rows of a tile, which lie srcStride bytes apart, into a block without gaps. The
 * entry points call a routine picked by copyOf, and the routines differ only in how wide their
 * steps are. Each writes exactly rowBytes times rows bytes, so dst needs no slack.
 */
#include "kqcore/libs/rfbenc/XrleTileCopy.h"

#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace rfb {

namespace {

void copyPortable(uint8_t* dst, const uint8_t* src, size_t srcStride, int rowBytes, int rows) {
  for (int y = 0; y < rows; y++, src += srcStride, dst += rowBytes)
    std::memcpy(dst, src, size_t(rowBytes));
}

#if defined(__SSE2__)
// A tile row is at most 256 bytes: a call to memcpy a row costs more than
// the copy itself.
void copySse2(uint8_t* dst, const uint8_t* src, size_t srcStride, int rowBytes, int rows) {
  for (int y = 0; y < rows; y++, src += srcStride, dst += rowBytes) {
    int i = 0;
    for (; i + 16 <= rowBytes; i += 16)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
    // Copies the last 1 to 15 bytes at their exact length; a full vector here would read and write
    // past the row. A row of 60 bytes takes three vectors and then 12 bytes.
    if (i < rowBytes) std::memcpy(dst + i, src + i, size_t(rowBytes - i));
  }
}

// Twice the width: the copy waits on its loads, and half as many keep the
// processor's load queue fuller.
__attribute__((target("avx2"))) void copyAvx2(uint8_t* dst, const uint8_t* src, size_t srcStride,
                                              int rowBytes, int rows) {
  for (int y = 0; y < rows; y++, src += srcStride, dst += rowBytes) {
    int i = 0;
    for (; i + 32 <= rowBytes; i += 32)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)));
    // Fewer than 32 bytes are left, so one 16-byte step is enough. A row of 60 bytes goes as 32,
    // 16 and 12.
    if (i + 16 <= rowBytes) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
      i += 16;
    }
    if (i < rowBytes) std::memcpy(dst + i, src + i, size_t(rowBytes - i));
  }
}
#endif

using CopyFn = void (*)(uint8_t*, const uint8_t*, size_t, int, int);

CopyFn copyOf(XrleCopyPath path) {
#if defined(__SSE2__)
  if (path == XrleCopyPath::kAvx2 && xrleCopyHas(path)) return copyAvx2;
  // No processor check is needed for SSE2, as this branch exists only in builds that already
  // require it. A kAvx2 request also ends here when the processor lacks AVX2.
  if (path != XrleCopyPath::kPortable) return copySse2;
#endif
  (void)path;
  return copyPortable;
}

}  // namespace

bool xrleCopyHas(XrleCopyPath path) {
#if defined(__SSE2__)
  __builtin_cpu_init();
  if (path == XrleCopyPath::kAvx2) return __builtin_cpu_supports("avx2");
  return true;
#else
  return path == XrleCopyPath::kPortable;
#endif
}

void xrleCopyTile(uint8_t* dst, const uint8_t* src, size_t srcStride, int rowBytes, int rows) {
  // The choice is made on the first call and kept for the life of the program.
  static const CopyFn best = copyOf(XrleCopyPath::kAvx2);
  best(dst, src, srcStride, rowBytes, rows);
}

void xrleCopyTileWith(XrleCopyPath path, uint8_t* dst, const uint8_t* src, size_t srcStride,
                      int rowBytes, int rows) {
  copyOf(path)(dst, src, srcStride, rowBytes, rows);
}

}  // namespace rfb
