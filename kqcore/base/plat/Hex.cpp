/*
 * Turns bytes into hex text and back, and prints dumps to standard error. binToHex handles blocks
 * of sixteen bytes with SSE2 where the compiler offers it and leaves the rest to a byte loop with
 * the same result. The decoders share hexValue; those that fill an MBuf check the whole text
 * first, while the one with a count stores bytes as it goes.
 */
#include "kqcore/base/plat/Hex.h"

#include <cstdio>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "kqcore/base/plat/Exception.h"

namespace plat {

namespace {

const char kDigits[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

#ifdef __SSE2__
// 16 bytes to 32 digits.
inline void hex16(const unsigned char* in, char* out) {
  const __m128i mask = _mm_set1_epi8(0x0F);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i zero = _mm_set1_epi8('0');
  // The distance from the character after '9' to 'a', which is 39. For nibble 10, 48 + 10 + 39 =
  // 97, the code of 'a'.
  const __m128i gap = _mm_set1_epi8('a' - '0' - 10);
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  // SSE2 has no shift for single bytes. Shifting 16-bit lanes moves bits of one byte into its
  // neighbour, and the mask removes them.
  __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), mask);
  __m128i lo = _mm_and_si128(v, mask);
  hi = _mm_add_epi8(_mm_add_epi8(hi, zero), _mm_and_si128(_mm_cmpgt_epi8(hi, nine), gap));
  lo = _mm_add_epi8(_mm_add_epi8(lo, zero), _mm_and_si128(_mm_cmpgt_epi8(lo, nine), gap));
  // Interleaving puts each high digit before its low one, so 0xa5 becomes "a5". The first store
  // covers input bytes 0 to 7, the second 8 to 15.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(hi, lo));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi8(hi, lo));
}
#endif

}  // namespace

char hexDigit(int i) {
  if (!(i >= 0 && i <= 15))
    throw AssertionFail("i >= 0 && i <= 15", "kqcore/base/plat/BinToHex", 11);
  return kDigits[i];
}

String binToHex(int count, const unsigned char* bytes) {
  if (count < 0) count = 0;
  // Widened before doubling, so a large count cannot overflow int; the extra byte holds the NUL.
  char* buf = new char[static_cast<size_t>(count) * 2 + 1];
  char* o = buf;
  int i = 0;
#ifdef __SSE2__
  // The output is freshly allocated, so it never overlaps the input.
  for (; i + 16 <= count; i += 16, o += 32) hex16(bytes + i, o);
#endif
  for (; i < count; i++) {
    *o++ = kDigits[bytes[i] >> 4];
    *o++ = kDigits[bytes[i] & 15];
  }
  *o = '\0';
  return String::adopt(buf);
}

bool hexDigitAccumulate(char c, unsigned* value) {
  // A bad character leaves *value alone. Digits beyond the width of unsigned push the earliest
  // ones out at the top.
  int d = hexValue(c);
  if (d < 0) return false;
  *value = *value * 16 + static_cast<unsigned>(d);
  return true;
}

bool hexToBin(const char* text, MBuf<unsigned char>* out) {
  size_t len = text ? std::strlen(text) : 0;
  if (len % 2) return false;
  // Checking every digit before allocating keeps *out untouched on failure and lets the loop below
  // skip the test for -1.
  for (size_t i = 0; i < len; i++)
    if (hexValue(text[i]) < 0) return false;
  int n = static_cast<int>(len / 2);
  unsigned char* buf = n ? new unsigned char[n] : nullptr;
  for (int i = 0; i < n; i++)
    buf[i] = static_cast<unsigned char>(hexValue(text[2 * i]) * 16 + hexValue(text[2 * i + 1]));
  out->adopt(buf, n);
  return true;
}

bool hexToBin(const char* text, int n, unsigned char* out) {
  if (!text) return n < 1;
  for (int i = 0; i < n; i++) {
    // The high digit is tested before the low one is read, so a NUL in its place ends the decoding
    // without a read past the end.
    int hi = hexValue(text[2 * i]);
    if (hi < 0) return false;
    int lo = hexValue(text[2 * i + 1]);
    if (lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return true;
}

MBuf<unsigned char> hexToBin(const char* text) {
  MBuf<unsigned char> out;
  if (!hexToBin(text, &out)) throw Exception("Bad hex string");
  return out;
}

void hexDump(const MBuf<unsigned char>& buf, const char* firstPrefix, const char* otherPrefix) {
  int len = buf.length();
  for (int off = 0; off < len; off += 16) {
    const char* prefix = off == 0 ? firstPrefix : otherPrefix;
    if (prefix)
      std::fputs(prefix, stderr);
    else
      std::fprintf(stderr, "%04x ", off);
    for (int i = 0; i < 16; i++) {
      // A missing byte takes three blanks, as wide as "%02x ", so the characters of a short last
      // line stay in their column.
      if (off + i < len)
        std::fprintf(stderr, "%02x ", buf[off + i]);
      else
        std::fputs("   ", stderr);
      if (i % 4 == 3) std::fputc(' ', stderr);
    }
    for (int i = 0; i < 16 && off + i < len; i++) {
      unsigned char c = buf[off + i];
      std::fputc(c >= 0x20 && c <= 0x7E ? c : '.', stderr);
    }
    std::fputc('\n', stderr);
  }
  std::fflush(stderr);
}

}  // namespace plat
