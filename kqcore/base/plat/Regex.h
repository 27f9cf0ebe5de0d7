// Regular expressions in a backtracking-free subset of the ECMAScript syntax.
// A pattern compiles to a program for a Pike machine (RegexMatcher.h), so
// matching time grows linearly with the text. Back-references, look-ahead and
// counted repetition are refused at compile time. Patterns and texts are UTF-8.
//
// Written forms: a plain pattern with a flags number, "/pattern/flags", and
// "s/pattern/replacement/flags". Every refusal throws Exception with a fixed
// text; invalid UTF-8 in a pattern throws BadUtf8 "Bad UTF-8 string".
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/String.h"

namespace plat {

class Regex {
 public:
  // Flag values, added together.
  static constexpr int kDotAll = 1;      // "s": "." also matches line terminators
  static constexpr int kMultiline = 2;   // "m": "^" and "$" also match at line terminators
  static constexpr int kIgnoreCase = 4;  // "i": ASCII letters match regardless of case

  // Instruction words of the program; a word of 0 or less jumps to -word.
  enum Op : int32_t {
    kOpAnyButLineEnd = 1,
    kOpAny = 2,
    kOpChar = 3,
    kOpCharNoCase = 4,
    kOpClass = 5,     // n, then n pairs lo, hi
    kOpNotClass = 6,  // n, then n pairs lo, hi
    kOpLineStart = 11,
    kOpLineEnd = 12,
    kOpWordBoundary = 13,
    kOpNotWordBoundary = 14,
    kOpFork = 21,       // x: x first, the next instruction second
    kOpForkLazy = 22,   // x: the next instruction first, x second
    kOpSave = 23,       // s
    kOpSaveClear = 24,  // s, k: save in s, clear s+1 .. s+k
    kOpClear = 25,      // s, k: clear s .. s+k-1
  };

  // The whole text is the pattern; text after a ")" that closes no group
  // throws "trailing characters: ...".
  Regex(const char* pattern, int flags);
  // *cursor on "/pattern/flags"; left after the flag letters.
  explicit Regex(const char** cursor);
  // *cursor on "s/pattern/replacement/flags"; left after the flag letters.
  // `replacement` receives the replacement with its escapes resolved and its
  // "$" references as written.
  Regex(const char** cursor, String* replacement);

  const std::vector<int32_t>& program() const noexcept { return program_; }
  int programLength() const noexcept { return static_cast<int>(program_.size()); }
  // Running from here matches only at the starting position.
  int anchoredStart() const noexcept { return anchoredStart_; }
  // Running from here tries every starting position, the earliest first.
  int searchStart() const noexcept { return searchStart_; }
  int groupCount() const noexcept { return groupCount_; }
  int flags() const noexcept { return flags_; }
  bool delimited() const noexcept { return delimited_; }

 private:
  Regex(int flags, bool delimited);
  // Compiles [begin, end); returns where the parser stopped.
  const char* compile(const char* begin, const char* end);
  // Throws unless the parser consumed all of [begin, end).
  void compileAll(const char* begin, const char* end);

  std::vector<int32_t> program_;
  int32_t anchoredStart_ = -1;
  int32_t searchStart_ = -1;
  int32_t groupCount_ = 0;
  int32_t flags_;
  int32_t depth_ = 0;
  bool delimited_;
};

// Heap forms of the three constructors, owned by the caller (regexFree).
Regex* regexNew(const char* pattern, int flags);
Regex* regexNewDelimited(const char** cursor);
Regex* regexNewSubstitution(const char** cursor, String* replacement);
// Null allowed.
void regexFree(Regex* re);
int regexGroupCount(const Regex* re);
int regexFlags(const Regex* re);

// ---- Matching (RegexMatcher.cpp) ----
// `end` may be null: the text runs to its NUL. A null text is the empty text.

// True when the pattern matches the whole of [text, end).
bool regexMatchesWhole(const Regex& re, const char* text, const char* end = nullptr);
// True when the pattern matches anywhere in [text, end).
bool regexContains(const Regex& re, const char* text, const char* end = nullptr);
// First match: returns its start or null. *end is the end of the text on entry
// (null: up to the NUL) and the end of the match, or null, on return; `end`
// itself may be null. groupStarts[k-1] / groupEnds[k-1] receive group k for
// k = 1 .. min(maxGroups, groupCount), both null for a group that did not take
// part; the first maxGroups entries are cleared first.
const char* regexSearch(const Regex& re, const char* text, const char** end,
                        const char** groupStarts, const char** groupEnds, int maxGroups);
// Text of group 1 of the first match; null when there is no match, no group,
// or group 1 did not take part.
String regexExtractGroup(const Regex& re, const char* text);
// Appends `text` with up to `maxCount` matches replaced by the expansion of
// `replacement` (null: nothing): "$$", "$&", "$`", "$'" and "$n" for a group.
// Without keepUnmatched only the expansions are appended.
void regexReplace(const Regex& re, const char* text, const char* replacement, DString& out,
                  bool keepUnmatched, int maxCount);
void regexReplaceFirst(const Regex& re, const char* text, const char* replacement, DString& out,
                       bool keepUnmatched);
void regexReplaceAll(const Regex& re, const char* text, const char* replacement, DString& out,
                     bool keepUnmatched);
// Splits as ECMAScript split does: pieces between matches, each followed by
// the texts of the groups (a null String for a group that did not take part).
void regexSplit(const Regex& re, const char* text, std::vector<String>& out);
// A pattern that matches exactly `text`; with `delimited` also fit for the
// "/pattern/" forms.
String regexEscape(const char* text, bool delimited);

}  // namespace plat
