#include "kqcore/base/xml/TextUtil.h"

#include <cstdlib>

namespace xml {

void freeText(char* text) noexcept {
  delete[] text;
}

int toInt(const char* text, int def) noexcept {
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
  for (; *name; name++, text++) {
    char a = *name >= 'A' && *name <= 'Z' ? char(*name - 'A' + 'a') : *name;
    char b = *text >= 'A' && *text <= 'Z' ? char(*text - 'A' + 'a') : *text;
    if (a != b) return 1;
  }
  char c = *text;
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '<' || c == '=' ||
                 c == '>'
             ? 0
             : 1;
}

}  // namespace xml
