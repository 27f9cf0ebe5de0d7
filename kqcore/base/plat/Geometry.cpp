/*
 * Parses sizes and rectangles by cutting a private copy of the text at its separators and
 * converting each piece with parseInt. For a rectangle the first separator decides the form: "x"
 * means size and position, "," means two corners. Values are collected in locals and stored in the
 * output last, so a failure leaves it as it was.
 */
#include "kqcore/base/plat/Geometry.h"

#include <cstring>

#include "kqcore/base/plat/NumParse.h"
#include "kqcore/base/plat/String.h"

namespace plat {

namespace {

// Cuts `text` at the first occurrence of `sep`; returns the rest or null.
char* splitAt(char* text, const char* sep) {
  char* hit = std::strstr(text, sep);
  if (!hit) return nullptr;
  *hit = '\0';
  return hit + std::strlen(sep);
}

// Cuts at the first "x" or ","; *sep receives the separator or NUL.
char* splitSizeSep(char* text, char* sep) {
  char* hit = std::strpbrk(text, "x,");
  if (!hit) {
    *sep = '\0';
    return nullptr;
  }
  *sep = *hit;
  *hit = '\0';
  return hit + 1;
}

int num(const char* text) {
  return parseInt(text, 10, nullptr, INT_MIN, INT_MAX);
}

}  // namespace

void parseSize(Size& out, const char* text) {
  String copy = strDup(text ? text : "");
  char sep;
  char* rest = splitSizeSep(copy.data(), &sep);
  int w = num(copy);
  // rest is null when the text has no separator, and parseInt refuses that like any bad number.
  int h = num(rest);
  out.width = w;
  out.height = h;
}

bool parseSizeNoThrow(Size& out, const char* text) {
  try {
    parseSize(out, text);
    return true;
  } catch (const Exception&) {
    return false;
  }
}

bool parseRectNoThrow(Rect& out, const char* text) {
  try {
    String copy = strDup(text ? text : "");
    char sep;
    char* rest = splitSizeSep(copy.data(), &sep);
    if (!rest) return false;
    Rect r;
    if (sep == 'x') {
      int w = num(copy);
      // The cut must come before num(rest), which would otherwise see "600 at 10,20". "800x600 at
      // 10,20" falls into 800, 600, 10 and 20, giving right 810 and bottom 620.
      char* pos = splitAt(rest, " at ");
      int h = num(rest);
      if (!pos) return false;
      char* y = splitAt(pos, ",");
      if (!y) return false;
      int x0 = num(pos);
      int y0 = num(y);
      r.left = x0;
      r.top = y0;
      if (__builtin_add_overflow(x0, w, &r.right) || __builtin_add_overflow(y0, h, &r.bottom))
        return false;
    } else {
      r.left = num(copy);
      char* corner = splitAt(rest, " to ");
      r.top = num(rest);
      if (!corner) return false;
      char* bottom = splitAt(corner, ",");
      if (!bottom) return false;
      r.right = num(corner);
      r.bottom = num(bottom);
    }
    out = r;
    return true;
  } catch (const Exception&) {
    return false;
  }
}

}  // namespace plat
