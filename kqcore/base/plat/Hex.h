// Hexadecimal text of binary data, and a debugging hex dump. Encoders write
// lower-case digits; decoders accept both cases.
#pragma once

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/String.h"

namespace plat {

// "0".."9", "a".."f"; another value throws the AssertionFail
// "i >= 0 && i <= 15".
char hexDigit(int i);

// 2 x count lower-case digits, high nibble first.
String binToHex(int count, const unsigned char* bytes);

// False when `c` is no hex digit; else *value = *value * 16 + digit.
bool hexDigitAccumulate(char c, unsigned* value);

// True and *out replaced by length / 2 bytes; false (odd length, bad digit)
// and *out untouched. An empty text gives an empty buffer.
bool hexToBin(const char* text, MBuf<unsigned char>* out);
// Decodes the first 2n characters into out[0..n); does not measure the text
// and stops at the first non-digit (the NUL included), keeping the bytes
// already stored. n < 1 gives true at once.
bool hexToBin(const char* text, int n, unsigned char* out);
// Throws Exception "Bad hex string" where the buffer form fails.
MBuf<unsigned char> hexToBin(const char* text);

// Sixteen bytes per line to standard error: a prefix (or the offset when the
// prefix is null), the bytes, then their printable characters.
void hexDump(const MBuf<unsigned char>& buf, const char* firstPrefix = nullptr,
             const char* otherPrefix = nullptr);

}  // namespace plat
