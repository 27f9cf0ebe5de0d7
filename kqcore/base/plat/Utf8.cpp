#include "kqcore/base/plat/Utf8.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <new>

namespace plat {

namespace {

constexpr bool isCont(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

constexpr bool isNonCharacter(int cp) {
  return (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

// Reads the character at p (not past end, when given); p moves past what the
// decoder consumed.
int readChar(const char*& p, const char* end) {
  auto b = static_cast<unsigned char>(*p++);
  if (b < 0x80) return b;
  int avail = 4;
  if (end && end - (p - 1) < 4) avail = static_cast<int>(end - (p - 1));
  return utf8DecodeNext(b, &p, avail);
}

bool atEnd(const char* p, const char* end) {
  return end ? p >= end : *p == '\0';
}

int utf8Len(int cp) {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

// Output buffer for the conversions: array new, grown by doubling.
class OutBuf {
 public:
  explicit OutBuf(size_t cap) : buf_(new char[cap]), cap_(cap) {}
  ~OutBuf() { delete[] buf_; }
  OutBuf(const OutBuf&) = delete;
  OutBuf& operator=(const OutBuf&) = delete;

  void ensure(size_t extra) {
    if (len_ + extra <= cap_) return;
    size_t cap = cap_ * 2;
    while (cap < len_ + extra) cap *= 2;
    char* b = new char[cap];
    std::memcpy(b, buf_, len_);
    delete[] buf_;
    buf_ = b;
    cap_ = cap;
  }
  void put(char c) {
    ensure(1);
    buf_[len_++] = c;
  }
  void putCp(int cp) {
    ensure(4);
    if (cp < 0x80) {
      buf_[len_++] = static_cast<char>(cp);
    } else {
      char* p = buf_ + len_;
      utf8Encode(cp, &p);
      len_ = static_cast<size_t>(p - buf_);
    }
  }
  size_t length() const { return len_; }
  String finish() {
    ensure(1);
    buf_[len_] = '\0';
    char* b = buf_;
    buf_ = nullptr;
    return String::adopt(b);
  }

 private:
  char* buf_;
  size_t cap_;
  size_t len_ = 0;
};

size_t textLen(const char* text, const char* end) {
  if (!text) return 0;
  return end ? static_cast<size_t>(end - text) : std::strlen(text);
}

MBuf<unsigned char> toBuf(const String& s, int len) {
  MBuf<unsigned char> out(len);
  if (len > 0) std::memcpy(out.data(), s.get(), static_cast<size_t>(len));
  return out;
}

std::atomic<BadUtf8AssertFn> badUtf8AssertFn{nullptr};

// `_BadUtf8Assert` turns every bad-UTF-8 report into a fatal assertion so the
// culprit shows up in the stack trace.
void checkBadUtf8Assert(const Exception& e, int line) {
  BadUtf8AssertFn fn = badUtf8AssertFn.load();
  if (!fn || !fn()) return;
  AssertionFail fail("0", "kqcore/base/plat/utf8", line);
  fail.appendDetailf("%s", e.str());
  AssertionFail::fatal(fail);
}

}  // namespace

int utf8DecodeNext(unsigned char lead, const char** cursor, int avail) {
  int n = 0;
  for (unsigned char b = lead; b & 0x80; b = static_cast<unsigned char>(b << 1)) n++;
  n -= 1;
  if (n == 0 || n > 3) return -1;
  if (n >= avail) return -1;
  int value = lead & ((1 << (6 - n)) - 1);
  const char* p = *cursor;
  for (int i = 0; i < n; i++) {
    auto b = static_cast<unsigned char>(*p);
    if (!isCont(b)) {
      *cursor = p;
      return -1;
    }
    value = value * 64 + (b & 0x3F);
    p++;
  }
  *cursor = p;
  if (value > 0x10FFFF) return -1;
  if (value >= 0xD800 && value <= 0xDFFF) return -1;
  if (isNonCharacter(value)) return -1;
  if (utf8Len(value) != n + 1) return -1;
  return value;
}

void utf8Encode(int cp, char** out) {
  if (cp < 0 || cp > 0x10FFFF) throw Exception("Unicode out of range");
  auto* p = reinterpret_cast<unsigned char*>(*out);
  if (cp < 0x80) {
    *p++ = static_cast<unsigned char>(cp);
  } else if (cp < 0x800) {
    *p++ = static_cast<unsigned char>(0xC0 | (cp >> 6));
    *p++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *p++ = static_cast<unsigned char>(0xE0 | (cp >> 12));
    *p++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  } else {
    *p++ = static_cast<unsigned char>(0xF0 | (cp >> 18));
    *p++ = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    *p++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  }
  *out = reinterpret_cast<char*>(p);
}

void utf8BackToCharStart(const char** cursor, const char* start) {
  const char* p = *cursor;
  const char* bound = start ? start : p - 4;
  if (p <= bound) return;
  p--;
  while (p > bound && isCont(static_cast<unsigned char>(*p))) p--;
  *cursor = p;
}

int utf8CharCount(const char* begin, const char* end) {
  if (!begin) return 0;
  int width = 0;
  const char* p = begin;
  while (!atEnd(p, end)) {
    int cp = readChar(p, end);
    if (cp <= 0) break;
    int w = ::wcwidth(static_cast<wchar_t>(cp));
    width += w < 0 ? 1 : w;
  }
  return width;
}

bool isValidUtf8(const char* text, const char* end) {
  if (!text) return true;
  const char* p = text;
  while (!atEnd(p, end)) {
    int cp = readChar(p, end);
    if (cp < 0) return false;
    if (cp == 0) break;
  }
  return true;
}

String fixUtf8(const char* text, const char* end, int limit) {
  OutBuf out(textLen(text, end) + 10);
  const char* p = text;
  while (p && !atEnd(p, end)) {
    int cp = readChar(p, end);
    if (cp == 0) break;
    if (cp < 0) cp = 0xFFFD;
    if (limit >= 0 && out.length() + static_cast<size_t>(utf8Len(cp)) > static_cast<size_t>(limit))
      break;
    out.putCp(cp);
  }
  return out.finish();
}

int utf8SnapRange(const char* text, int* start, int* length) {
  int len = text ? static_cast<int>(std::strlen(text)) : 0;
  int s = *start;
  if (s < 0) s = 0;
  if (s > len) s = len;
  int l = (!length || *length < 0) ? len : *length;
  while (s < len && isCont(static_cast<unsigned char>(text[s]))) {
    s++;
    l--;
  }
  if (length) {
    if (l > len - s) l = len - s;
    if (l < 0) l = 0;
    if (l > 0)
      while (s + l < len && isCont(static_cast<unsigned char>(text[s + l]))) l++;
    *length = l;
  }
  *start = s;
  return len;
}

String utf8ToLatin1(const char* text, int len, int* outLen) {
  const char* end = (text && len >= 0) ? text + len : nullptr;
  OutBuf out(textLen(text, end) + 1);
  const char* p = text;
  while (p && !atEnd(p, end)) {
    int cp = readChar(p, end);
    if (cp == 0) break;
    if (cp == 0x20AC)
      out.put('\x80');
    else if (cp >= 1 && cp <= 0xFF)
      out.put(static_cast<char>(cp));
    else
      out.put('?');
  }
  if (outLen) *outLen = static_cast<int>(out.length());
  return out.finish();
}

MBuf<unsigned char> utf8ToLatin1Buf(int len, const char* text) {
  int n = 0;
  String s = utf8ToLatin1(text, len, &n);
  return toBuf(s, n);
}

String latin1ToUtf8(const char* bytes, int maxLen, int* outLen) {
  size_t n = 0;
  if (bytes) n = maxLen < 0 ? std::strlen(bytes) : strnlen(bytes, static_cast<size_t>(maxLen));
  OutBuf out(n * 2 + 1);
  for (size_t i = 0; i < n; i++) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out.putCp(b == 0x80 ? 0x20AC : b);
  }
  if (outLen) *outLen = static_cast<int>(out.length());
  return out.finish();
}

MBuf<unsigned char> latin1ToUtf8Buf(int maxLen, const char* bytes) {
  int n = 0;
  String s = latin1ToUtf8(bytes, maxLen, &n);
  return toBuf(s, n);
}

String escapeNonPrintable(const char* text, char esc) {
  size_t n = text ? std::strlen(text) : 0;
  // Four output bytes per input byte is the worst case (an invalid byte).
  char* buf = new char[n * 4 + 1];
  char* o = buf;
  const char* p = text;
  while (p && *p) {
    const char* seqStart = p;
    int cp = readChar(p, nullptr);
    if (cp < 0) {
      for (const char* q = seqStart; q < p; q++) {
        int b = static_cast<unsigned char>(*q) & 0x7F;
        *o++ = esc;
        *o++ = 'M';
        if (b < 33 || b > 126) {
          *o++ = '^';
          *o++ = static_cast<char>(b ^ 0x40);
        } else {
          *o++ = '-';
          *o++ = static_cast<char>(b);
        }
      }
    } else if (cp == static_cast<unsigned char>(esc)) {
      *o++ = esc;
      *o++ = esc;
    } else if (cp < 0x20 || cp == 0x7F) {
      *o++ = esc;
      *o++ = '^';
      *o++ = static_cast<char>(cp ^ 0x40);
    } else {
      std::memcpy(o, seqStart, static_cast<size_t>(p - seqStart));
      o += p - seqStart;
    }
  }
  *o = '\0';
  return String::adopt(buf);
}

BadUtf8::BadUtf8(const char* text) : Exception(text) {
  checkBadUtf8Assert(*this, 199);
}

BadUtf8::BadUtf8(int, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vappendf(format, args);
  va_end(args);
  checkBadUtf8Assert(*this, 204);
}

void setBadUtf8AssertFn(BadUtf8AssertFn fn) {
  badUtf8AssertFn.store(fn);
}

}  // namespace plat
