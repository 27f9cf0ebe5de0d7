/*
 * Takes locale names apart, fills in missing territories and puts names and lists back together.
 * expandLocaleList cuts a list at ":", splits each item and rebuilds it through makeLocaleName,
 * which falls back on a constant table of usual territories. addLocaleFallbacks then widens such a
 * list with bare languages and English. sanitizeLocaleList works on its own, keeping only the
 * well-formed parts of a text. The functions share no changing state.
 */
#include "kqcore/base/loc/LocaleList.h"

#include <cctype>
#include <cstring>
#include <string>

namespace loc {

namespace {

// Two letters and the terminator that strcmp relies on; a three-letter code does not fit.
struct TerritoryEntry {
  char language[3];
  char territory[3];
};

// Sorted by language for bisection.
constexpr TerritoryEntry kTerritories[] = {
    {"af", "ZA"}, {"be", "BY"}, {"bg", "BG"}, {"ca", "ES"}, {"cs", "CZ"}, {"da", "DK"},
    {"de", "DE"}, {"dz", "BT"}, {"el", "GR"}, {"en", "US"}, {"es", "ES"}, {"et", "EE"},
    {"fa", "IR"}, {"fi", "FI"}, {"fo", "FO"}, {"fr", "FR"}, {"ga", "IE"}, {"gu", "IN"},
    {"he", "IL"}, {"hi", "IN"}, {"hr", "HR"}, {"hu", "HU"}, {"hy", "AM"}, {"is", "IS"},
    {"it", "IT"}, {"iu", "CA"}, {"ja", "JP"}, {"ka", "GE"}, {"ko", "KR"}, {"lt", "LT"},
    {"lv", "LV"}, {"mk", "MK"}, {"mr", "IN"}, {"mt", "MT"}, {"nb", "NO"}, {"ne", "NP"},
    {"nl", "NL"}, {"nn", "NO"}, {"pl", "PL"}, {"pt", "BR"}, {"ro", "RO"}, {"ru", "RU"},
    {"sk", "SK"}, {"sl", "SI"}, {"sr", "RS"}, {"sv", "SE"}, {"th", "TH"}, {"to", "TO"},
    {"tr", "TR"}, {"uk", "UA"}, {"ur", "PK"}, {"uz", "UZ"}, {"vi", "VN"}, {"zh", "CN"},
};

// True for an empty string, so callers check for emptiness themselves. The characters go through
// unsigned char because std::isalpha and std::isalnum are undefined for negative values.
bool allOf(const std::string& s, bool (*ok)(unsigned char)) {
  for (unsigned char c : s)
    if (!ok(c)) return false;
  return true;
}
bool isLetter(unsigned char c) {
  return std::isalpha(c) != 0;
}
bool isCodesetChar(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_';
}

}  // namespace

void splitLocaleName(const char* name, plat::String& language, plat::String& territory) {
  language = plat::String();
  territory = plat::String();
  if (!name) return;
  // For "pt-BR.UTF-8" n is 2 and the territory runs up to the dot, giving "BR". For "C.UTF-8" the
  // separator is a dot, so the territory stays null, which makeLocaleName reads as a request for
  // the default.
  size_t n = strcspn(name, "_-.@");
  language = plat::strDup(name, int(n));
  if (name[n] == '_' || name[n] == '-') {
    const char* t = name + n + 1;
    territory = plat::strDup(t, int(strcspn(t, ".@")));
  }
}

const char* defaultTerritory(const char* language) {
  if (!language) return nullptr;
  int lo = 0;
  int hi = int(sizeof(kTerritories) / sizeof(kTerritories[0])) - 1;
  // "pt" is reached by probing ja, ro, mt, nl, pl and pt. The comparison is case-sensitive, so
  // "PT" finds nothing.
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    int c = strcmp(language, kTerritories[mid].language);
    if (c == 0) return kTerritories[mid].territory;
    if (c < 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return nullptr;
}

plat::String makeLocaleName(const char* language, const char* territory,
                            const char* defaultLanguage, const char* defaultTerritoryName,
                            char separator) {
  if (!language || !*language) return plat::String();
  if (!territory) {
    // The caller's territory wins over the table only for the caller's own language: with defaults
    // "de" and "AT", "de" becomes de_AT while "fr" still becomes fr_FR.
    if (defaultTerritoryName && defaultLanguage && strcmp(language, defaultLanguage) == 0)
      territory = defaultTerritoryName;
    else
      territory = defaultTerritory(language);
  }
  if (!territory || !*territory) return plat::String(language);
  return plat::String::format("%s%c%s", language, separator, territory);
}

void expandLocaleList(const char* text, std::vector<plat::String>& list,
                      const char* defaultLanguage, const char* defaultTerritoryName) {
  if (!text) return;
  // strTok needs a writable buffer, so the items are cut from a copy.
  plat::String copy(text);
  char* cursor = copy.data();
  while (char* item = plat::strTok(&cursor, ':')) {
    plat::String language, territory;
    splitLocaleName(item, language, territory);
    plat::String name =
        makeLocaleName(language, territory, defaultLanguage, defaultTerritoryName, '_');
    // An item without a language, such as "_DE", yields a null name and is skipped.
    if (!name.isNull()) plat::addUniqueString(list, name);
  }
}

// {de_AT, de_DE} becomes de_AT, de, de_DE, en_US, en. The two vectors must be distinct, since out
// grows while in is being walked.
void addLocaleFallbacks(const std::vector<plat::String>& in, std::vector<plat::String>& out) {
  for (const plat::String& name : in) {
    plat::addUniqueString(out, name);
    plat::String language, territory;
    splitLocaleName(name, language, territory);
    if (!territory.isNull()) plat::addUniqueString(out, language);
  }
  plat::addUniqueString(out, "en_US");
  plat::addUniqueString(out, "en");
}

plat::String sanitizeLocaleList(const char* text, int maxCount, bool dropCodeset) {
  if (!text) return plat::String();
  std::string result;
  int accepted = 0;
  std::string all(text);
  size_t pos = 0;
  while (pos <= all.size() && accepted < maxCount) {
    size_t stop = all.find(':', pos);
    if (stop == std::string::npos) stop = all.size();
    std::string item = all.substr(pos, stop - pos);
    // Advanced before any check, so that the continue below moves on to the next item instead of
    // looping on this one.
    pos = stop + 1;
    item = item.substr(0, item.find('@'));
    size_t n = item.find_first_of("_-.");
    std::string language = item.substr(0, n);
    // A bad language drops the whole item, and dropped items do not count towards maxCount. A bad
    // territory or codeset is only left out: "de_A1.UTF-8" becomes "de.UTF-8" when codesets are
    // kept.
    if (language.empty() || language.size() > 16 || !allOf(language, isLetter)) continue;
    std::string territory, codeset;
    if (n != std::string::npos) {
      std::string rest = item.substr(n + 1);
      if (item[n] == '.') {
        codeset = rest;
      } else {
        size_t dot = rest.find('.');
        territory = rest.substr(0, dot);
        if (dot != std::string::npos) codeset = rest.substr(dot + 1);
      }
    }
    std::string rebuilt = language;
    if (!territory.empty() && territory.size() <= 16 && allOf(territory, isLetter))
      rebuilt += "_" + territory;
    if (!dropCodeset && !codeset.empty() && codeset.size() <= 16 && allOf(codeset, isCodesetChar))
      rebuilt += "." + codeset;
    if (!result.empty()) result += ':';
    result += rebuilt;
    accepted++;
  }
  return result.empty() ? plat::String() : plat::String(result.c_str());
}

plat::String joinLocales(const std::vector<plat::String>& list) {
  std::string out;
  for (const plat::String& s : list) {
    if (!out.empty()) out += ':';
    out += s.c_str();
  }
  return plat::String(out.c_str());
}

}  // namespace loc
