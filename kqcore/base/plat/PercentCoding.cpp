/*
 * Converts text to percent-encoded form and back, one byte at a time. Both directions allocate a
 * buffer for the longest possible result, fill it in one pass and hand it to String::adopt, so the
 * loops write without bounds checks.
 */
#include "kqcore/base/plat/PercentCoding.h"

#include <cstring>

#include "kqcore/base/plat/Exception.h"

namespace plat {

namespace {

bool isPlain(unsigned char c, bool encodeHigh) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == '*' || c == '-' || c == '.' || c == '_') return true;
  return c >= 0x80 && !encodeHigh;
}

int percentHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

String percentEncode(const char* text, bool encodeHigh) {
  if (!text) return String();
  static const char kUpper[] = "0123456789ABCDEF";
  size_t len = std::strlen(text);
  // At worst three output bytes for each input byte, plus the NUL.
  char* buf = new char[len * 3 + 1];
  char* o = buf;
  for (const char* p = text; *p; p++) {
    // Unsigned, so that c >> 4 is a valid index into kUpper: 0xC3 gives 12 and 3, thus "%C3".
    auto c = static_cast<unsigned char>(*p);
    if (isPlain(c, encodeHigh)) {
      *o++ = static_cast<char>(c);
    } else {
      *o++ = '%';
      *o++ = kUpper[c >> 4];
      *o++ = kUpper[c & 15];
    }
  }
  *o = '\0';
  return String::adopt(buf);
}

String percentDecode(const char* text, bool plusIsSpace) {
  if (!text) return String();
  size_t len = std::strlen(text);
  char* buf = new char[len + 1];
  char* o = buf;
  for (const char* p = text; *p; p++) {
    if (*p == '%') {
      int hi = percentHexValue(p[1]);
      // After a "%" at the very end, p[1] is the NUL and hi is -1, so p[2], past the text, is not
      // read.
      int lo = hi < 0 ? -1 : percentHexValue(p[2]);
      if (lo < 0) {
        delete[] buf;
        throw Exception("Bad percent encoding");
      }
      *o++ = static_cast<char>(hi * 16 + lo);
      p += 2;
    } else if (*p == '+' && plusIsSpace) {
      *o++ = ' ';
    } else {
      *o++ = *p;
    }
  }
  *o = '\0';
  return String::adopt(buf);
}

}  // namespace plat
