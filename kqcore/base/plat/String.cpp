/*
 * Implements owning strings on top of plain functions for NUL-terminated text: copying, comparing,
 * searching, cutting into tokens, matching patterns and expanding variables. The owning types copy
 * with strDup() and pass arrays on with release() and reset(), so one object at a time deletes an
 * array. strCompare(), on which equality and the set order rest, keeps null apart from the empty
 * text, while strLen() and strNLen() count both as 0. The tokenisers keep their state in the
 * caller's cursor and write into the caller's text. The functions for fixed arrays share
 * fixedLen() to find where to append.
 */
#include "kqcore/base/plat/String.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Utf8.h"

namespace plat {

namespace {

char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Reads up to n bytes of both sides without looking for a NUL, so callers check the lengths first.
bool equalNoCase(const char* a, const char* b, int n) {
  for (int i = 0; i < n; i++)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

// Bytes of the UTF-8 form of cp (0 to U+10FFFF).
int stringUtf8Len(int cp) {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

void checkCodePoint(int cp) {
  if (cp < 0 || cp > 0x10FFFF) throw Exception("Unicode out of range");
}

// Removes a partial UTF-8 character at the end of [start, end) of `array`;
// returns the new end.
int cutPartialChar(const char* array, int start, int end) {
  // Steps back over continuation bytes (10xxxxxx) to the lead byte, whose leading one bits give
  // the length. For the bytes 61 E2 82 with start 0 and end 3, the lead E2 at index 1 announces 3
  // bytes, 1 + 3 exceeds 3, and the new end is 1.
  int i = end - 1;
  int back = 0;
  while (i >= start && back < 4 && (static_cast<unsigned char>(array[i]) & 0xC0) == 0x80) {
    i--;
    back++;
  }
  if (i < start) return end;
  unsigned char lead = static_cast<unsigned char>(array[i]);
  if (!(lead & 0x80)) return end;
  int seqLen = 0;
  while (seqLen < 8 && (lead & (0x80 >> seqLen))) seqLen++;
  if (seqLen >= 2 && seqLen <= 4 && i + seqLen > end) return i;
  return end;
}

// Current length of a fixed array's text, repairing a missing NUL.
int fixedLen(char* array, int size) {
  int len = strNLen(array, size);
  if (len >= size) {
    len = size - 1;
    array[len] = '\0';
  }
  return len;
}

}  // namespace

// ---- String ----

String::String(const char* text) : buf_(strDup(text).release()) {}

String::String(const String& other) : buf_(strDup(other.buf_).release()) {}

String& String::operator=(const String& other) {
  if (this != &other) reset(strDup(other.buf_).release());
  return *this;
}

String& String::operator=(String&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

String String::format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  String s = vformat(format, args);
  va_end(args);
  return s;
}

String String::vformat(const char* format, va_list args) {
  DString d;
  d.vappendf(format, args);
  if (!d.get()) d.reserve(1);
  return adopt(d.release());
}

int String::length() const noexcept {
  return strLen(buf_);
}

void String::reset(char* array) noexcept {
  // Being handed its own array must not delete it.
  if (array == buf_) return;
  delete[] buf_;
  buf_ = array;
}

bool operator==(const String& a, const String& b) noexcept {
  return strCompare(a.get(), b.get()) == 0;
}

bool operator==(const String& a, const char* b) noexcept {
  return strCompare(a.get(), b) == 0;
}

// ---- SecureString ----

void SecureString::wipe() noexcept {
  if (buf_) secureZero(buf_, std::strlen(buf_));
}

// Hides String::reset(), which is not virtual; the assignments below depend on this version to
// zero the old text.
SecureString& SecureString::reset(char* array) noexcept {
  if (array != buf_) {
    wipe();
    delete[] buf_;
    buf_ = array;
  }
  return *this;
}

SecureString& SecureString::assign(const char* text, int len) {
  // Copy first: the text may lie in the old array.
  return reset(strDup(text, len).release());
}

SecureString& SecureString::operator=(const SecureString& other) {
  if (this != &other) reset(strDup(other.buf_).release());
  return *this;
}

SecureString& SecureString::operator=(SecureString&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

// ---- Sets ----

bool StringLess::operator()(const char* a, const char* b) const noexcept {
  return strCompare(a, b) < 0;
}

const StringSet& emptyStringSet() {
  static const StringSet empty;
  return empty;
}

// ---- Text functions ----

String strDup(const char* text, int len) {
  if (!text) return String();
  int n = strNLen(text, len);
  char* p = new char[n + 1];
  std::memcpy(p, text, n);
  p[n] = '\0';
  return String::adopt(p);
}

char* strDupMalloc(const char* text) {
  if (!text) return nullptr;
  size_t n = std::strlen(text) + 1;
  char* p = static_cast<char*>(std::malloc(n));
  if (!p) throw std::bad_alloc();
  std::memcpy(p, text, n);
  return p;
}

int strLen(const char* text) {
  return text ? int(std::strlen(text)) : 0;
}

int strNLen(const char* text, int max) {
  if (!text || max == 0) return 0;
  if (max < 0) return int(std::strlen(text));
  return int(strnlen(text, size_t(max)));
}

// The return value is the full source length, so a result of destSize or more means the text was
// cut: "hello" into 4 bytes stores "hel" and returns 5.
int strCopy(char* dest, const char* src, int destSize) {
  int n = strLen(src);
  if (!dest || destSize < 1) return n;
  int copy = n < destSize - 1 ? n : destSize - 1;
  if (copy > 0) std::memcpy(dest, src, copy);
  dest[copy] = '\0';
  return n;
}

int strCompare(const char* a, const char* b) {
  // Null sorts before every text, the empty one included: null against "" gives 0 - 1 = -1.
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  return std::strcmp(a, b);
}

bool strStartsWith(const char* text, const char* prefix) {
  if (!prefix) return true;
  int n = strLen(prefix);
  // strNLen() stops at the text's NUL, which proves that n bytes are there for memcmp and spares
  // measuring a long text.
  return strNLen(text, n) == n && std::memcmp(text ? text : "", prefix, n) == 0;
}

bool strStartsWithNoCase(const char* text, const char* prefix) {
  if (!prefix) return true;
  int n = strLen(prefix);
  return strNLen(text, n) == n && equalNoCase(text ? text : "", prefix, n);
}

bool strEndsWith(const char* text, const char* suffix) {
  if (!suffix) return true;
  int n = strLen(suffix), len = strLen(text);
  return n <= len && std::memcmp((text ? text : "") + len - n, suffix, n) == 0;
}

bool strEndsWithNoCase(const char* text, const char* suffix) {
  if (!suffix) return true;
  int n = strLen(suffix), len = strLen(text);
  return n <= len && equalNoCase((text ? text : "") + len - n, suffix, n);
}

const char* strCaseFind(const char* haystack, const char* needle) {
  if (!haystack || !needle || !*needle) return haystack;
  int n = strLen(needle);
  for (const char* p = haystack; *p; p++)
    if (lowerAscii(*p) == lowerAscii(*needle) && strNLen(p, n) == n && equalNoCase(p, needle, n))
      return p;
  return nullptr;
}

char* strCaseFind(char* haystack, const char* needle) {
  return const_cast<char*>(strCaseFind(static_cast<const char*>(haystack), needle));
}

bool strHasCharInRange(const char* begin, const char* end, char ch) {
  if (!begin) return false;
  for (const char* p = begin; p < end && *p; p++)
    if (*p == ch) return true;
  return false;
}

bool strHasNonBlank(const char* text) {
  if (!text) return false;
  for (; *text; text++)
    if (!isBlank(*text)) return true;
  return false;
}

void strRemoveChars(char* text, const char* chars) {
  if (!text || !chars || !*chars) return;
  char* out = text;
  // The write position never passes the read position, so the text can shrink in place. Stopping
  // at the NUL matters, as strchr would find it in any set.
  for (const char* p = text; *p; p++)
    if (!std::strchr(chars, *p)) *out++ = *p;
  *out = '\0';
}

void strTrimLeft(char* text) {
  if (!text) return;
  char* p = text;
  while (isBlank(*p)) p++;
  if (p != text) std::memmove(text, p, std::strlen(p) + 1);
}

void strTrimRight(char* text) {
  if (!text) return;
  size_t n = std::strlen(text);
  while (n > 0 && isBlank(text[n - 1])) n--;
  text[n] = '\0';
}

String& strToUpperAscii(String& s) {
  if (char* p = s.data())
    for (; *p; p++)
      if (*p >= 'a' && *p <= 'z') *p = char(*p - 'a' + 'A');
  return s;
}

String& strToLowerAscii(String& s) {
  if (char* p = s.data())
    for (; *p; p++) *p = lowerAscii(*p);
  return s;
}

String& strToUpper(String& s) {
  if (char* p = s.data())
    for (; *p; p++) *p = char(std::toupper(static_cast<unsigned char>(*p)));
  return s;
}

String& strToLower(String& s) {
  if (char* p = s.data())
    for (; *p; p++) *p = char(std::tolower(static_cast<unsigned char>(*p)));
  return s;
}

void strInsertEvery(String& s, char sep, int n) {
  if (n <= 0) return;
  int len = s.length();
  // Separators go between groups, not after the last: 6 characters in groups of 2 need (6 - 1) / 2
  // = 2, and so do 5.
  int extra = len > 0 ? (len - 1) / n : 0;
  char* out = new char[len + extra + 1];
  char* o = out;
  const char* src = s.get();
  for (int i = 0; i < len; i++) {
    if (i > 0 && i % n == 0) *o++ = sep;
    *o++ = src[i];
  }
  *o = '\0';
  s.reset(out);
}

uint64_t strHash(const char* text) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const char* p = text; *p; p++) {
    // Sign extension sets the upper 56 bits for bytes from 0x80 up, so 0xE9 enters as
    // 0xFFFFFFFFFFFFFFE9. Dropping the signed cast would change the hashes of such text; ASCII
    // text is unaffected.
    h ^= static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(*p)));
    h *= 0x100000001b3ULL;
  }
  return h;
}

