/*
 * Turns text into 32-bit and 64-bit integers on top of the C library's strto* calls. The strTo*
 * functions share one route: convert runs the library call and moves the cursor, then the caller
 * checks range and sign before storing the result. The OrThrow forms turn a false result into
 * BadNum, and the parse* forms also require the text to end where the number ends. An ErrnoKeeper
 * in the strTo* functions hides the errno changes this needs.
 */
#include "kqcore/base/plat/NumParse.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace plat {

namespace {

// Restores the caller's errno on every way out, exceptions included.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int saved_;
};

// strtoul and strtoull accept a minus and negate the result in the unsigned type, so the sign
// shows only in the consumed text. The range [begin, end) includes any leading white space.
bool hasMinus(const char* begin, const char* end) {
  return std::memchr(begin, '-', static_cast<size_t>(end - begin)) != nullptr;
}

// Runs `conv` (a strto* call) from *cursor. False when nothing was consumed;
// `range` tells whether ERANGE was reported.
template <typename T, typename Conv>
bool convert(const char** cursor, T& value, bool& range, const char*& begin, Conv conv) {
  if (!cursor || !*cursor) return false;
  begin = *cursor;
  char* end = nullptr;
  // The strto* calls set errno on overflow but do not clear it on success, so an old ERANGE would
  // look like a new one.
  errno = 0;
  value = conv(begin, &end);
  range = errno == ERANGE;
  // No digits were found: *cursor stays where it was, and the caller returns before using the
  // value.
  if (end == begin) return false;
  *cursor = end;
  return true;
}

bool wholeText(const char* text, const char* end) {
  return text && end && *end == '\0';
}

}  // namespace

bool strToInt(int& out, const char** cursor, int base) {
  ErrnoKeeper keep;
  out = 0;
  long v;
  bool range;
  const char* begin;
  if (!convert(cursor, v, range, begin,
               [base](const char* s, char** e) { return std::strtol(s, e, base); }))
    return false;
  // Where long has 64 bits, 2147483648 converts without ERANGE, so the int limits need their own
  // test.
  if (range || v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

int strToIntOrThrow(const char** cursor, int base) {
  int v;
  if (!strToInt(v, cursor, base)) throw BadNum();
  return v;
}

int parseInt(const char* text, int base, const char* message, int min, int max) {
  const char* p = text;
  int v;
  // The order matters: a null text makes strToInt return false before p is dereferenced. For "42 "
  // p stops at the space, so wholeText refuses it.
  if (!strToInt(v, &p, base) || !wholeText(text, p) || v < min || v > max)
    throw BadNum(message ? message : "Failed to parse integer");
  return v;
}

bool strToUInt(unsigned& out, const char** cursor, int base) {
  ErrnoKeeper keep;
  out = 0;
  unsigned long v;
  bool range;
  const char* begin;
  if (!convert(cursor, v, range, begin,
               [base](const char* s, char** e) { return std::strtoul(s, e, base); }))
    return false;
  // *cursor has already moved to the end of the number here, so begin to *cursor is just the
  // consumed text.
  if (range || hasMinus(begin, *cursor) || v > UINT_MAX) return false;
  out = static_cast<unsigned>(v);
  return true;
}

unsigned strToUIntOrThrow(const char** cursor, int base) {
  unsigned v;
  if (!strToUInt(v, cursor, base)) throw BadNum();
  return v;
}

unsigned parseUInt(const char* text, int base, const char* message, unsigned min, unsigned max) {
  const char* p = text;
  unsigned v;
  if (!strToUInt(v, &p, base) || !wholeText(text, p) || v < min || v > max)
    throw BadNum(message ? message : "Failed to parse integer");
  return v;
}

bool strToS64(int64_t& out, const char** cursor, int base) {
  ErrnoKeeper keep;
  out = 0;
  long long v;
  bool range;
  const char* begin;
  if (!convert(cursor, v, range, begin,
               [base](const char* s, char** e) { return std::strtoll(s, e, base); }))
    return false;
  // LLONG_MAX and LLONG_MIN are valid inputs too; only together with ERANGE do they mean overflow.
  if (range && (v == LLONG_MIN || v == LLONG_MAX)) return false;
  out = v;
  return true;
}

int64_t strToS64OrThrow(const char** cursor, int base) {
  int64_t v;
  if (!strToS64(v, cursor, base)) throw BadNum("Failed to parse S64 integer");
  return v;
}

int64_t parseS64(const char* text, int base) {
  const char* p = text;
  int64_t v;
  if (!strToS64(v, &p, base) || !wholeText(text, p)) throw BadNum("Failed to parse S64 integer");
  return v;
}

bool strToU64(uint64_t& out, const char** cursor, int base) {
  ErrnoKeeper keep;
  out = 0;
  unsigned long long v;
  bool range;
  const char* begin;
  if (!convert(cursor, v, range, begin,
               [base](const char* s, char** e) { return std::strtoull(s, e, base); }))
    return false;
  if (range || hasMinus(begin, *cursor)) return false;
  out = v;
  return true;
}

uint64_t strToU64OrThrow(const char** cursor, int base) {
  uint64_t v;
  if (!strToU64(v, cursor, base)) throw BadNum("Failed to parse U64 integer");
  return v;
}

uint64_t parseU64(const char* text, int base) {
  const char* p = text;
  uint64_t v;
  if (!strToU64(v, &p, base) || !wholeText(text, p)) throw BadNum("Failed to parse U64 integer");
  return v;
}

}  // namespace plat
