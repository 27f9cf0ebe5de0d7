/*
 * Small stateless helpers for text that may be null: comparisons, conversions with a default,
 * copying and measuring. Case folding covers ASCII only and ignores the locale.
 */
#include "kqcore/base/xml/TextUtil.h"

#include <cstdlib>

namespace xml {

char lowerAscii(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool nameEquals(const char* a, const char* b) noexcept {
  if (!a || !b) return false;
  for (; *a && *b; a++, b++)
    if (lowerAscii(*a) != lowerAscii(*b)) return false;
  // At least one text has ended here; they are equal only if both have, so "ab" and "abc" differ.
  return *a == *b;
}

void freeText(char* text) noexcept {
  delete[] text;
}

int toInt(const char* text, int def) noexcept {
  // The default covers null and empty text only; "abc" gives 0, because strtol finds no digits.
  return text && *text ? int(std::strtol(text, nullptr, 10)) : def;
}

long toLong(const char* text, long def) noexcept {
  return text && *text ? std::strtol(text, nullptr, 10) : def;
}

double toReal(const char* text, double def) noexcept {
  return text && *text ? std::strtod(text, nullptr) : def;
}

const char* textOr(const char* text, const char* def) noexcept {
  return text ? text : def;
}

char firstCharOr(const char* text, char def) noexcept {
  return text && *text ? *text : def;
}

plat::String copyText(const char* text, int len) {
  return text ? plat::strDup(text, len) : plat::String();
}

// Excludes the NUL: "a<b" gives 1 + 4 + 1 = 6.
int escapedLength(const char* text) noexcept {
  int len = 0;
  for (const char* p = text; p && *p; p++) {
    switch (*p) {
      case '&':
        len += 5;
        break;
      case '<':
      case '>':
        len += 4;
        break;
      case '"':
      case '\'':
        len += 6;
        break;
      default:
        len++;
    }
  }
  return len;
}

int nameMatches(const char* name, const char* text) noexcept {
  if (!name || !text) return 1;
  // A NUL in `text` never matches a name byte, so the loop stops there.
  for (; *name; name++, text++)
    if (lowerAscii(*name) != lowerAscii(*text)) return 1;
  // The name must end here too: "pre" matches "PRE>" but not "prefix", where an f follows.
  char c = *text;
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '<' || c == '=' ||
                 c == '>'
             ? 0
             : 1;
}

}  // namespace xml
