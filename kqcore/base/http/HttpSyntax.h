// The small helpers of HTTP/1.1 text handling: the header map, the token-list
// reader, reason phrases and the checks that keep request texts from
// smuggling extra lines or fields onto the wire.
#pragma once

#include <map>

#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/String.h"

namespace http {

// Header name to value, names compared ignoring ASCII case; the first
// spelling of a name is kept.
using HttpHeaderMap = std::map<plat::String, plat::String, plat::StringLessNoCase>;

// The value under `name`, or null.
const char* findHeader(const HttpHeaderMap& headers, const char* name);

// Skips linear white space (an optional CR LF that must be followed by a
// space or tab, then spaces and tabs) at *cursor; true when anything was
// skipped. A CR LF without a following blank throws HttpParseException.
bool skipLws(char** cursor);
// The next token of a comma-separated list value; *cursor points into a
// writable copy of the value and is advanced (cut with NULs). Null when the
// list is exhausted. Separators or control characters inside a token throw
// HttpParseException.
char* nextListToken(char** cursor);
// True when the list value holds `token` (ASCII case ignored); a malformed
// list throws HttpParseException.
bool listHasToken(const char* value, const char* token);

// The reason phrase of a status code; "Unknown Error" for unknown codes.
const char* statusText(int status);

// A token: one or more characters other than controls, DEL and the
// separators.
bool isToken(const char* text);
// No control character except horizontal tab, and no DEL: nothing that
// could end the field or the line.
bool isFieldValue(const char* text);
// A host (with optional port) for the Host header and CONNECT target: not
// empty, no control character, blank or DEL.
bool isHostText(const char* text);

// The value without surrounding white space.
plat::String trimmed(const char* value);
// A numeric IPv4 or IPv6 address (no brackets, no name resolution).
bool isLiteralAddress(const char* host);
// 80 for "http", 443 for "https", 1080 for "socks" and "socks5", else
// `other`.
int schemeDefaultPort(const char* scheme, int other);

// Throws plat::Exception "Invalid HTTP %s" (what) unless `ok`.
void checkText(bool ok, const char* what);

// A path or query for the request target: bytes outside the characters a
// target may carry (and "%" not starting an escape) become "%XX"; existing
// escapes stay. With isQuery "?" stays too.
plat::String encodeTargetPart(const char* text, bool isQuery);

}  // namespace http
