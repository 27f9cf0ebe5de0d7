/*
 * Converts bytes to Base64 text and back. The encoder turns each three bytes into four letters and
 * then writes a tail of one or two bytes by its own rule. The decoder first checks the whole text,
 * then works out the exact size, and only then allocates and hands over a buffer, so a refused
 * text leaves the output alone. Both directions share the two alphabets, the decoder through a
 * table of their letters' values.
 */
#include "kqcore/base/plat/Base64.h"

#include <cstring>

namespace plat {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr unsigned char kBad = 255;

struct DecodeTable {
  unsigned char v[128];
  constexpr DecodeTable() : v() {
    for (auto& e : v) e = kBad;
    for (int i = 0; i < 64; i++) {
      v[static_cast<unsigned char>(kStd[i])] = static_cast<unsigned char>(i);
      v[static_cast<unsigned char>(kUrl[i])] = static_cast<unsigned char>(i);
    }
  }
};

// Built while compiling: both alphabets decode, padding does not.
constexpr DecodeTable kDecode;
static_assert(kDecode.v[int('+')] == 62 && kDecode.v[int('-')] == 62 && kDecode.v[int('_')] == 63 &&
              kDecode.v[int('=')] == kBad);

}  // namespace

String base64Encode(int count, const unsigned char* bytes, bool urlAlphabet) {
  if (count < 0) count = 0;
  const char* abc = urlAlphabet ? kUrl : kStd;
  size_t groups = (static_cast<size_t>(count) + 2) / 3;
  // Four letters for each started group and a NUL; without padding the end of the buffer stays
  // unused.
  char* buf = new char[groups * 4 + 1];
  char* o = buf;
  int i = 0;
  for (; i + 3 <= count; i += 3) {
    unsigned b0 = bytes[i], b1 = bytes[i + 1], b2 = bytes[i + 2];
    *o++ = abc[b0 >> 2];
    *o++ = abc[((b0 & 3) << 4) | (b1 >> 4)];
    *o++ = abc[((b1 & 15) << 2) | (b2 >> 6)];
    *o++ = abc[b2 & 63];
  }
  int rest = count - i;
  if (rest == 1) {
    unsigned b0 = bytes[i];
    *o++ = abc[b0 >> 2];
    *o++ = abc[(b0 & 3) << 4];
    if (!urlAlphabet) {
      *o++ = '=';
      *o++ = '=';
    }
  } else if (rest == 2) {
    unsigned b0 = bytes[i], b1 = bytes[i + 1];
    *o++ = abc[b0 >> 2];
    *o++ = abc[((b0 & 3) << 4) | (b1 >> 4)];
    *o++ = abc[(b1 & 15) << 2];
    if (!urlAlphabet) *o++ = '=';
  }
  *o = '\0';
  return String::adopt(buf);
}

bool base64Decode(const char* text, MBuf<unsigned char>* out) {
  size_t len = text ? std::strlen(text) : 0;
  // One letter carries six bits, too few for a byte, so a length of 1 or 5 cannot be valid.
  if (len % 4 == 1) return false;
  size_t n = len;  // letters before any "="
  for (size_t i = 0; i < len; i++) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      n = i;
      break;
    }
    if (c >= 0x80 || kDecode.v[c] == kBad) return false;
  }
  if (n < len) {
    if (n % 4 == 3) {
      if (n != len - 1) return false;
    } else if (n % 4 == 2) {
      if (n != len - 2 || text[len - 1] != '=') return false;
    } else {
      return false;
    }
  }
  // A tail of two letters gives one byte and of three gives two: "YWJjYWI" has n = 7, so 1 * 3 + 2
  // = 5.
  size_t outLen = n / 4 * 3 + (n % 4 == 2 ? 1 : n % 4 == 3 ? 2 : 0);
  unsigned char* buf = outLen ? new unsigned char[outLen] : nullptr;
  unsigned char* o = buf;
  unsigned acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; i++) {
    acc = (acc << 6) | kDecode.v[static_cast<unsigned char>(text[i])];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<unsigned char>(acc >> bits);
      // Drops the bits just written. The 0, 2 or 4 left over wait for the next letter, or are
      // discarded at the end.
      acc &= (1u << bits) - 1;
    }
  }
  out->adopt(buf, static_cast<int>(outLen));
  return true;
}

}  // namespace plat
