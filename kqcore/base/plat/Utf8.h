// UTF-8 decoding, validation, repair and display width; ISO-8859-1
// conversion; escaping of text for display and logs.
#pragma once

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/String.h"

namespace plat {

// Code points are 32-bit signed; -1 marks an invalid sequence.
//
// Valid UTF-8 here: shortest form only, at most U+10FFFF, no surrogates and no
// noncharacters (U+FDD0..U+FDEF and every code point ending in FFFE/FFFF).

// Decodes one multi-byte sequence. `lead` is the byte already read (>= 0x80);
// *cursor points just after it; `avail` counts the bytes available including
// the lead byte (pass 4 when the text is only NUL-terminated). Returns the code
// point or -1; *cursor is left after the bytes consumed.
int utf8DecodeNext(unsigned char lead, const char** cursor, int avail);

// Writes the 2, 3 or 4 byte form of `cp` (>= 0x80) at *out and advances *out.
// Throws Exception "Unicode out of range" above U+10FFFF (nothing written).
void utf8Encode(int cp, char** out);

// Moves *cursor to the first byte of the preceding character, never below
// `start` (or *cursor - 4 when start is null).
void utf8BackToCharStart(const char** cursor, const char* start);

// Display width in terminal columns of [begin, end) (end null: up to the NUL),
// stopping at a NUL or the first invalid sequence. Unprintables count 1.
int utf8CharCount(const char* begin, const char* end = nullptr);

// True when [text, end) is valid UTF-8; an embedded NUL ends the check.
bool isValidUtf8(const char* text, const char* end = nullptr);

// Repaired copy: each invalid sequence becomes U+FFFD. With limit >= 0 the
// output holds at most `limit` bytes (plus NUL) and never part of a character.
String fixUtf8(const char* text, const char* end = nullptr, int limit = -1);

// Moves *start (and *length, when given; negative = to the end) onto character
// boundaries. Returns the byte length of the text.
int utf8SnapRange(const char* text, int* start, int* length);

// ISO-8859-1 here maps byte 0x80 to U+20AC both ways.
// Characters outside the set and invalid sequences become '?'.
String utf8ToLatin1(const char* text, int len = -1, int* outLen = nullptr);
MBuf<unsigned char> utf8ToLatin1Buf(int len, const char* text);
String latin1ToUtf8(const char* bytes, int maxLen, int* outLen = nullptr);
MBuf<unsigned char> latin1ToUtf8Buf(int maxLen, const char* bytes);

// Copy safe to print: control characters and invalid bytes become escape
// sequences introduced by `esc`, and `esc` itself is doubled.
String escapeNonPrintable(const char* text, char esc);

// Thrown by callers for text that is not valid UTF-8. Type text is empty.
class BadUtf8 : public Exception {
 public:
  explicit BadUtf8(const char* text);
  BadUtf8(int, const char* format, ...) __attribute__((format(printf, 3, 4)));
};

// Source of the `_BadUtf8Assert` setting; the parameter code installs it.
// While it returns true, constructing a BadUtf8 is a fatal assertion.
using BadUtf8AssertFn = bool (*)();
void setBadUtf8AssertFn(BadUtf8AssertFn fn);

}  // namespace plat