void addUniqueString(std::vector<String>& list, const char* text) {
  for (const String& s : list)
    if (strCompare(s.get(), text) == 0) return;
  list.push_back(strDup(text));
}

// ---- Tokenisers ----

char* strTok(char** cursor, char sep, bool skipEmpty) {
  // With ',' as separator, "a,,b" yields a, an empty token and b; with skipEmpty it yields a and
  // b.
  char* s = *cursor;
  if (!s) return nullptr;
  if (skipEmpty) {
    while (sep && *s == sep) s++;
    if (!*s) {
      *cursor = nullptr;
      return nullptr;
    }
  }
  // strchr would find the terminating NUL for a zero separator, so that case is kept apart and the
  // whole text becomes one token.
  char* p = sep ? std::strchr(s, sep) : nullptr;
  if (!p) {
    *cursor = nullptr;
    return s;
  }
  *p++ = '\0';
  // Separators after the token are skipped now, so that the cursor turns null with the last
  // non-empty token and callers can see the end at once.
  if (skipEmpty) {
    while (*p == sep) p++;
    if (!*p) p = nullptr;
  }
  *cursor = p;
  return s;
}

char* strTokAny(char** cursor, const char* seps, char* found, bool skipEmpty) {
  if (found) *found = '\0';
  char* s = *cursor;
  if (!s) return nullptr;
  if (!seps) seps = "";
  if (skipEmpty) {
    s += std::strspn(s, seps);
    if (!*s) {
      *cursor = nullptr;
      return nullptr;
    }
  }
  char* p = std::strpbrk(s, seps);
  if (!p) {
    *cursor = nullptr;
    return s;
  }
  // Has to be read before the NUL overwrites the separator.
  if (found) *found = *p;
  *p++ = '\0';
  if (skipEmpty) {
    p += std::strspn(p, seps);
    if (!*p) p = nullptr;
  }
  *cursor = p;
  return s;
}

