// Process-wide settings of the XML facility and the guess of a document's
// character encoding. The settings are plain values without a lock: they are
// set before any parsing or writing starts.
#pragma once

namespace xml {

// Character encodings: each selects the table that gives a character's
// length from its first byte.
enum Encoding {
  kEncodingUtf8 = 1,
  kEncodingSingleByte = 2,  // ISO-8859-1 and the other one-byte codes
  kEncodingShiftJis = 3,
  kEncodingGb2312 = 4,
  kEncodingBig5 = 5,
  kEncodingGbk = 6,
};

struct ParserSettings {
  int encoding = kEncodingUtf8;
  // File reading: on, only the UTF-8 byte-order mark is skipped; off, also
  // the two UTF-16 marks.
  bool detectWideText = true;
  // Leading and trailing whitespace of texts removed; formatted output needs
  // it.
  bool trimTexts = true;
  // A comment between two texts is dropped and the texts joined.
  bool mergeCommentedTexts = true;
};

const ParserSettings& parserSettings() noexcept;

// False on success; true when `encoding` is outside 1 to 6 (the flags are
// stored in any case, the encoding only when valid).
bool setParserSettings(int encoding, bool detectWideText, bool trimTexts,
                       bool mergeCommentedTexts) noexcept;

// The byte length of the character that starts with `lead` under the current
// encoding: 0 for the NUL byte, else 1 to 4.
int characterLength(unsigned char lead) noexcept;
// The same under a given encoding.
int characterLength(int encoding, unsigned char lead) noexcept;

// An encoding code 1 to 6 for `count` bytes of a document, or 0 when
// undecided (fewer than 25 bytes, or a declared UTF-8 that is not valid).
// With `useDeclaration` the encoding declaration within the first 200 bytes
// decides when there is one.
int guessEncoding(const void* bytes, int count, bool useDeclaration) noexcept;

// "v2.43".
const char* version() noexcept;

}  // namespace xml
