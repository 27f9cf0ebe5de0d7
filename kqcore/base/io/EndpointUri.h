// Endpoint texts (a host, optionally a display number or a port), the URI
// form used for proxy settings and service addresses, URI escaping, query
// strings and file URLs.
//
// Endpoint grammar:
//   endpoint  = host-part [ ":" display-or-port | "::" port ]
//   host-part = "[" IPv6 literal "]" | text without ":", "[", "]" | empty
// An empty host part means "localhost"; a number after a single ":" below
// the display range is a display number added to the base port, a number
// after "::" is the port itself. An IPv6 literal needs its brackets: the
// host part ends at the first ":", so "fe80::1" is host "fe80", port 1, and
// "::5900" is localhost, port 5900.
//
// Every function is free of shared state and may run on any thread.
#pragma once

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/String.h"

namespace io {

// A bad endpoint text; type "EndpointInvalid", the text the translated
// message.
class EndpointInvalid : public plat::Exception {
 public:
  explicit EndpointInvalid(const char* text);
};

// Splits `text` into host and port. `port` may be null, in which case a port
// in the text is an error. `basePort` -1 means there is no default port.
// Throws EndpointInvalid with the translation of "io_error_endpoint_empty",
// "io_error_endpoint_bracket", "io_error_endpoint_general" or
// "io_error_endpoint_badport".
void parseEndpoint(const char* text, plat::String& host, int* port, int basePort, int displayRange);

// The host (bracketed when it holds ":"), then nothing when port is the base
// port, else ":" and the display number (only with a base port, and within
// the display range) or the port when the range is 0, or "::" and the
// port.
plat::String formatEndpoint(const char* host, int port, int basePort, int displayRange);

// The endpoint text normalised against `basePort` (display range 0).
plat::String endpointHost(const char* text, int basePort);

// A copy, in "[" "]" when it contains ":" and does not start with "[". Null
// stays null.
plat::String bracketHost(const char* text);
// A copy without enclosing brackets; a text starting with "[" that does not
// end with "]" throws EndpointInvalid ("io_error_endpoint_bracket"). Null
// stays null.
plat::String unbracketHost(const char* text);

// "%XX" for every byte outside letters, digits, "&'()*+,-.", blank, "!",
// "$", ";", "=", "_", "~" and bytes of 0x80 and above.
plat::String escapeUriText(const char* text);
// Percent-decodes and repairs the result to valid UTF-8. A bad escape throws
// EndpointInvalid ("io_error_endpoint_badescape").
plat::String unescapeUriText(const char* text, bool plusIsSpace);

// key=value pairs separated by "&" or ";", decoded; a null text gives an
// empty map. An empty piece, a piece without "=" or with an empty key, and a
// repeated key throw plat::Exception of type "EndpointInvalid".
plat::StringMap parseQuery(const char* text, bool plusIsSpace);

// The local path named by a file URL ("file://[localhost]/path"), decoded
// and cleaned. Throws plat::Exception for another scheme or server, for an
// escaped "/" and for an escaped NUL in the path.
plat::String fileUrlToPath(const char* url);

// scheme://[user[:password]@]host[:port][/path][?query][#fragment]
class EndpointUri {
 public:
  EndpointUri() = default;
  // Wipes the password.
  ~EndpointUri() = default;

  // Fills every field from `text`; null leaves them all null. Structural
  // errors throw plat::Exception of type "EndpointInvalid"; a bad escape in
  // the user information throws EndpointInvalid. On failure the fields keep
  // their old values.
  void parse(const char* text);

  // "/" in front unless the path starts with one, then "?query" when the
  // query is not empty.
  static plat::String formatPath(const char* path, const char* query);

  plat::String scheme;          // lower case; null without "scheme://"
  plat::String user;            // decoded; null without user information
  plat::String host;            // host and ":port" as written (IPv6 in brackets)
  plat::String path;            // without leading "/"; empty when there is none
  plat::String query;           // after "?" up to "#"; null without "?"
  plat::String fragment;        // after "#"; null without "#"
  plat::SecureString password;  // decoded; null without ":" in the user part
};

}  // namespace io
