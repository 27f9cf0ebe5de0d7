// Text functions that follow the calling thread's locale (its innermost
// LocaleSetter, else the process locale): natural order, case-insensitive
// comparison, case conversion, grouped numbers and word wrapping. Texts are
// UTF-8; under a locale whose codeset is not UTF-8 they are converted to
// ISO-8859-1 before the system functions see them.
#pragma once

#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/plat/String.h"

namespace loc {

// Numbers inside the texts compare by value: file9 < file10, v007 == v7.
int naturalCompare(const char* a, const char* b);
// strcoll under the thread's locale, clamped to -1, 0, 1; null first.
int collate(const LocaleState& state, const char* a, const char* b);

bool strEqual(const char* a, const char* b);
bool equalsNoCase(const char* a, const char* b);
// A null prefix or part matches; a null text matches only an empty one.
bool startsWith(const char* text, const char* prefix);
bool startsWithNoCase(const char* text, const char* prefix);
bool contains(const char* text, const char* part);
bool containsNoCase(const char* text, const char* part);

// Characters the locale cannot hold become "?"; null gives null.
plat::String toUpper(const char* text);
plat::String toLower(const char* text);

// "%'d": the locale's thousands grouping.
plat::String formatInt(int value);
// "%'f", or "%'.*f" with decimals >= 0.
plat::String formatFloat(int decimals, double value);
// plat::DString::wordWrap under the locale.
plat::String wrapText(const char* text, int width, int indent);

}  // namespace loc
