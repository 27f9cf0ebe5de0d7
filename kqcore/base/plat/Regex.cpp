/*
 * Compiles a regular expression in one pass into a flat vector of 32-bit words: opcodes, their
 * operands and jumps. The constructors find the pattern's bounds and flags, then compileAll calls
 * compile, which writes a search prefix and lets RegexCompiler append the body by recursive
 * descent. A piece of code need not be entered at its first word, because forks are written after
 * the code they branch to. Jumps patched in later connect the pieces. Errors in the pattern are
 * thrown as exceptions.
 */
#include "kqcore/base/plat/Regex.h"

#include <cstring>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/SmallVector.h"
#include "kqcore/base/plat/Utf8.h"

namespace plat {

namespace {

// Limits group nesting, and with it the parser's recursion: the 17th nested "(" throws.
constexpr int kMaxDepth = 16;

// Set escapes as inclusive code point ranges.
constexpr int32_t kDigitRanges[] = {0x30, 0x39};
constexpr int32_t kWordRanges[] = {0x30, 0x39, 0x61, 0x7A, 0x41, 0x5A, 0x5F, 0x5F};
constexpr int32_t kSpaceRanges[] = {0x09,   0x0D,   0x20,   0x20,   0xA0,   0xA0,   0x1680, 0x1680,
                                    0x180E, 0x180E, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x202F,
                                    0x205F, 0x205F, 0x3000, 0x3000, 0xFEFF, 0xFEFF};
// Each of these tables is the exact complement of its partner above over 0 to 0x10FFFF, so a
// change to one needs the matching change in the other: digits end at 0x39, and this table resumes
// at 0x3A.
constexpr int32_t kNotDigitRanges[] = {0x00, 0x2F, 0x3A, 0x10FFFF};
constexpr int32_t kNotWordRanges[] = {0x00, 0x2F, 0x3A, 0x40, 0x5B,
                                      0x5E, 0x60, 0x60, 0x7B, 0x10FFFF};
constexpr int32_t kNotSpaceRanges[] = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x9F,
                                       0xA1,   0x167F, 0x1681, 0x180D, 0x180F, 0x1FFF,
                                       0x200B, 0x2027, 0x202A, 0x202E, 0x2030, 0x205E,
                                       0x2060, 0x2FFF, 0x3001, 0xFEFE, 0xFF00, 0x10FFFF};

struct RangeSet {
  const int32_t* words;
  int count;  // words, two per range
};

template <size_t N>
constexpr RangeSet rangeSet(const int32_t (&a)[N]) {
  return {a, static_cast<int>(N)};
}

// The ranges of a set escape letter; the upper-case letters give the
// complementary ranges, for use inside a class.
RangeSet setRanges(char letter) {
  switch (letter) {
    case 'd':
      return rangeSet(kDigitRanges);
    case 'w':
      return rangeSet(kWordRanges);
    case 's':
      return rangeSet(kSpaceRanges);
    case 'D':
      return rangeSet(kNotDigitRanges);
    case 'W':
      return rangeSet(kNotWordRanges);
    // Reached by 'S' and by whatever else is passed, so callers test the letter with isSetLetter
    // first.
    default:
      return rangeSet(kNotSpaceRanges);
  }
}

bool isSetLetter(char c) {
  return c == 'd' || c == 'D' || c == 's' || c == 'S' || c == 'w' || c == 'W';
}

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int regexHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isLineTerminator(int cp) {
  return cp == 0x0A || cp == 0x0D || cp == 0x2028 || cp == 0x2029;
}

// Decodes the character at *p (before end); invalid UTF-8 throws.
int decodeChar(const char*& p, const char* end) {
  auto b = static_cast<unsigned char>(*p++);
  if (b < 0x80) return b;
  // Counts the lead byte again, hence p - 1, and is capped at 4, the longest UTF-8 sequence.
  int avail = end - (p - 1) < 4 ? static_cast<int>(end - (p - 1)) : 4;
  int cp = utf8DecodeNext(b, &p, avail);
  if (cp < 0) throw BadUtf8("Bad UTF-8 string");
  return cp;
}

// Reads `digits` hex digits at p; -1 (p unchanged) when they are not there.
int readHex(const char*& p, const char* end, int digits) {
  if (end - p < digits) return -1;
  int v = 0;
  for (int i = 0; i < digits; i++) {
    int h = regexHexValue(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  p += digits;
  return v;
}

// The escapes shared by patterns, classes and replacements, for the letters
// c, f, n, r, t, u, v, x. *p is on the letter. Returns -1 for other letters.
int readLetterEscape(const char*& p, const char* end) {
  char c = *p;
  switch (c) {
    case 'f':
      p++;
      return 12;
    case 'n':
      p++;
      return 10;
    case 'r':
      p++;
      return 13;
    case 't':
      p++;
      return 9;
    case 'v':
      p++;
      return 11;
    case 'c':
      p++;
      // Keeps the low five bits: "J" is 74 and "j" is 106, and both give 10, a line feed.
      if (p < end && isAsciiLetter(*p)) return *p++ % 32;
      throw Exception("expected control letter after '\\c'");
    case 'x': {
      p++;
      int v = readHex(p, end, 2);
      if (v < 0) throw Exception("expected hex escape after '\\x'");
      return v;
    }
    case 'u': {
      p++;
      int v = readHex(p, end, 4);
      if (v < 0) throw Exception("expected Unicode escape after '\\u'");
      if (v >= 0xDC00 && v <= 0xDFFF) throw Exception("unexpected low surrogate");
      if (v >= 0xD800 && v <= 0xDBFF) {
        const char* q = p;
        int low = -1;
        if (end - q >= 2 && q[0] == '\\' && q[1] == 'u') {
          q += 2;
          low = readHex(q, end, 4);
        }
        if (low < 0xDC00 || low > 0xDFFF)
          throw Exception("expected low surrogate after high surrogate");
        p = q;
        v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
      }
      return v;
    }
    default:
      return -1;
  }
}

// Finds the "/" that closes a delimited pattern starting at p: a backslash
// skips the next character and a class hides "/".
const char* findClosingSlash(const char* p) {
  bool inClass = false;
  for (;;) {
    char c = *p;
    if (!c) throw Exception(inClass ? "expected terminating ']'" : "expected terminating '/'");
    if (c == '\\') {
      if (!p[1]) throw Exception(inClass ? "expected terminating ']'" : "expected terminating '/'");
      // Skipping one byte is enough even before a multi-byte character: its remaining bytes are
      // 0x80 or above and cannot look like "/", "[" or "]".
      p += 2;
      continue;
    }
    if (inClass) {
      if (c == ']') inClass = false;
    } else if (c == '[') {
      inClass = true;
    } else if (c == '/') {
      return p;
    }
    p++;
  }
}

// Flag letters after the closing "/"; *cursor is left on the first other
// character.
int readFlags(const char** cursor) {
  int flags = 0;
  const char* p = *cursor;
  for (;; p++) {
    char c = *p;
    if (!isAsciiLetter(c) && !isDigit(c) && c != '_') break;
    int bit = c == 's'   ? Regex::kDotAll
              : c == 'm' ? Regex::kMultiline
              : c == 'i' ? Regex::kIgnoreCase
                         : 0;
    if (c == 'g' || c == 'y') throw Exception(0, "unsupported flag '%c'", c);
    // A zero bit means an unknown letter; a bit already set means a repeated flag, as in "/a/ii".
    if (!bit || (flags & bit)) throw Exception(0, "invalid flag '%c'", c);
    flags |= bit;
  }
  *cursor = p;
  return flags;
}

// One-pass parser that appends straight to the program. Every construct
// returns its entry position.
class RegexCompiler {
 public:
  RegexCompiler(std::vector<int32_t>& program, int32_t& groupCount, int32_t& depth, int flags,
                bool delimited, const char* begin, const char* end)
      : prog_(program),
        groupCount_(groupCount),
        depth_(depth),
        flags_(flags),
        delimited_(delimited),
        p_(begin),
        end_(end) {}

  const char* cursor() const { return p_; }

  // Each alternative but the last is followed by a jump to the common end, a fork back to that
  // alternative and a jump to the next one. For the whole pattern "a|b", 6 holds the character a,
  // 8 jumps to 14, 9 forks to 6, 11 jumps to 12, 12 holds b, and the entry returned is 9. With a
  // third alternative, the jump at 11 leads to the second fork instead.
  int parseAlternation() {
    int prevEntry = parseSequence();
    if (!at('|')) return prevEntry;
    SmallVector<int, 16> endJumps;
    int entry = -1;
    int pendingJump = -1;  // leads to the next alternative (or its fork)
    while (at('|')) {
      p_++;
      endJumps.push_back(emitJump());
      int fork = emit2(Regex::kOpFork, prevEntry);
      if (pendingJump >= 0)
        patchJump(pendingJump, fork);
      else
        entry = fork;
      pendingJump = emitJump();
      prevEntry = parseSequence();
    }
    patchJump(pendingJump, prevEntry);
    int end = pc();
    for (int j : endJumps) patchJump(j, end);
    return entry;
  }

 private:
  int pc() const { return static_cast<int>(prog_.size()); }
  bool at(char c) const { return p_ < end_ && *p_ == c; }
  bool atSequenceEnd() const { return p_ >= end_ || *p_ == '|' || *p_ == ')'; }

  int emit1(int32_t w) {
    int at = pc();
    prog_.push_back(w);
    return at;
  }
  int emit2(int32_t w, int32_t a) {
    int at = emit1(w);
    prog_.push_back(a);
    return at;
  }
  int emit3(int32_t w, int32_t a, int32_t b) {
    int at = emit2(w, a);
    prog_.push_back(b);
    return at;
  }
  int emitJump() { return emit1(0); }
  // A jump is one word holding its target negated, so target 9 is stored as -9. Positions are kept
  // as indices because push_back may move the vector's storage.
  void patchJump(int at, int target) { prog_[static_cast<size_t>(at)] = -target; }

  int emitLiteral(int cp) {
    return emit2((flags_ & Regex::kIgnoreCase) ? Regex::kOpCharNoCase : Regex::kOpChar, cp);
  }

  // A term's entry may lie past its first word, so a jump patched to that entry goes between each
  // two terms; the last term falls through to what the caller emits next. An empty sequence
  // returns pc(), where whatever follows will be written.
  int parseSequence() {
    int entry = -1;
    int pendingJump = -1;
    while (!atSequenceEnd()) {
      int e = parseTerm();
      if (pendingJump >= 0)
        patchJump(pendingJump, e);
      else
        entry = e;
      if (atSequenceEnd()) break;
      pendingJump = emitJump();
    }
    return entry >= 0 ? entry : pc();
  }

  // The anchors return before the quantifier test, so in "^*" the "*" starts a new term and throws
  // in parseAtom.
  int parseTerm() {
    if (at('^')) {
      p_++;
      return emit1(Regex::kOpLineStart);
    }
    if (at('$')) {
      p_++;
      return emit1(Regex::kOpLineEnd);
    }
    int atom = parseAtom();
    if (at('{')) throw Exception("unsupported UNSAFE counted quantifier");
    if (!at('*') && !at('+') && !at('?')) return atom;
    char q = *p_++;
    bool lazy = at('?');
    if (lazy) p_++;
    int32_t forkOp = lazy ? Regex::kOpForkLazy : Regex::kOpFork;
    // The fork's operand is the atom's entry; greedy or lazy decides whether that or the word
    // after the fork is tried first. For "*" the fork is the entry, so zero rounds are possible;
    // for "+" the atom is, so it runs once before the fork.
    switch (q) {
      case '*':
        return emit2(forkOp, atom);
      case '+':
        emit2(forkOp, atom);
        return atom;
      default: {
        // With an atom at 6 and 7, the jump at 8 skips the fork at 9 and lands on 11, so the atom
        // runs at most once.
        int skip = emitJump();
        int fork = emit2(forkOp, atom);
        patchJump(skip, pc());
        return fork;
      }
    }
  }

  int parseAtom() {
    PLAT_ASSERT(p_ < end_);
    char c = *p_;
    switch (c) {
      case '.':
        p_++;
        return emit1((flags_ & Regex::kDotAll) ? Regex::kOpAny : Regex::kOpAnyButLineEnd);
      case '[':
        return parseClass();
      case '(':
        return parseGroup();
      case '\\':
        return parseEscape();
      case '^':
      case '$':
      case '*':
      case '+':
      case '?':
      case ')':
      case ']':
      case '{':
      case '}':
      case '|':
        throw Exception(0, "unexpected metacharacter '%c'", c);
      default:
        break;
    }
    int cp = decodeChar(p_, end_);
    // An escape such as \n is still accepted, since it goes through parseEscape.
    if (delimited_ && isLineTerminator(cp)) throw Exception("illegal line break in literal");
    return emitLiteral(cp);
  }

  // Slots 2 * group and 2 * group + 1 take a capture's start and end. How many groups lie inside
  // is known only after parsing them, so the third word starts as 0 and is patched. In "(a(b))"
  // group 1 has slot 2 and count 3: its own end slot 3 and the inner pair 4 and 5. "(?:(a))" gets
  // slot 2 and count 2, just the inner pair.
  int parseGroup() {
    p_++;
    if (depth_ >= kMaxDepth) throw Exception("unsupported depth of nested expressions");
    bool capture = true;
    if (at('?')) {
      p_++;
      if (at(':')) {
        p_++;
        capture = false;
      } else if (at('=') || at('!')) {
        throw Exception(0, "unsupported lookahead assertion '(?%c...'", *p_);
      } else {
        throw Exception("unexpected metacharacter '?'");
      }
    }
    depth_++;
    int group = capture ? ++groupCount_ : groupCount_ + 1;
    int entry =
        capture ? emit3(Regex::kOpSaveClear, 2 * group, 0) : emit3(Regex::kOpClear, 2 * group, 0);
    int jump = emitJump();
    patchJump(jump, parseAlternation());
    if (!at(')')) throw Exception("expected closing ')'");
    p_++;
    int inner = groupCount_ - (capture ? group : group - 1);
    prog_[static_cast<size_t>(entry + 2)] = capture ? 2 * inner + 1 : 2 * inner;
    if (capture) emit2(Regex::kOpSave, 2 * group + 1);
    depth_--;
    return entry;
  }

  int emitSet(char letter) {
    bool upper = letter >= 'A' && letter <= 'Z';
    // Setting bit 0x20 makes the letter lower case, so \D takes the digit ranges under the negated
    // opcode: kOpNotClass, 1, 0x30, 0x39.
    RangeSet set = setRanges(static_cast<char>(letter | 0x20));
    int entry = emit2(upper ? Regex::kOpNotClass : Regex::kOpClass, set.count / 2);
    prog_.insert(prog_.end(), set.words, set.words + set.count);
    return entry;
  }

  // Outside classes; *p_ is the backslash.
  int parseEscape() {
    p_++;
    if (p_ >= end_) throw Exception("unterminated escape sequence");
    char c = *p_;
    if (c == 'b' || c == 'B') {
      p_++;
      return emit1(c == 'b' ? Regex::kOpWordBoundary : Regex::kOpNotWordBoundary);
    }
    if (isSetLetter(c)) {
      p_++;
      return emitSet(c);
    }
    return emitLiteral(readCharEscape(false));
  }

  // The character of an escape; *p_ is just after the backslash, not at the
  // end.
  int readCharEscape(bool inClass) {
    char c = *p_;
    if (c == '0') {
      p_++;
      if (p_ < end_ && isDigit(*p_)) throw Exception("illegal decimal escape sequence");
      return 0;
    }
    if (isDigit(c)) {
      if (inClass) throw Exception(0, "invalid class escape sequence '\\%c'", c);
      throw Exception("unsupported UNSAFE backreference");
    }
    if (inClass && c == 'b') {
      p_++;
      return 8;
    }
    if (isAsciiLetter(c)) {
      int v = readLetterEscape(p_, end_);
      if (v >= 0) return v;
      if (inClass) throw Exception(0, "invalid class escape sequence '\\%c'", c);
      throw Exception(0, "invalid escape sequence '\\%c'", c);
    }
    return decodeChar(p_, end_);
  }

  // A class member: a character (>= 0) or a set escape letter (returned as
  // its negated ASCII value).
  int readClassAtom() {
    if (!at('\\')) return decodeChar(p_, end_);
    p_++;
    if (p_ >= end_) throw Exception("unterminated escape sequence");
    char c = *p_;
    if (isSetLetter(c)) {
      p_++;
      // 'd' is 100 and comes back as -100; characters are 0 or more, so the sign tells the two
      // apart.
      return -c;
    }
    return readCharEscape(true);
  }

  void addRange(int lo, int hi, int& added) {
    prog_.push_back(lo);
    prog_.push_back(hi);
    added += 2;
  }

  // A class has one opcode for all its members, so a negated escape among them, as in [\D5], has
  // to add the complementary ranges.
  void addSet(char letter, int& added) {
    RangeSet set = setRanges(letter);
    prog_.insert(prog_.end(), set.words, set.words + set.count);
    added += set.count;
  }

  // Writes the opcode with a count of 0, appends two words per range, then patches the count:
  // [a-c_] becomes kOpClass, 2, a, c, _, _. An empty class keeps the count 0.
  int parseClass() {
    p_++;
    bool negated = at('^');
    if (negated) p_++;
    int entry = emit2(negated ? Regex::kOpNotClass : Regex::kOpClass, 0);
    int added = 0;
    for (;;) {
      if (p_ >= end_) throw Exception("expected closing ']'");
      if (*p_ == ']') {
        p_++;
        break;
      }
      int a = readClassAtom();
      if (a < 0) {
        addSet(static_cast<char>(-a), added);
        continue;
      }
      // "-" makes a range only between two single characters.
      if (at('-') && end_ - p_ >= 2 && p_[1] != ']') {
        p_++;
        int b = readClassAtom();
        if (b < 0) {
          // In [a-\d] the set gives no upper end for a range, so "a", "-" and the digits are added
          // separately.
          addRange(a, a, added);
          addRange('-', '-', added);
          addSet(static_cast<char>(-b), added);
        } else {
          addRange(a, b, added);
        }
        continue;
      }
      addRange(a, a, added);
    }
    PLAT_ASSERT(!(added % 2));
    prog_[static_cast<size_t>(entry + 1)] = added / 2;
    return entry;
  }

  std::vector<int32_t>& prog_;
  int32_t& groupCount_;
  int32_t& depth_;
  int flags_;
  bool delimited_;
  const char* p_;
  // For a delimited pattern this is the closing "/", so the parser does not run into the flags.
  const char* end_;
};

}  // namespace

Regex::Regex(int flags, bool delimited) : flags_(flags), delimited_(delimited) {}

Regex::Regex(const char* pattern, int flags) : Regex(flags, false) {
  if (!pattern) pattern = "";
  compileAll(pattern, pattern + std::strlen(pattern));
}

// *cursor moves past the flags only after compiling, so a throw leaves it on the opening "/".
Regex::Regex(const char** cursor) : Regex(0, true) {
  const char* p = *cursor;
  if (!p || *p != '/') throw Exception("expected '/'-delimited regex");
  const char* begin = p + 1;
  const char* close = findClosingSlash(begin);
  const char* after = close + 1;
  // Read before compiling, because "i" and "s" pick opcodes; "m" does not change the code written
  // here.
  flags_ = readFlags(&after);
  compileAll(begin, close);
  *cursor = after;
}

// Reads s/pattern/replacement/flags. The replacement becomes plain text: letter escapes are
// translated, and a backslash before another character just drops out, so "\1" gives "1" and not a
// group's text. *replacement and *cursor are written after compiling, so a bad pattern changes
// neither; replacement may be null.
Regex::Regex(const char** cursor, String* replacement) : Regex(0, true) {
  const char* p = *cursor;
  if (!p || p[0] != 's' || p[1] != '/') throw Exception("expected 's/../../' substitution");
  const char* begin = p + 2;
  const char* close = findClosingSlash(begin);
  const char* r = close + 1;
  DString text;
  for (;;) {
    const char* run = r;
    while (*r && *r != '/' && *r != '\\') r++;
    text.append(run, static_cast<int>(r - run));
    if (!*r) throw Exception("expected terminating '/'");
    if (*r == '/') break;
    char c = *++r;
    if (!c) throw Exception("expected terminating '/'");
    if (!isAsciiLetter(c)) {
      text.append(r++, 1);
      continue;
    }
    int cp = readLetterEscape(r, r + std::strlen(r));
    if (cp < 0) throw Exception(0, "invalid escape sequence '\\%c'", c);
    text.appendChar(cp);
  }
  const char* after = r + 1;
  flags_ = readFlags(&after);
  compileAll(begin, close);
  if (replacement) *replacement = String(text.c_str());
  *cursor = after;
}

void Regex::compileAll(const char* begin, const char* end) {
  const char* stop = compile(begin, end);
  // A stray ")" is what ends parsing early: "a)b" reports ")b".
  if (stop != end) {
    String rest = strDup(stop, static_cast<int>(end - stop));
    throw Exception(0, "trailing characters: \"%s\"", rest.c_str());
  }
}

// The prefix puts kOpAny at 0, kOpForkLazy with operand 0 at 1, kOpSave for slot 0 at 3 and a jump
// to the body at 5. A search enters at 1 and goes through 0 to step one character forward; kOpAny
// lets it cross line ends. An anchored match enters at the body, past both the loop and the save
// of slot 0.
const char* Regex::compile(const char* begin, const char* end) {
  program_.reserve(static_cast<size_t>(end - begin) * 4 + 56);
  // Prefix: try a match here first, else consume one more character.
  program_.push_back(kOpAny);
  program_.push_back(kOpForkLazy);
  program_.push_back(0);
  program_.push_back(kOpSave);
  program_.push_back(0);
  program_.push_back(0);  // jump to the body, patched below
  searchStart_ = 1;
  RegexCompiler compiler(program_, groupCount_, depth_, flags_, delimited_, begin, end);
  int body = compiler.parseAlternation();
  // The body's code begins at 6 but may be entered later: "a|b" stores -9.
  program_[5] = -body;
  anchoredStart_ = body;
  program_.push_back(kOpSave);
  program_.push_back(1);
  return compiler.cursor();
}

// The caller owns the result and releases it with regexFree; a bad pattern throws from the
// constructor and leaves nothing to free.
Regex* regexNew(const char* pattern, int flags) {
  return new Regex(pattern, flags);
}

Regex* regexNewDelimited(const char** cursor) {
  return new Regex(cursor);
}

Regex* regexNewSubstitution(const char** cursor, String* replacement) {
  return new Regex(cursor, replacement);
}

// Null is accepted, as delete ignores it.
void regexFree(Regex* re) {
  delete re;
}

int regexGroupCount(const Regex* re) {
  return re->groupCount();
}

int regexFlags(const Regex* re) {
  return re->flags();
}

}  // namespace plat
