// Integer parsing with range checks. Every function keeps the caller's errno.
// Parsing follows strtol and friends for the given base (0: decimal, "0x"
// hexadecimal, leading "0" octal; leading white space and "+" accepted).
//
// Cursor forms store 0 in `out` first, return false for a null cursor, need at
// least one digit and leave *cursor after the characters consumed (also when
// the value is refused). Whole-text forms need the NUL right after the number.
#pragma once

#include <climits>
#include <cstdint>

#include "kqcore/base/plat/Exception.h"

namespace plat {

// Every number-parsing failure. Type text is empty.
class BadNum : public Exception {
 public:
  explicit BadNum(const char* text = "Failed to parse integer") : Exception(text) {}
};

// Fits in 32-bit signed.
bool strToInt(int& out, const char** cursor, int base = 10);
int strToIntOrThrow(const char** cursor, int base = 10);
// Whole text, in [min, max]; throws BadNum with `message` (null: "Failed to
// parse integer").
int parseInt(const char* text, int base = 10, const char* message = nullptr, int min = INT_MIN,
             int max = INT_MAX);

// No "-" among the consumed characters and at most 4294967295.
bool strToUInt(unsigned& out, const char** cursor, int base = 10);
unsigned strToUIntOrThrow(const char** cursor, int base = 10);
unsigned parseUInt(const char* text, int base = 10, const char* message = nullptr, unsigned min = 0,
                   unsigned max = UINT_MAX);

// Signed 64-bit without overflow; failures throw "Failed to parse S64 integer".
bool strToS64(int64_t& out, const char** cursor, int base = 10);
int64_t strToS64OrThrow(const char** cursor, int base = 10);
int64_t parseS64(const char* text, int base = 10);

// Unsigned 64-bit, no "-", no overflow; failures throw "Failed to parse U64
// integer".
bool strToU64(uint64_t& out, const char** cursor, int base = 10);
uint64_t strToU64OrThrow(const char** cursor, int base = 10);
uint64_t parseU64(const char* text, int base = 10);

}  // namespace plat