char* strTokStr(char** cursor, const char* sep, bool skipEmpty) {
  int sepLen = strLen(sep);
  // An empty separator matches everywhere with strncmp and advances by 0, so the skipping loops
  // would never end.
  PLAT_ASSERT(sepLen);
  char* s = *cursor;
  if (!s) return nullptr;
  if (skipEmpty) {
    while (std::strncmp(s, sep, sepLen) == 0) s += sepLen;
    if (!*s) {
      *cursor = nullptr;
      return nullptr;
    }
  }
  char* p = std::strstr(s, sep);
  if (!p) {
    *cursor = nullptr;
    return s;
  }
  *p = '\0';
  p += sepLen;
  if (skipEmpty) {
    while (std::strncmp(p, sep, sepLen) == 0) p += sepLen;
    if (!*p) p = nullptr;
  }
  *cursor = p;
  return s;
}

// Repeated calls deliver the parts from the back: "a/b/c" cut at '/' gives c, then b, then a with
// a null cursor.
char* strSplitLast(char** cursor, char ch) {
  char* s = *cursor;
  if (!s) return nullptr;
  char* p = ch ? std::strrchr(s, ch) : nullptr;
  if (!p) {
    *cursor = nullptr;
    return s;
  }
  *p = '\0';
  return p + 1;
}

