/*
 * Builds the escaped DNS name of a service and checks how a domain ends, so that the result closes
 * with exactly one terminating dot. The domain is taken as already escaped, and a bad escape in it
 * makes the whole name fail.
 */
#include "libs/zeroconf/ZeroconfCommon.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Exception.h"

namespace zeroconf {

namespace {

bool isLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

}  // namespace

plat::String makeMdnsRecordName(const char* name, const char* type, const char* domain) {
  std::string out;
  if (name) {
    for (const char* p = name; *p; ++p) {
      // Without the cast a byte such as 0xC3 could be negative; as 195 it is written as \303.
      auto b = static_cast<unsigned char>(*p);
      if (b < 0x20 || b > 0x7e) {
        char esc[8];
        snprintf(esc, sizeof esc, "\\%.3o", unsigned(b));
        out += esc;
      } else {
        if (b == '.' || b == '\\') out += '\\';
        out += char(b);
      }
    }
    // A null or empty name adds no dot, leaving just "type.domain.".
    if (*name) out += '.';
  }
  const char* t = type ? type : "";
  size_t tl = strlen(t);
  bool valid = tl > 0 && t[tl - 1] != '.';
  for (const char* p = t; valid && *p; ++p) valid = isLabelChar(*p);
  if (!valid) throw plat::Exception(0, "Illegal DNS label: %s", t);
  out += t;
  out += '.';
  if (!domain || !*domain) throw plat::Exception("mDNS record requires a domain");
  out += domain;
  if (!endsWithUnescapedDot(domain)) out += '.';
  return plat::String(out.c_str());
}

bool endsWithUnescapedDot(const char* text) {
  bool dot = false;
  for (const char* p = text ? text : ""; *p;) {
    if (*p != '\\') {
      dot = *p == '.';
      ++p;
      continue;
    }
    ++p;
    // An escaped backslash is consumed as a pair, so in "a\\." the final dot counts as bare.
    if (*p == '.' || *p == '\\') {
      dot = false;
      ++p;
      continue;
    }
    char* end = nullptr;
    // The digit test comes first because strtol would also accept blanks and a sign. "\377" is 255
    // and passes; "\400" is 256 and is refused.
    long v = (*p >= '0' && *p <= '7') ? strtol(p, &end, 8) : -1;
    if (v < 0 || v > 255 || end == p) throw plat::Exception("Illegal escape sequence");
    dot = false;
    p = end;
  }
  return dot;
}

}  // namespace zeroconf
