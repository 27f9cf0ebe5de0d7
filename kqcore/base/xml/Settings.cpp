/*
 * Keeps the process-wide parser settings, derives a character's byte length from its first byte
 * and guesses the encoding of raw document bytes. The guess passes UTF-8 explicitly to
 * characterLength, so it does not depend on the encoding currently set. It first tests the bytes
 * and then, if asked, lets a declaration near the start override the result.
 */
#include "kqcore/base/xml/Settings.h"

#include <cstring>

namespace xml {

namespace {

ParserSettings settings;

constexpr int kDeclarationWindow = 200;

bool settingsIsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// If the text ends first, its NUL differs from the prefix byte, so the loop does not run past the
// terminator.
bool startsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix; text++, prefix++) {
    char a = *text >= 'A' && *text <= 'Z' ? char(*text - 'A' + 'a') : *text;
    char b = *prefix >= 'A' && *prefix <= 'Z' ? char(*prefix - 'A' + 'a') : *prefix;
    if (a != b) return false;
  }
  return true;
}

}  // namespace

const ParserSettings& parserSettings() noexcept {
  return settings;
}

bool setParserSettings(int encoding, bool detectWideText, bool trimTexts,
                       bool mergeCommentedTexts) noexcept {
  settings.detectWideText = detectWideText;
  settings.trimTexts = trimTexts;
  settings.mergeCommentedTexts = mergeCommentedTexts;
  // The range test relies on the encoding codes being contiguous.
  if (encoding < kEncodingUtf8 || encoding > kEncodingGbk) return true;
  settings.encoding = encoding;
  return false;
}

int characterLength(int encoding, unsigned char c) noexcept {
  if (!c) return 0;
  switch (encoding) {
    case kEncodingUtf8:
      // Bytes that cannot start a UTF-8 character count as 1, so a caller stepping by the length
      // still moves forward.
      return c >= 0xC2 && c <= 0xDF   ? 2
             : c >= 0xE0 && c <= 0xEF ? 3
             : c >= 0xF0 && c <= 0xF4 ? 4
                                      : 1;
    case kEncodingShiftJis:
      return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xEF) ? 2 : 1;
    case kEncodingGb2312:
      return c >= 0xA1 && c <= 0xF7 ? 2 : 1;
    case kEncodingBig5:
    case kEncodingGbk:
      return c >= 0x81 && c <= 0xFE ? 2 : 1;
    default:
      return 1;
  }
}

int characterLength(unsigned char lead) noexcept {
  return characterLength(settings.encoding, lead);
}

int guessEncoding(const void* data, int count, bool useDeclaration) noexcept {
  const auto* b = static_cast<const unsigned char*>(data);
  if (!b || count < 25) return 0;
  // A UTF-8 byte-order mark settles the matter before any declaration is looked at.
  if (b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return kEncodingUtf8;

  bool validUtf8 = true;
  for (int i = 0; i < count && b[i];) {
    int n = characterLength(kEncodingUtf8, b[i]);
    // A character cut by the end of the bytes at hand is not held against
    // the text.
    for (int k = 1; k < n && i + k < count && validUtf8; k++)
      if ((b[i + k] & 0xC0) != 0x80) validUtf8 = false;
    if (!validUtf8) break;
    i += n;
  }
  int guess = validUtf8 ? kEncodingUtf8 : kEncodingSingleByte;
  if (!useDeclaration) return guess;

  // The input need not end in a NUL, but strstr and the pointer steps below do need one, so they
  // work on a terminated copy.
  char window[kDeclarationWindow + 1];
  int n = count < kDeclarationWindow ? count : kDeclarationWindow;
  std::memcpy(window, b, size_t(n));
  window[n] = '\0';
  const char* p = std::strstr(window, "encoding");
  if (!p) return guess;
  p += 8;
  while (settingsIsSpace(*p)) p++;
  if (*p++ != '=') return guess;
  while (settingsIsSpace(*p)) p++;
  if (*p != '"' && *p != '\'') return guess;
  p++;
  while (settingsIsSpace(*p)) p++;

  // Names are matched by prefix, so the closing quote is not needed. Bytes that contradict a
  // declared UTF-8 leave the answer undecided.
  if (startsWithNoCase(p, "utf-8") || startsWithNoCase(p, "utf8"))
    return validUtf8 ? kEncodingUtf8 : 0;
  if (startsWithNoCase(p, "shiftjis") || startsWithNoCase(p, "shift-jis") ||
      startsWithNoCase(p, "sjis"))
    return kEncodingShiftJis;
  if (startsWithNoCase(p, "GB2312")) return kEncodingGb2312;
  if (startsWithNoCase(p, "Big5")) return kEncodingBig5;
  if (startsWithNoCase(p, "GBK")) return kEncodingGbk;
  // Any other declared name, such as ISO-8859-1, gives the one-byte code even when the bytes are
  // valid UTF-8.
  return kEncodingSingleByte;
}

const char* version() noexcept {
  return "v2.43";
}

}  // namespace xml