StringSet splitToSet(const char* text, char sep) {
  StringSet set;
  splitInto(text, set, sep);
  return set;
}

void splitInto(const char* text, StringSet& set, char sep) {
  if (!text) return;
  // The loop ends only at the part without a further separator, so "a," cut at ',' adds "a" and
  // "", and an empty text adds "".
  for (const char* p = text;;) {
    const char* e = sep ? std::strchr(p, sep) : nullptr;
    if (!e) {
      set.insert(strDup(p));
      return;
    }
    set.insert(strDup(p, int(e - p)));
    p = e + 1;
  }
}

void joinStrings(DString& out, StringSet::const_iterator first, StringSet::const_iterator last,
                 const char* sep) {
  for (auto it = first; it != last; ++it) {
    // Text already in `out` gets no separator before the first element: "x" joined with a and b by
    // "," becomes "xa,b".
    if (it != first && !out.empty()) out.append(sep);
    out.append(it->get());
  }
}

bool wildcardMatch(const char* pattern, const char* text, bool caseSensitive) {
  const char* p = pattern ? pattern : "";
  const char* t = text ? text : "";
  auto same = [caseSensitive](char a, char b) {
    if (caseSensitive) return a == b;
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  };
  // Backtracking to the last '*' only: the same answers as trying every
  // suffix, without the exponential cost of nested stars.
  const char* starP = nullptr;
  const char* starT = nullptr;
  while (*t) {
    // A star first matches nothing; both positions are kept so that a later mismatch can widen it.
    if (*p == '*') {
      starP = ++p;
      starT = t;
    } else if (*p && same(*p, *t)) {
      p++;
      t++;
    } else if (starP) {
      // The last star takes one more character and the rest of the pattern starts over. For "*ab"
      // on "aab", b fails against the second a, starT moves to index 1, and "ab" then matches.
      p = starP;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (*p == '*') p++;
  return !*p;
}

void secureZero(void* p, size_t n) {
  volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
  for (size_t i = 0; i < n; i++) b[i] = 0;
}

void copyBytes(void* dest, const void* src, uint64_t n) {
  unsigned char* d = static_cast<unsigned char*>(dest);
  const unsigned char* s = static_cast<const unsigned char*>(src);
  for (uint64_t i = 0; i < n; i++) d[i] = s[i];
}

bool constantTimeEqual(const void* a, const void* b, size_t n) {
  const volatile unsigned char* x = static_cast<const volatile unsigned char*>(a);
  const volatile unsigned char* y = static_cast<const volatile unsigned char*>(b);
  volatile unsigned char acc = 0;
  // No early exit: differences collect as set bits, 0x41 against 0x43 adding 0x02, and all n bytes
  // are read whatever they hold.
  for (size_t i = 0; i < n; i++) acc = acc | (x[i] ^ y[i]);
  return acc == 0;
}

// ---- Fixed-size arrays ----

void bufAppend(char* array, int size, const char* text, int len) {
  if (!array || size < 1) return;
  int cur = fixedLen(array, size);
  int n = strNLen(text, len);
  // Strictly greater leaves a byte for the NUL: with size 8 and 3 bytes in use, 4 more fit and 5
  // do not.
  if (size > cur + n) {
    if (n) std::memcpy(array + cur, text, n);
    array[cur + n] = '\0';
    return;
  }
  int copy = size - cur - 1;
  if (copy <= 0) return;
  std::memcpy(array + cur, text, copy);
  // The search starts at `cur`, so only newly added bytes can be dropped. Size 6 holding "abc" has
  // room for 2 bytes; of a character E2 82 AC only E2 82 is copied, and then cut off again.
  array[cutPartialChar(array, cur, cur + copy)] = '\0';
}

void bufVAppendf(char* array, int size, const char* format, va_list args) {
  if (!array || size < 1) return;
  int cur = fixedLen(array, size);
  int room = size - cur;
  if (room > 1) {
    int r = std::vsnprintf(array + cur, size_t(room), format, args);
    if (r < 0 || r >= room) {
      int end = cur + strNLen(array + cur, room - 1);
      array[cutPartialChar(array, cur, end)] = '\0';
    }
  }
  array[size - 1] = '\0';
}

void bufAppendf(char* array, int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bufVAppendf(array, size, format, args);
  va_end(args);
}

void bufAppendChar(char* array, int size, int cp, int count) {
  if (!array || size < 1) return;
  checkCodePoint(cp);
  int cur = fixedLen(array, size);
  int l = stringUtf8Len(cp);
  int room = size - cur - 1;
  // The product is formed in 64 bits because 4 * 2^30 does not fit an int. With 10 bytes of room
  // and 3 per character, a count of 5 drops to 3.
  if (int64_t(l) * count > room) count = room / l;
  if (count < 1) return;
  char* out = array + cur;
  if (l == 1) {
    std::memset(out, cp, count);
    out += count;
  } else {
    for (int i = 0; i < count; i++) utf8Encode(cp, &out);
  }
  *out = '\0';
}

// ---- Expansion ----

void expandEnvVars(DString& out, const char* text, const StringMap* vars, bool throwIfMissing,
                   bool useEnvironment) {
  out.clear();
  if (!text) return;
  const char* p = text;
  while (*p) {
    const char* dollar = std::strchr(p, '$');
    if (!dollar) {
      out.append(p);
      return;
    }
    out.append(p, int(dollar - p));
    p = dollar + 1;
    const char* name;
    int nameLen;
    if (*p == '$') {
      out.append("$");
      p++;
      continue;
    } else if (*p == '{') {
      name = p + 1;
      const char* close = std::strchr(name, '}');
      // Without a closing brace the rest of the text is the name, so "${HOME" looks up HOME.
      nameLen = close ? int(close - name) : strLen(name);
      p = close ? close + 1 : name + nameLen;
      if (!nameLen) {
        out.append("$");
        continue;
      }
    } else if (isNameChar(*p)) {
      name = p;
      while (isNameChar(*p)) p++;
      nameLen = int(p - name);
    } else {
      continue;  // A lone '$' disappears.
    }
    String key = strDup(name, nameLen);
    // A variable in `vars` hides one of the same name in the environment. Values are appended as
    // they are; a '$' inside one is not expanded.
    if (vars && !vars->empty()) {
      auto it = vars->find(key.get());
      if (it != vars->end()) {
        out.append(it->second.get());
        continue;
      }
    }
    if (useEnvironment) {
      if (const char* value = std::getenv(key.get())) {
        out.append(value);
        continue;
      }
    }
    // Without the flag the name yields no text and the scan goes on. On a throw `out` keeps what
    // was expanded up to this point.
    if (throwIfMissing) throw Exception(0, "unknown environment variable: %s", key.get());
  }
}

}  // namespace plat
