/*
 * Compares, searches, changes case and formats numbers by the rules of the calling thread's
 * locale. A LocaleSetter is held during the work, because the C library calls read the locale in
 * force and take none as an argument. Comparing and searching pass the UTF-8 texts through
 * SystemTexts, while case conversion decodes them character by character. strEqual, startsWith and
 * contains compare bytes and need no locale.
 */
#include "kqcore/base/loc/LocaleText.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/NumParse.h"
#include "kqcore/base/plat/Utf8.h"

namespace loc {

namespace {

// The texts as the system functions of the locale want them.
struct SystemTexts {
  // The pointers refer either to the converted copies or to the caller's texts, so those texts
  // must outlive the struct. ASCII locales get Latin-1 as well.
  SystemTexts(const LocaleState& state, const char* a, const char* b)
      : convert(state.codeset != CODESET_UTF8) {
    if (convert) {
      ca = plat::utf8ToLatin1(a);
      cb = plat::utf8ToLatin1(b);
    }
    pa = convert ? ca.c_str() : a;
    pb = convert ? cb.c_str() : b;
  }
  bool convert;
  plat::String ca, cb;
  const char* pa;
  const char* pb;
};

// strcasecmp and strcasestr as the C library defines them, byte by byte
// through the thread locale's tolower (sanitizer replacements of the library
// functions fold ASCII only).
int caseCompare(const char* a, const char* b) {
  for (;; a++, b++) {
    int ca = tolower(static_cast<unsigned char>(*a));
    int cb = tolower(static_cast<unsigned char>(*b));
    if (ca != cb || !ca) return ca - cb;
  }
}

const char* caseFind(const char* text, const char* part) {
  size_t n = strlen(part);
  for (const char* p = text;; p++) {
    size_t i = 0;
    // The text's terminator never equals a byte of part, so the scan cannot run past the end. An
    // empty part matches at the very start.
    while (i < n && tolower(static_cast<unsigned char>(p[i])) ==
                        tolower(static_cast<unsigned char>(part[i])))
      i++;
    if (i == n) return p;
    if (!*p) return nullptr;
  }
}

int clamp(int v) {
  return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

plat::String convertCase(const char* text, int (*change)(int)) {
  if (!text) return plat::String();
  LocaleSetter locale;
  Codeset cs = locale.state().codeset;
  int largest = cs == CODESET_UTF8 ? 0x10FFFF : (cs == CODESET_LATIN1 ? 255 : 127);
  plat::DString out;
  out.reserve(int(strlen(text)) + 10);
  const char* p = text;
  while (*p) {
    unsigned char lead = static_cast<unsigned char>(*p++);
    int cp = lead;
    if (lead >= 0x80) {
      cp = plat::utf8DecodeNext(lead, &p, 4);
      // Malformed input becomes U+FFFD, which survives under UTF-8 and turns into "?" under the
      // smaller limits.
      if (cp < 0) cp = 0xFFFD;
    }
    if (cp > largest) {
      cp = '?';
    } else if (cp <= 255) {
      // toupper and tolower accept only unsigned char values, so larger characters are passed
      // through unchanged.
      cp = change(cp);
      if (cp > largest) cp = '?';
    }
    out.appendChar(cp);
  }
  return plat::String(out.c_str());
}

}  // namespace

// strcoll uses the locale in force, while state only decides the conversion, so the caller must
// hold the LocaleSetter that the state came from.
int collate(const LocaleState& state, const char* a, const char* b) {
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  SystemTexts t(state, a, b);
  return clamp(strcoll(t.pa, t.pb));
}

int naturalCompare(const char* a, const char* b) {
  LocaleSetter locale;
  const LocaleState& state = locale.state();
  if (!a || !b) return collate(state, a, b);
  const char* segA = a;
  const char* segB = b;
  for (;;) {
    const char* da = strpbrk(segA, "0123456789");
    const char* db = strpbrk(segB, "0123456789");
    if (!da || !db) break;
    std::string headA(segA, da - segA);
    std::string headB(segB, db - segB);
    // Numbers count only while the text before them collates equal: file2 and file10 share the
    // head "file", then 2 < 10 gives -1.
    if (collate(state, headA.c_str(), headB.c_str()) != 0) break;
    unsigned na, nb;
    const char* endA = da;
    const char* endB = db;
    // A number that does not fit breaks off before segA and segB move on, so the rests are
    // collated with their digits.
    if (!plat::strToUInt(na, &endA) || !plat::strToUInt(nb, &endB)) break;
    if (na != nb) return na > nb ? 1 : -1;
    segA = endA;
    segB = endB;
  }
  return collate(state, segA, segB);
}

bool strEqual(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}

bool equalsNoCase(const char* a, const char* b) {
  if (!a || !b) return !a && !b;
  LocaleSetter locale;
  SystemTexts t(locale.state(), a, b);
  return caseCompare(t.pa, t.pb) == 0;
}

bool startsWith(const char* text, const char* prefix) {
  if (!prefix) return true;
  if (!text) return !*prefix;
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool startsWithNoCase(const char* text, const char* prefix) {
  if (!prefix) return true;
  if (!text) return !*prefix;
  LocaleSetter locale;
  SystemTexts t(locale.state(), text, prefix);
  // caseFind returns the first match, so a text that begins with the prefix yields its own start.
  return caseFind(t.pa, t.pb) == t.pa;
}

bool contains(const char* text, const char* part) {
  if (!part) return true;
  if (!text) return !*part;
  return strstr(text, part) != nullptr;
}

bool containsNoCase(const char* text, const char* part) {
  if (!part) return true;
  if (!text) return !*part;
  LocaleSetter locale;
  SystemTexts t(locale.state(), text, part);
  return caseFind(t.pa, t.pb) != nullptr;
}

plat::String toUpper(const char* text) {
  return convertCase(text, [](int c) { return toupper(c); });
}

plat::String toLower(const char* text) {
  return convertCase(text, [](int c) { return tolower(c); });
}

plat::String formatInt(int value) {
  // The setter is not used by name, yet it must be alive while the ' flag looks up the grouping.
  LocaleSetter locale;
  return plat::String::format("%'d", value);
}

plat::String formatFloat(int decimals, double value) {
  LocaleSetter locale;
  if (decimals < 0) return plat::String::format("%'f", value);
  return plat::String::format("%'.*f", decimals, value);
}

plat::String wrapText(const char* text, int width, int indent) {
  LocaleSetter locale;
  plat::DString d;
  d.append(text);
  d.wordWrap(width, indent);
  return plat::String(d.c_str());
}

}  // namespace loc
