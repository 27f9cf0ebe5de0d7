// Percent encoding of URL components.
#pragma once

#include "kqcore/base/plat/String.h"

namespace plat {

// Copies ASCII letters, digits, "*", "-", ".", "_" and, unless encodeHigh is
// set, bytes of 0x80 and above; every other byte becomes "%XX" (upper case).
// Null stays null.
String percentEncode(const char* text, bool encodeHigh);

// "%XX" (either case) gives that byte; with plusIsSpace "+" becomes a space.
// A "%" not followed by two hex digits throws Exception "Bad percent
// encoding". A decoded NUL ends the text. Null stays null.
String percentDecode(const char* text, bool plusIsSpace);

}  // namespace plat
