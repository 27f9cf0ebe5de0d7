// HTTP dates in the three forms HTTP/1.1 accepts: RFC 1123, RFC 850 (with a
// two-digit year of the twentieth century) and asctime. A text counts only
// when printing the parsed instant in its form gives the text back exactly.
#pragma once

#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Time.h"

namespace http {

// Wall-clock time; false when the text is not a date.
bool parseHttpDate(plat::Time& out, const char* text);
// The same; throws plat::Exception "invalid HTTP date (%s)".
plat::Time parseHttpDateOrThrow(const char* text);
// The RFC 1123 form of `t` ("Sun, 06 Nov 1994 08:49:37 GMT").
plat::String formatHttpDate(plat::Time t);

}  // namespace http
