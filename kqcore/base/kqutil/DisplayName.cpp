/*
 * Splits an X display name at its last colon and reads the digits after it, falling back to
 * defaults part by part instead of rejecting the text.
 */
#include "kqcore/base/kqutil/DisplayName.h"

#include <climits>
#include <cstring>

namespace kqutil {

namespace {

// A whole run of decimal digits [p, end) that fits an int, else -1.
int decimal(const char* p, const char* end) {
  if (p == end) return -1;
  long long v = 0;
  for (; p < end; p++) {
    if (*p < '0' || *p > '9') return -1;
    v = v * 10 + (*p - '0');
    // Checked after each digit, so v stays near INT_MAX and the long long cannot overflow on a
    // long run.
    if (v > INT_MAX) return -1;
  }
  return int(v);
}

}  // namespace

DisplayName parseDisplayName(const char* text, int defaultDisplay) {
  DisplayName d;
  d.display = defaultDisplay;
  const char* colon = text ? std::strrchr(text, ':') : nullptr;
  if (!colon) return d;
  // "::1:5" gives host "::1" and display 5; ":5" leaves host null.
  if (colon > text) d.host = plat::strDup(text, int(colon - text));
  const char* number = colon + 1;
  const char* dot = std::strchr(number, '.');
  const char* end = dot ? dot : number + std::strlen(number);
  int display = decimal(number, end);
  if (display >= 0) d.display = display;
  if (dot) {
    int screen = decimal(dot + 1, dot + 1 + std::strlen(dot + 1));
    if (screen >= 0) d.screen = screen;
  }
  return d;
}

}  // namespace kqutil
