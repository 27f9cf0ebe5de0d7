/*
 * Grows, formats and edits NUL-terminated text held in one heap buffer. The appending methods find
 * the length by scanning, ask reserveWide for the new size plus the NUL, and write behind the old
 * text. Growth can move the buffer, so append, replace and appendReplacing first note or copy
 * argument text that lies inside it. Running out of memory ends the process, while a code point
 * out of range throws.
 */
#include "kqcore/base/plat/DString.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Utf8.h"

namespace plat {

namespace {

// The largest power of two an int can hold, so the doubling in reserve stops here before it could
// overflow.
constexpr int64_t kMaxCapacity = int64_t(1) << 30;

[[noreturn]] void outOfMemory() {
  std::fputs("DString: out of memory\n", stderr);
  std::abort();
}

// Has to agree with the number of bytes utf8Encode writes, since appendChar reserves by this
// count.
int dStringUtf8Len(int cp) {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

// Reserves n bytes, where n was computed in 64 bits.
void reserveWide(DString& d, int64_t n) {
  // Tested before narrowing: a sum beyond the int range could otherwise reach reserve as a
  // negative or small number and leave the buffer too short.
  if (n > kMaxCapacity) outOfMemory();
  d.reserve(int(n));
}

}  // namespace

DString::DString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vappendf(format, args);
  va_end(args);
}

// The member initializers have already set buf_ to null, so the delete[] in the assignment frees
// nothing.
DString::DString(const DString& other) {
  *this = other;
}

DString::DString(DString&& other) noexcept : buf_(other.buf_), capacity_(other.capacity_) {
  other.buf_ = nullptr;
  other.capacity_ = 0;
}

DString& DString::operator=(const DString& other) {
  // Releasing first would free the text we are about to copy.
  if (this == &other) return *this;
  delete[] buf_;
  buf_ = nullptr;
  capacity_ = 0;
  if (other.buf_) {
    reserve(other.capacity_);
    std::memcpy(buf_, other.buf_, std::strlen(other.buf_) + 1);
  }
  return *this;
}

DString& DString::operator=(DString&& other) noexcept {
  if (this != &other) {
    delete[] buf_;
    buf_ = std::exchange(other.buf_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

DString::~DString() {
  delete[] buf_;
}

int DString::length() const noexcept {
  return buf_ ? int(std::strlen(buf_)) : 0;
}

void DString::reserve(int n) {
  // Zero leaves a fresh string without a buffer; a negative request on one still allocates the
  // minimum of 8 bytes.
  if (n == 0) return;
  if (buf_ && capacity_ >= n) return;
  if (n > kMaxCapacity) outOfMemory();
  int cap = 8;
  while (cap < n) cap *= 2;
  char* fresh = new (std::nothrow) char[cap];
  if (!fresh) outOfMemory();
  if (buf_) {
    // Copies the whole old buffer, not just the text. Here cap >= n > capacity_, so the index
    // capacity_ exists in the new buffer.
    std::memcpy(fresh, buf_, capacity_);
    fresh[capacity_] = '\0';
    delete[] buf_;
  } else {
    fresh[0] = '\0';
  }
  // Growing means n is above the old capacity, so this NUL lands behind the copied text and cannot
  // cut it.
  if (n > 0) fresh[n - 1] = '\0';
  buf_ = fresh;
  capacity_ = cap;
}

DString& DString::append(const char* text, int len) {
  if (!text) return *this;
  int n = strNLen(text, len);
  int cur = length();
  // The text may lie in our own buffer, which reserve may move.
  ptrdiff_t offset = -1;
  if (buf_ && text >= buf_ && text < buf_ + capacity_) offset = text - buf_;
  reserveWide(*this, int64_t(cur) + n + 1);
  if (offset >= 0) text = buf_ + offset;
  std::memmove(buf_ + cur, text, n);
  buf_[cur + n] = '\0';
  return *this;
}

DString& DString::appendf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vappendf(format, args);
  va_end(args);
  return *this;
}

DString& DString::vappendf(const char* format, va_list args) {
  int len = length();
  int64_t guess = strLen(format);
  for (;;) {
    reserveWide(*this, len + 1 + guess);
    int room = capacity_ - len;
    // vsnprintf uses up the list it is given, and a second pass needs the arguments again.
    va_list copy;
    va_copy(copy, args);
    int r = std::vsnprintf(buf_ + len, size_t(room), format, copy);
    va_end(copy);
    if (r >= 0 && r < room) break;
    // A failed pass may have overwritten the old NUL with cut-off output; this restores the text
    // before growing or giving up.
    buf_[len] = '\0';
    if (r >= 0) {
      // r is the exact length needed, so the next pass has room for r + 1 bytes and succeeds.
      guess = r;
    } else {
      // A format that cannot be rendered: give up once no buffer could hold
      // the result, leaving the text as it was.
      guess = guess < 32 ? 64 : guess * 2;
      if (len + 1 + guess > kMaxCapacity) break;
    }
  }
  return *this;
}

DString& DString::appendChar(int cp, int count) {
  // Comes before the range test, so a bad code point with count 0 is ignored rather than thrown.
  if (count < 1) return *this;
  if (cp < 0 || cp > 0x10FFFF) throw Exception("Unicode out of range");
  int l = dStringUtf8Len(cp);
  int len = length();
  reserveWide(*this, len + int64_t(l) * count + 1);
  char* out = buf_ + len;
  if (l == 1) {
    std::memset(out, cp, count);
    out += count;
  } else {
    for (int i = 0; i < count; i++) utf8Encode(cp, &out);
  }
  *out = '\0';
  return *this;
}

void DString::replace(int start, int end, const char* text, int len) {
  int cur = length();
  if (start < 0 || start > end || end > cur) return;
  String copy;
  if (text && buf_ && text >= buf_ && text < buf_ + capacity_) {
    copy = strDup(text, len);
    text = copy.get();
  }
  int n = strNLen(text, len);
  int64_t newLen = int64_t(cur) - (end - start) + n;
  reserveWide(*this, newLen + 1);
  // The tail moves together with its NUL. Replacing [1, 4) of "hello" by "EL" gives newLen 4 and
  // moves 2 bytes from offset 4 to 3, making "hELo".
  std::memmove(buf_ + start + n, buf_ + end, size_t(cur - end) + 1);
  if (n) std::memcpy(buf_ + start, text, n);
}

DString& DString::appendReplacing(const char* text, const char* find, const char* replacement) {
  int findLen = strLen(find);
  PLAT_ASSERT(findLen);
  if (!text) return *this;
  // Any of the texts may lie in our own buffer, which appending may move.
  String copies[3];
  const char** texts[3] = {&text, &find, &replacement};
  for (int i = 0; i < 3; i++) {
    const char* t = *texts[i];
    if (t && buf_ && t >= buf_ && t < buf_ + capacity_) {
      copies[i] = strDup(t);
      *texts[i] = copies[i].get();
    }
  }
  const char* p = text;
  while (const char* hit = std::strstr(p, find)) {
    append(p, int(hit - p));
    append(replacement);
    // Resumes behind the match in the source, so matches don't overlap and inserted text is not
    // searched again.
    p = hit + findLen;
  }
  append(p);
  return *this;
}

void DString::replaceAll(const char* find, const char* replacement) {
  int findLen = strLen(find);
  PLAT_ASSERT(findLen);
  if (empty()) return;
  String old = strDup(buf_);
  buf_[0] = '\0';
  appendReplacing(old.get(), find, replacement);
}

bool DString::makeValidUtf8() {
  if (!buf_ || isValidUtf8(buf_)) return false;
  String fixed = fixUtf8(buf_);
  int n = fixed.length();
  delete[] buf_;
  buf_ = fixed.release();
  // The adopted buffer is an exact fit, so the capacity need not be a power of two until the next
  // growth.
  capacity_ = n + 1;
  return true;
}

void DString::wordWrap(int width, int indent) {
  if (empty()) return;
  const char* p = buf_;
  int pending = 0;
  while (p[pending] == ' ') pending++;
  p += pending;
  if (!*p) {
    buf_[0] = '\0';
    return;
  }
  // Built apart because p walks buf_ until the end.
  DString out;
  out.reserve(length() + 1);
  int column = 0;
  for (;;) {
    int wordLen = int(std::strcspn(p, " \n"));
    int wordWidth = utf8CharCount(p, p + wordLen);
    // The first word of a line is placed even when it is wider than the line, so words are never
    // split. With width 10 and "aaa bbb ccc", the column is 7 after "bbb"; 7 + 1 + 3 = 11 forces a
    // wrap, which drops the pending space and starts at the indent.
    if (column < 1 || column + pending + wordWidth <= width) {
      out.appendChar(' ', pending);
      column += pending;
    } else {
      out.append("\n");
      out.appendChar(' ', indent);
      column = indent;
    }
    out.append(p, wordLen);
    column += wordWidth;
    p += wordLen;
    if (*p == ' ') {
      pending = 0;
      while (*p == ' ') {
        p++;
        pending++;
      }
      if (!*p) break;  // Trailing spaces are dropped.
    } else if (*p == '\n') {
      out.append("\n");
      p++;
      column = 0;
      pending = 0;
    } else {
      break;
    }
  }
  *this = std::move(out);
}

void DString::truncate(int len) noexcept {
  // The scan stops after len + 1 bytes, enough to tell whether the text is longer than len.
  if (buf_ && len >= 0 && len<capacity_&& int(strnlen(buf_, size_t(len) + 1))> len)
    buf_[len] = '\0';
}

char* DString::release() noexcept {
  capacity_ = 0;
  return std::exchange(buf_, nullptr);
}

}  // namespace plat
