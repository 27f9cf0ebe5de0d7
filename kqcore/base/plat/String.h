// Owning texts (String, SecureString) and the free functions on NUL-terminated
// UTF-8 text. A null text pointer reads as the empty text unless a function
// says otherwise. Lengths are 32-bit signed; a negative length means "up to the
// NUL".
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "kqcore/base/plat/DString.h"

namespace plat {

class String;
String strDup(const char* text, int len = -1);

// One NUL-terminated array from array new, or null.
class String {
 public:
  String() noexcept = default;
  // Copies the text (null stays null).
  explicit String(const char* text);
  String(const String& other);
  String(String&& other) noexcept : buf_(other.buf_) { other.buf_ = nullptr; }
  String& operator=(const String& other);
  String& operator=(String&& other) noexcept;
  ~String() { delete[] buf_; }

  // Takes over an array allocated with array new.
  static String adopt(char* array) noexcept {
    String s;
    s.buf_ = array;
    return s;
  }
  static String format(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static String vformat(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

  // A String is passed to the text functions as its pointer.
  operator const char*() const noexcept { return buf_; }
  const char* get() const noexcept { return buf_; }
  char* data() noexcept { return buf_; }
  // Never null: "" for a null string.
  const char* c_str() const noexcept { return buf_ ? buf_ : ""; }
  bool isNull() const noexcept { return !buf_; }
  bool empty() const noexcept { return !buf_ || !buf_[0]; }
  int length() const noexcept;

  // Releases the old array and takes over `array` (array new, or null).
  void reset(char* array = nullptr) noexcept;
  // Hands the array to the caller; the string becomes null.
  char* release() noexcept {
    char* p = buf_;
    buf_ = nullptr;
    return p;
  }

 protected:
  char* buf_ = nullptr;
};

// Byte-wise equality (null equals null only); never pointer comparison.
bool operator==(const String& a, const String& b) noexcept;
bool operator==(const String& a, const char* b) noexcept;

// A String whose text is overwritten with zero bytes before it is released or
// replaced. Used for passwords and other secrets.
class SecureString : public String {
 public:
  SecureString() noexcept = default;
  explicit SecureString(const char* text) : String(text) {}
  // Takes over the text of `s`.
  explicit SecureString(String&& s) noexcept : String(std::move(s)) {}
  SecureString(const SecureString& other) : String(other) {}
  SecureString(SecureString&& other) noexcept : String(std::move(other)) {}
  SecureString& operator=(const SecureString& other);
  SecureString& operator=(SecureString&& other) noexcept;
  ~SecureString() { wipe(); }

  // Zero-fills and releases the old text, takes over `array`.
  SecureString& reset(char* array = nullptr) noexcept;
  // Zero-fills and releases the old text, stores a copy (null stays null).
  SecureString& assign(const char* text, int len = -1);

 private:
  void wipe() noexcept;
};

// Byte-wise order with the null text first; transparent for const char* keys.
struct StringLess {
  using is_transparent = void;
  bool operator()(const char* a, const char* b) const noexcept;
};

// Ordered set of texts; each occurs once.
using StringSet = std::set<String, StringLess>;
// Variables for expandEnvVars: name to value, byte-wise order.
using StringMap = std::map<String, String, StringLess>;

// Process-wide constant empty set, for functions returning a set by reference.
const StringSet& emptyStringSet();

// ---- Text functions ----

// New String with the bytes up to `len` or the first NUL; null gives null.
// (Declared above.)
// Copy in memory from malloc (release with free); null gives null.
char* strDupMalloc(const char* text);
int strLen(const char* text);
// Length bounded by `max` (negative = no bound).
int strNLen(const char* text, int max);
// Copies at most size - 1 bytes and a NUL; returns the source length.
int strCopy(char* dest, const char* src, int destSize);
// Byte-wise as unsigned bytes; null equals null and sorts first.
int strCompare(const char* a, const char* b);
bool strStartsWith(const char* text, const char* prefix);
bool strStartsWithNoCase(const char* text, const char* prefix);
bool strEndsWith(const char* text, const char* suffix);
bool strEndsWithNoCase(const char* text, const char* suffix);
// ASCII case-insensitive search; a null or empty needle, or a null haystack,
// returns the haystack; not found gives null.
const char* strCaseFind(const char* haystack, const char* needle);
char* strCaseFind(char* haystack, const char* needle);
// True when `ch` occurs in [begin, end) before the first NUL.
bool strHasCharInRange(const char* begin, const char* end, char ch);
// True when anything other than space, tab, LF and CR occurs.
bool strHasNonBlank(const char* text);
// In place: deletes every character that occurs in `chars`.
void strRemoveChars(char* text, const char* chars);
// In place: removes leading / trailing space, tab, LF, CR.
void strTrimLeft(char* text);
void strTrimRight(char* text);
// In place case changes; the Ascii forms touch only a-z / A-Z, the others use
// toupper / tolower of the process locale.
String& strToUpperAscii(String& s);
String& strToLowerAscii(String& s);
String& strToUpper(String& s);
String& strToLower(String& s);
// Inserts `sep` before every n-th character: "ABCDEF", '-', 2 -> "AB-CD-EF".
// n = 0 leaves the string unchanged.
void strInsertEvery(String& s, char sep, int n);
// 64-bit FNV-1a with bytes taken as signed; `text` must not be null.
uint64_t strHash(const char* text);
// Appends a copy unless an element with exactly these bytes is present.
void addUniqueString(std::vector<String>& list, const char* text);

// Tokenisers: *cursor points into a writable text that is cut with NULs; a
// null cursor means no more tokens. Each returns the next token or null.
char* strTok(char** cursor, char sep, bool skipEmpty = false);
// `found` (may be null) receives the separator that ended the token, or NUL.
char* strTokAny(char** cursor, const char* seps, char* found = nullptr, bool skipEmpty = false);
// `sep` must not be empty.
char* strTokStr(char** cursor, const char* sep, bool skipEmpty = false);
// Cuts at the last `ch`: returns the tail and leaves the head in *cursor; when
// `ch` is missing returns the whole text and sets *cursor to null.
char* strSplitLast(char** cursor, char ch);

// Every part between separators, empty ones included; null adds nothing.
StringSet splitToSet(const char* text, char sep);
void splitInto(const char* text, StringSet& set, char sep);
// Appends the elements; `sep` goes before a later element only while `out`
// is not empty.
void joinStrings(DString& out, StringSet::const_iterator first, StringSet::const_iterator last,
                 const char* sep);

// "*"-only pattern match; tolower() on both sides when not case-sensitive.
bool wildcardMatch(const char* pattern, const char* text, bool caseSensitive = true);

// Zero bytes written in a form the compiler may not remove.
void secureZero(void* p, size_t n);
void copyBytes(void* dest, const void* src, uint64_t n);
// Compares in time independent of the data; 0 bytes compare equal.
bool constantTimeEqual(const void* a, const void* b, size_t n);

// ---- Fixed-size character arrays ----
// The array holds a NUL-terminated text; `size` is the array size in bytes.
// Overlong text is cut silently so that no partial UTF-8 character remains.

void bufAppend(char* array, int size, const char* text, int len = -1);
void bufVAppendf(char* array, int size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
void bufAppendf(char* array, int size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// For arrays whose size the compiler knows (used with 256, 64 and 16).
template <int N>
char* bufAppendf(char (&array)[N], const char* format, ...) __attribute__((format(printf, 2, 3)));
template <int N>
char* bufAppendf(char (&array)[N], const char* format, ...) {
  va_list args;
  va_start(args, format);
  bufVAppendf(array, N, format, args);
  va_end(args);
  return array;
}
// Appends `cp` (0 to U+10FFFF) `count` times, as many times as fit whole.
void bufAppendChar(char* array, int size, int cp, int count);

// ---- Expansion of $NAME, ${NAME} and $$ ----
// Resets `out` and writes the expanded text. Names are looked up in `vars`
// (may be null), then, with useEnvironment, in the process environment. A name
// found nowhere throws Exception "unknown environment variable: %s" with
// throwIfMissing, else expands to nothing.
void expandEnvVars(DString& out, const char* text, const StringMap* vars, bool throwIfMissing,
                   bool useEnvironment);

}  // namespace plat
