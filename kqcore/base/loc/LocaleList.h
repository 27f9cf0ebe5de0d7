// Locale names and lists. A name is a language, optionally "_" or "-" and a
// territory, optionally "." and a codeset, optionally "@" and a modifier.
// Lists are ordered, each name once (plat::addUniqueString).
#pragma once

#include <vector>

#include "kqcore/base/plat/String.h"

namespace loc {

// The language (up to the first of "_-.@") and, when that separator is "_"
// or "-", the territory (up to "." or "@"; null when there is none).
void splitLocaleName(const char* name, plat::String& language, plat::String& territory);

// language + separator + territory; without a territory the default one
// (defaultTerritory when language is defaultLanguage, else the table's).
// Null for a null or empty language.
plat::String makeLocaleName(const char* language, const char* territory,
                            const char* defaultLanguage, const char* defaultTerritory,
                            char separator);
// The usual territory of a language ("de" -> "DE", "pt" -> "BR"), or null.
const char* defaultTerritory(const char* language);
// Adds each ":"-separated item as language_territory, codeset and modifier
// dropped: "de" -> de_DE, "de_AT.UTF-8@euro" -> de_AT, "xx" -> xx.
void expandLocaleList(const char* text, std::vector<plat::String>& list,
                      const char* defaultLanguage, const char* defaultTerritory);
// Each name and then its bare language; "en_US" and "en" at the end.
void addLocaleFallbacks(const std::vector<plat::String>& in, std::vector<plat::String>& out);
// A list from outside, rebuilt from its well-formed items (language of 1 to
// 16 letters, territory of 1 to 16 letters, codeset of 1 to 16 letters,
// digits, "-" or "_"), at most maxCount of them; null when none.
plat::String sanitizeLocaleList(const char* text, int maxCount, bool dropCodeset);

// The names joined with ":".
plat::String joinLocales(const std::vector<plat::String>& list);

}  // namespace loc
