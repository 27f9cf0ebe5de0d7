/*
 * Classifies characters and, on top of that, reads token lists, checks request texts and escapes
 * request targets. The list reader works in place: nextListToken skips blanks through skipLws,
 * cuts the caller's buffer with NULs and moves the cursor on, while listHasToken runs it over a
 * private copy. Malformed lists throw HttpParseException, whereas the is... checks only return a
 * bool, which checkText can turn into an exception. No state is kept between calls except the
 * caller's cursor.
 */
#include "kqcore/base/http/HttpSyntax.h"

#include <arpa/inet.h>

#include <cstring>

#include "kqcore/base/http/HttpParseException.h"
#include "kqcore/base/plat/DString.h"

namespace http {

namespace {

// Takes an unsigned char on purpose: bytes from 128 up, as in UTF-8 text, would be negative in a
// signed char and count as controls.
bool isCtl(unsigned char c) {
  return c < 32 || c == 127;
}

// strchr also finds the terminating NUL, so c is tested first; otherwise the end of a text would
// count as a separator.
bool isSeparator(char c) {
  return c && std::strchr("()<>@,;:\\\"/[]?={} \t", c) != nullptr;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters a path or query may carry as they are.
bool isTargetChar(char c, bool isQuery) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c && std::strchr("-._~!$&'()*+,;=:@/", c)) return true;
  return isQuery && c == '?';
}

}  // namespace

// The result points into the map's own string, so it is good only while that entry stays in place
// and unchanged.
const char* findHeader(const HttpHeaderMap& headers, const char* name) {
  auto it = headers.find(name);
  return it == headers.end() ? nullptr : it->second.get();
}

bool skipLws(char** cursor) {
  char* p = *cursor;
  bool skipped = false;
  for (;;) {
    if (p[0] == '\r' && p[1] == '\n') {
      // CR LF at the very end of the text throws too, since p[2] is then the NUL. A CR without LF
      // is not consumed here but left for the caller to judge.
      if (p[2] != ' ' && p[2] != '\t')
        throw HttpParseException("parse error: SP|HT must follow CRLF in LWS");
      p += 3;
      skipped = true;
      continue;
    }
    if (*p == ' ' || *p == '\t') {
      p++;
      skipped = true;
      continue;
    }
    break;
  }
  *cursor = p;
  return skipped;
}

char* nextListToken(char** cursor) {
  char* p = *cursor;
  if (!p) return nullptr;
  // Empty list elements vanish here: for " , close" the loop passes the blank, the comma and the
  // next blank, then stops at "c".
  for (;;) {
    skipLws(&p);
    if (*p != ',') break;
    p++;
  }
  // The cursor stays on the NUL, so further calls keep returning null.
  if (!*p) {
    *cursor = p;
    return nullptr;
  }
  char* start = p;
  while (*p && !isSeparator(*p) && !isCtl((unsigned char)*p)) p++;
  if (p > start) {
    if (!*p) {
      *cursor = p;
      return start;
    }
    // A blank ends a token just as a comma does, so "a b" yields "a" and then "b". The delimiter
    // is overwritten with NUL and the cursor goes one past it.
    if (*p == ' ' || *p == '\t' || *p == ',') {
      *p = '\0';
      *cursor = p + 1;
      return start;
    }
    // A folded line may follow a token directly. The CR becomes the token's NUL, and the cursor
    // skips CR, LF and the blank after them.
    if (*p == '\r') {
      if (p[1] != '\n' || (p[2] != ' ' && p[2] != '\t'))
        throw HttpParseException("CR in field must introduce LWS");
      *p = '\0';
      *cursor = p + 3;
      return start;
    }
  } else if (*p == '\r') {
    throw HttpParseException("CR in field must introduce LWS");
  }
  throw HttpParseException("sep/CTRL in token");
}

bool listHasToken(const char* value, const char* token) {
  if (!value) return false;
  // nextListToken writes NULs into its input, so the caller's value is copied first. Reading stops
  // at the first match; whatever follows it is not parsed.
  plat::String copy(value);
  char* cursor = copy.data();
  while (char* t = nextListToken(&cursor))
    if (strcasecmp(t, token) == 0) return true;
  return false;
}

const char* statusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request-URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown Error";
  }
}

bool isToken(const char* text) {
  if (!text || !*text) return false;
  for (const char* p = text; *p; p++)
    if (isCtl((unsigned char)*p) || isSeparator(*p)) return false;
  return true;
}

bool isFieldValue(const char* text) {
  if (!text) return false;
  for (const char* p = text; *p; p++)
    if (*p != '\t' && isCtl((unsigned char)*p)) return false;
  return true;
}

bool isHostText(const char* text) {
  if (!text || !*text) return false;
  // Tab needs no test of its own because isCtl covers it. Colons and brackets pass, so
  // "[::1]:8080" is accepted.
  for (const char* p = text; *p; p++)
    if (isCtl((unsigned char)*p) || *p == ' ') return false;
  return true;
}

plat::String trimmed(const char* value) {
  plat::String copy(value ? value : "");
  plat::strTrimRight(copy.data());
  plat::strTrimLeft(copy.data());
  return copy;
}

bool isLiteralAddress(const char* host) {
  // 16 bytes hold an IPv6 address, the larger of the two results; the parsed bytes themselves are
  // not used.
  unsigned char buf[16];
  return host && (inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1);
}

int schemeDefaultPort(const char* scheme, int other) {
  if (!scheme) return other;
  // The comparison is case-sensitive: "HTTP" gets `other`, not 80.
  if (std::strcmp(scheme, "http") == 0) return 80;
  if (std::strcmp(scheme, "https") == 0) return 443;
  if (std::strcmp(scheme, "socks") == 0 || std::strcmp(scheme, "socks5") == 0) return 1080;
  return other;
}

void checkText(bool ok, const char* what) {
  if (!ok) throw plat::ExceptionFmt("Invalid HTTP %s", what);
}

plat::String encodeTargetPart(const char* text, bool isQuery) {
  if (!text) return plat::String();
  plat::DString out;
  out.append("");
  for (const char* p = text; *p; p++) {
    // The tests run left to right and isHex rejects NUL, so a "%" near the end never reads past
    // the terminator. "%41" is kept, while in "%zz" only the "%" is escaped, giving "%25zz".
    if (isTargetChar(*p, isQuery) || (*p == '%' && isHex(p[1]) && isHex(p[2])))
      out.append(p, 1);
    else
      out.appendf("%%%02X", unsigned((unsigned char)*p));
  }
  return plat::String(out.c_str());
}

}  // namespace http
