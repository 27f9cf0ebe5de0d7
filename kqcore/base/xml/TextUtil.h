// Small text helpers of the XML facility: number conversions with defaults,
// copies, the escaped length and the name comparisons.
#pragma once

#include "kqcore/base/plat/String.h"

namespace xml {

// Frees a text made by Element::toText (null is allowed).
void freeText(char* text) noexcept;

// strtol in base 10 / strtod; the default for a null or empty text.
int toInt(const char* text, int def) noexcept;
long toLong(const char* text, long def) noexcept;
double toReal(const char* text, double def) noexcept;
// The text, or the default when it is null.
const char* textOr(const char* text, const char* def) noexcept;
// The first character, or the default for a null or empty text.
char firstCharOr(const char* text, char def) noexcept;
// A copy of `len` bytes (negative: up to the NUL); null stays null.
plat::String copyText(const char* text, int len = -1);
// The length after & < > " ' have become entities (other bytes as they are).
int escapedLength(const char* text) noexcept;
// ASCII letters in lower case; other bytes as they are.
char lowerAscii(char c) noexcept;
// True when both texts are set and equal, ignoring ASCII case.
bool nameEquals(const char* a, const char* b) noexcept;
// 0 when `text` begins with `name` (ignoring ASCII case) followed by
// whitespace, "/", "<", "=" or ">"; 1 otherwise and for a null name.
int nameMatches(const char* name, const char* text) noexcept;

}  // namespace xml
