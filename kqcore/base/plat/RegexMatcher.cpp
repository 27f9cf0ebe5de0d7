/*
 * Runs compiled Regex programs over UTF-8 text and builds searching, replacing, splitting and
 * escaping on top. A run begins with start, which expands the entry instruction into a list of
 * waiting threads; step then reads one character, tests the waiting instructions in order and
 * expands the survivors into the next list. A thread carries its own copy of the slots, and its
 * place in the list is its priority. findNext repeats such runs from a moving search position, and
 * replace and split read the recorded slots between its calls.
 */
#include "kqcore/base/plat/RegexMatcher.h"

#include <algorithm>
#include <cstring>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/NumParse.h"
#include "kqcore/base/plat/Regex.h"
#include "kqcore/base/plat/Utf8.h"

namespace plat {

namespace {

bool matcherIsLineTerminator(int32_t cp) {
  return cp == 0x0A || cp == 0x0D || cp == 0x2028 || cp == 0x2029;
}

bool isWordChar(int32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
         cp == '_';
}

int32_t matcherLowerAscii(int32_t cp) {
  return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
}

// Reads the character at p (before end) and moves p past what the decoder
// consumed; at least one byte.
int32_t matcherReadChar(const char*& p, const char* end) {
  auto b = static_cast<unsigned char>(*p++);
  if (b < 0x80) return b;
  int avail = end - (p - 1) < 4 ? static_cast<int>(end - (p - 1)) : 4;
  int cp = utf8DecodeNext(b, &p, avail);
  return cp < 0 ? RegexMatcher::kInvalidChar : cp;
}

// The character at p without moving; -1 at the end.
int32_t peekChar(const char* p, const char* end) {
  if (p >= end) return -1;
  return matcherReadChar(p, end);
}

const char* textEndOf(const char* text, const char* end) {
  return end ? end : text + std::strlen(text);
}

}  // namespace

RegexMatcher::RegexMatcher(const int32_t* program, int startPc, int programLength, int slotCount,
                           int flags, const char* text, const char* end)
    : program_(program),
      startPc_(startPc),
      programLength_(programLength),
      slotCount_(slotCount),
      flags_(flags),
      textStart_(text),
      textEnd_(end),
      searchFrom_(text),
      position_(text) {
  PLAT_ASSERT(text && end && end >= text);
  // One extra entry stands for the position just past the program, where a thread arrives when it
  // has matched.
  visited_.reserve(static_cast<uint64_t>(programLength) + 1);
  for (int i = 0; i <= programLength; i++) visited_.push_back(-1);
  for (int i = 0; i < slotCount; i++) {
    matchSlots_.push_back(-1);
    slots_.push_back(-1);
  }
}

RegexMatcher::RegexMatcher(const Regex& re, int startPc, int slotCount, const char* text,
                           const char* end)
    : RegexMatcher(re.program().data(), startPc, re.programLength(), slotCount, re.flags(), text,
                   end) {
  // An anchored run has to fail on a wrong first character, so skipping is set up only for the
  // search entry.
  if (startPc != re.searchStart()) return;
  // Looks through the slot stores and jumps at the head of the body for a
  // literal that every match must begin with.
  int pc = re.anchoredStart();
  for (int guard = 0; guard < programLength_ && pc < programLength_; guard++) {
    int32_t w = program_[pc];
    if (w <= 0) {
      pc = -w;
    } else if (w == Regex::kOpSave) {
      pc += 2;
    } else if (w == Regex::kOpSaveClear || w == Regex::kOpClear) {
      pc += 3;
    } else {
      // A fork, an assertion or a class at the head gives no single literal to look for, so
      // leadPc_ stays -1.
      if (w != Regex::kOpChar && w != Regex::kOpCharNoCase) return;
      int32_t cp = program_[pc + 1];
      leadPc_ = pc;
      if (cp < 0x80) {
        leadByte_ = cp;
        // Setting bit 0x20 folds 'B' (0x42) to 'b' (0x62), and flipping it below gives the other
        // case. Without the letter check the flip would pair unrelated characters such as '[' and
        // '{'.
        bool letter = (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
        if (w == Regex::kOpCharNoCase && (flags_ & Regex::kIgnoreCase) && letter)
          leadByteOtherCase_ = cp ^ 0x20;
      } else if (cp <= 0x10FFFF) {
        // Only the first encoded byte serves as the filter: for U+00E9, encoded C3 A9, the scan
        // looks for C3 and consume still tests the whole character.
        char buf[4];
        char* out = buf;
        utf8Encode(cp, &out);
        leadByte_ = static_cast<unsigned char>(buf[0]);
      } else {
        leadPc_ = -1;
      }
      return;
    }
  }
}

// Lays a thread out flat as its pc followed by slotCount_ slot values; addThread and step walk the
// lists with that same stride.
void RegexMatcher::pushEntry(List& list, int pc) {
  list.reserve(list.size() + 1 + static_cast<uint64_t>(slotCount_));
  list.push_back(pc);
  for (int i = 0; i < slotCount_; i++) list.push_back(slots_[static_cast<uint64_t>(i)]);
}

// Walks one path through the instructions that consume nothing until it is queued, matches, fails
// an assertion or meets a visited position. The less preferred side of a fork waits on stack_ for
// addThread.
void RegexMatcher::follow(int pc, bool stopAtMatch) {
  const int32_t pos = static_cast<int32_t>(position_ - textStart_);
  for (;;) {
    // The first path to reach a position in this generation has the highest priority, so later
    // arrivals are dropped. This also ends loops that consume nothing and bounds the work per
    // character by the program length.
    if (visited_[static_cast<uint64_t>(pc)] == generation_) return;
    visited_[static_cast<uint64_t>(pc)] = generation_;
    if (pc >= programLength_) {
      for (int i = 0; i < slotCount_; i++)
        matchSlots_[static_cast<uint64_t>(i)] = slots_[static_cast<uint64_t>(i)];
      matched_ = true;
      // Paths still on the stack rank below this match, so a search drops them; threads already
      // queued in next_ rank above it.
      if (stopAtMatch) stack_.clear();
      return;
    }
    const int32_t* ins = program_ + pc;
    int32_t w = ins[0];
    if (w <= 0) {
      pc = -w;
      continue;
    }
    switch (w) {
      case Regex::kOpLineStart:
        if (position_ != textStart_ &&
            !((flags_ & Regex::kMultiline) && matcherIsLineTerminator(previousChar_)))
          return;
        pc++;
        break;
      case Regex::kOpLineEnd:
        if (position_ != textEnd_ && !((flags_ & Regex::kMultiline) &&
                                       matcherIsLineTerminator(peekChar(position_, textEnd_))))
          return;
        pc++;
        break;
      case Regex::kOpWordBoundary:
      case Regex::kOpNotWordBoundary: {
        bool boundary = isWordChar(previousChar_) != isWordChar(peekChar(position_, textEnd_));
        if (boundary != (w == Regex::kOpWordBoundary)) return;
        pc++;
        break;
      }
      case Regex::kOpFork:
        // The snapshot is taken before the preferred side changes slots_, so the other side
        // resumes with the positions as they stood at the fork.
        pushEntry(stack_, pc + 2);
        pc = ins[1];
        break;
      case Regex::kOpForkLazy:
        pushEntry(stack_, ins[1]);
        pc += 2;
        break;
      case Regex::kOpSave:
        if (ins[1] < slotCount_) slots_[static_cast<uint64_t>(ins[1])] = pos;
        pc += 2;
        break;
      case Regex::kOpSaveClear:
      case Regex::kOpClear: {
        int s = ins[1];
        int first = s;
        if (w == Regex::kOpSaveClear) {
          if (s < slotCount_) slots_[static_cast<uint64_t>(s)] = pos;
          first = s + 1;
        }
        // For a kOpSaveClear with s = 2 and k = 2, slot 2 takes the position and slots 3 and 4
        // become -1; with only four slots kept, just slot 3 is cleared.
        int last = std::min(first + ins[2], slotCount_);
        for (int i = first; i < last; i++) slots_[static_cast<uint64_t>(i)] = -1;
        pc += 3;
        break;
      }
      default:
        pushEntry(*next_, pc);
        return;
    }
  }
}

// Resuming the most recently pushed alternative first gives depth-first order, the order in which
// a backtracking matcher would try the paths. The explicit stack keeps long chains of forks off
// the call stack.
void RegexMatcher::addThread(int pc, bool stopAtMatch) {
  const uint64_t entry = 1 + static_cast<uint64_t>(slotCount_);
  for (;;) {
    follow(pc, stopAtMatch);
    if (stack_.empty()) return;
    uint64_t at = stack_.size() - entry;
    pc = stack_[at];
    for (uint64_t i = 1; i < entry; i++) slots_[i - 1] = stack_[at + i];
    for (uint64_t i = 0; i < entry; i++) stack_.pop_back();
  }
}

void RegexMatcher::start(bool stopAtMatch) {
  position_ = searchFrom_;
  if (position_ == textStart_) {
    previousChar_ = -1;
  } else {
    const char* p = position_;
    // A repeated search still needs the character before its start, so that ^ and \b see the real
    // text. If the read from the backed-up position does not end exactly at position_, that
    // neighbour counts as invalid.
    utf8BackToCharStart(&p, textStart_);
    int32_t cp = matcherReadChar(p, position_);
    previousChar_ = p == position_ ? cp : kInvalidChar;
  }
  std::fill(visited_.begin(), visited_.end(), -1);
  generation_ = 0;
  matched_ = false;
  std::fill(slots_.begin(), slots_.end(), -1);
  std::fill(matchSlots_.begin(), matchSlots_.end(), -1);
  current_->clear();
  next_->clear();
  stack_.clear();
  addThread(startPc_, stopAtMatch);
  std::swap(current_, next_);
  generation_ = 1;
}

// The result is the pc after the instruction and its operands: for a class with two ranges that is
// pc + 6.
int RegexMatcher::consume(int pc, int32_t ch) const {
  const int32_t* ins = program_ + pc;
  switch (ins[0]) {
    case Regex::kOpAnyButLineEnd:
      return matcherIsLineTerminator(ch) ? -1 : pc + 1;
    case Regex::kOpAny:
      return pc + 1;
    case Regex::kOpChar:
      return ch == ins[1] ? pc + 2 : -1;
    case Regex::kOpCharNoCase:
      if (flags_ & Regex::kIgnoreCase)
        return matcherLowerAscii(ch) == matcherLowerAscii(ins[1]) ? pc + 2 : -1;
      return ch == ins[1] ? pc + 2 : -1;
    default: {
      // Classes: n, then n pairs lo, hi.
      int n = ins[1];
      const int32_t* r = ins + 2;
      bool noCase = flags_ & Regex::kIgnoreCase;
      // Only the text character is folded, not the ranges. For [Z-a] and 'Z', c becomes 'z'
      // (0x7A), outside 0x5A to 0x61, but the upper-case part of the range is Z to Z, whose
      // lower-case form takes it.
      int32_t c = noCase ? matcherLowerAscii(ch) : ch;
      bool in = false;
      for (int i = 0; i < n && !in; i++, r += 2) {
        int32_t lo = r[0];
        int32_t hi = r[1];
        if (c >= lo && c <= hi) {
          in = true;
        } else if (noCase) {
          // A range over upper-case letters also takes their lower-case forms.
          int32_t ulo = std::max<int32_t>(lo, 'A');
          int32_t uhi = std::min<int32_t>(hi, 'Z');
          in = ulo <= uhi && c >= ulo + 32 && c <= uhi + 32;
        }
      }
      bool ok = ins[0] == Regex::kOpClass ? in : !in;
      return ok ? pc + 2 + 2 * n : -1;
    }
  }
}

const char* RegexMatcher::findLeadByte(const char* from) const {
  auto n = static_cast<size_t>(textEnd_ - from);
  if (leadByteOtherCase_ < 0) return static_cast<const char*>(std::memchr(from, leadByte_, n));
  for (const char* p = from; p < textEnd_; p++) {
    int b = static_cast<unsigned char>(*p);
    if (b == leadByte_ || b == leadByteOtherCase_) return p;
  }
  return nullptr;
}

// Replaces the pending threads with those of a fresh start at the hit. With no hit the list is
// left empty and position_ at the end, which stops the callers' loops.
bool RegexMatcher::skipToLiteral(bool stopAtMatch) {
  // The lead byte of a literal never continues a character, so a hit is
  // always a character start.
  const char* hit = findLeadByte(position_);
  if (hit == position_) return true;
  matched_ = false;
  next_->clear();
  if (hit) {
    position_ = hit;
    const char* p = hit;
    utf8BackToCharStart(&p, textStart_);
    int32_t cp = matcherReadChar(p, hit);
    previousChar_ = p == hit ? cp : kInvalidChar;
    std::fill(slots_.begin(), slots_.end(), -1);
    addThread(startPc_, stopAtMatch);
  } else {
    position_ = textEnd_;
  }
  std::swap(current_, next_);
  // The expansion above used up a generation; the step that follows needs a new one to queue the
  // same positions again.
  generation_++;
  return hit != nullptr;
}

void RegexMatcher::step(bool stopAtMatch) {
  // The list then holds the literal's thread and the search thread, as a
  // start left them.
  const uint64_t entry = 1 + static_cast<uint64_t>(slotCount_);
  if (leadPc_ >= 0 && current_->size() == 2 * entry && (*current_)[0] == leadPc_ &&
      (*current_)[entry] == 0) {
    if (!skipToLiteral(stopAtMatch)) return;
  }
  int32_t ch = matcherReadChar(position_, textEnd_);
  previousChar_ = ch;
  matched_ = false;
  next_->clear();
  const List& cur = *current_;
  for (uint64_t t = 0; t < cur.size(); t += entry) {
    int succ = consume(cur[t], ch);
    if (succ < 0) continue;
    for (uint64_t i = 1; i < entry; i++) slots_[i - 1] = cur[t + i];
    addThread(succ, stopAtMatch);
    // The remaining threads have lower priority than the match.
    if (stopAtMatch && matched_) break;
  }
  std::swap(current_, next_);
  generation_++;
}

// Keeps stepping after a match because the threads left in the list outrank it, and a later match
// by one of them replaces the recorded slots: a+ on "baaa" records 1-2, then 1-3, and ends with
// 1-4.
bool RegexMatcher::findNext(bool& more) {
  start(true);
  bool found = matched_;
  while (position_ < textEnd_ && !current_->empty()) {
    step(true);
    if (matched_) found = true;
  }
  if (!found) return false;
  if (slotCount_ >= 2) {
    int32_t start = matchSlots_[0];
    int32_t end = matchSlots_[1];
    PLAT_ASSERT((end != -1) == (start != -1));
    // Only an empty match at the end of the text rules out another. After a non-empty match there,
    // one more search runs at the end, where x* could still match empty.
    if (start == end && textStart_ + end == textEnd_) {
      more = false;
    } else {
      const char* p = textStart_ + end;
      // After an empty match move on by a whole character, never into one.
      if (start == end) matcherReadChar(p, textEnd_);
      searchFrom_ = p;
    }
  }
  return true;
}

void RegexMatcher::expandReplacement(const char* replacement, std::string& out) const {
  if (!replacement) return;
  int32_t matchStart = matchSlots_[0];
  int32_t matchEnd = matchSlots_[1];
  PLAT_ASSERT(matchStart != -1 && matchEnd != -1);
  const char* p = replacement;
  for (;;) {
    const char* dollar = std::strchr(p, '$');
    if (!dollar) {
      out.append(p);
      return;
    }
    out.append(p, static_cast<size_t>(dollar - p));
    char c = dollar[1];
    // At a "$" that ends the replacement this points past the NUL; the fallback at the bottom of
    // the loop sets p back before it is read.
    p = dollar + 2;
    switch (c) {
      case '$':
        out.push_back('$');
        continue;
      case '&':
        out.append(textStart_ + matchStart, static_cast<size_t>(matchEnd - matchStart));
        continue;
      case '`':
        out.append(textStart_, static_cast<size_t>(matchStart));
        continue;
      case '\'':
        out.append(textStart_ + matchEnd, static_cast<size_t>(textEnd_ - textStart_ - matchEnd));
        continue;
      default:
        break;
    }
    // A group number must follow the "$" directly.
    if (c >= '0' && c <= '9') {
      const char* q = dollar + 1;
      int n = 0;
      // A number that names no kept group stays as written: with one group, slotCount_ / 2 is 2,
      // so "$1" and "$01" expand while "$0" and "$12" do not. A group that took no part expands to
      // nothing.
      if (strToInt(n, &q) && n > 0 && n < slotCount_ / 2) {
        int32_t s = matchSlots_[static_cast<uint64_t>(2 * n)];
        int32_t e = matchSlots_[static_cast<uint64_t>(2 * n + 1)];
        if (s != -1 && e != -1) out.append(textStart_ + s, static_cast<size_t>(e - s));
        p = q;
        continue;
      }
    }
    out.push_back('$');
    p = dollar + 1;
  }
}

// ---- Operations ----

bool regexMatchesWhole(const Regex& re, const char* text, const char* end) {
  if (!text) text = end = "";
  RegexMatcher m(re, re.anchoredStart(), 0, text, textEndOf(text, end));
  // Must not stop at a match: for a|ab on "ab" the preferred a matches after one character, and
  // the lower-priority thread waiting for b is the one that reaches the end.
  m.start(false);
  while (!m.atEnd()) {
    if (!m.hasThreads()) return false;
    m.step(false);
  }
  // Each step resets the result, so this tells whether a thread matched exactly at the end of the
  // text.
  return m.matched();
}

bool regexContains(const Regex& re, const char* text, const char* end) {
  if (!text) text = end = "";
  // Keeps no slots, so an entry is a bare pc, and the first match of whatever priority settles the
  // answer.
  RegexMatcher m(re, re.searchStart(), 0, text, textEndOf(text, end));
  m.start(true);
  if (m.matched()) return true;
  while (!m.atEnd() && m.hasThreads()) {
    m.step(true);
    if (m.matched()) return true;
  }
  return false;
}

const char* regexSearch(const Regex& re, const char* text, const char** end,
                        const char** groupStarts, const char** groupEnds, int maxGroups) {
  const char* textEnd = end ? *end : nullptr;
  if (end) *end = nullptr;
  if (maxGroups < 0) maxGroups = 0;
  for (int i = 0; i < maxGroups; i++) {
    if (groupStarts) groupStarts[i] = nullptr;
    if (groupEnds) groupEnds[i] = nullptr;
  }
  if (!text) text = textEnd = "";
  int groups = std::min(re.groupCount(), maxGroups);
  RegexMatcher m(re, re.searchStart(), 2 * groups + 2, text, textEndOf(text, textEnd));
  bool more = true;
  if (!m.findNext(more)) return nullptr;
  for (int k = 1; k <= groups; k++) {
    int32_t s = m.matchSlot(2 * k);
    int32_t e = m.matchSlot(2 * k + 1);
    if (s == -1 || e == -1) continue;
    if (groupStarts) groupStarts[k - 1] = text + s;
    if (groupEnds) groupEnds[k - 1] = text + e;
  }
  if (end) *end = text + m.matchSlot(1);
  return text + m.matchSlot(0);
}

String regexExtractGroup(const Regex& re, const char* text) {
  const char* start = nullptr;
  const char* end = nullptr;
  // start stays null without a group and when group 1 took no part; an empty group has a non-null
  // start and goes on to strDup.
  if (!regexSearch(re, text, nullptr, &start, &end, 1) || !start) return String();
  return strDup(start, static_cast<int>(end - start));
}

namespace {

// True when the replacement refers to a group ("$" and a digit; "$$" is a
// literal dollar).
bool refersToGroup(const char* replacement) {
  if (!replacement) return false;
  for (const char* p = replacement; *p; p++) {
    if (*p != '$') continue;
    // Skips both dollars, so the digit in "$$1" is not taken for a group reference.
    if (p[1] == '$') {
      p++;
    } else if (p[1] >= '0' && p[1] <= '9') {
      return true;
    }
  }
  return false;
}

}  // namespace

void regexReplace(const Regex& re, const char* text, const char* replacement, DString& out,
                  bool keepUnmatched, int maxCount) {
  if (!text) text = "";
  const char* textEnd = text + std::strlen(text);
  if (maxCount < 1) {
    if (keepUnmatched) out.append(text);
    return;
  }
  int slotCount = refersToGroup(replacement) ? 2 * re.groupCount() + 2 : 2;
  RegexMatcher m(re, re.searchStart(), slotCount, text, textEnd);
  // Built here and appended once: DString finds its length by scanning.
  std::string result;
  const char* prevEnd = text;
  bool more = true;
  int count = 0;
  // For b* on "abc" with "-", the matches 0-0, 1-2, 2-2 and 3-3 yield "-a--c-".
  while (m.findNext(more)) {
    if (keepUnmatched) result.append(prevEnd, static_cast<size_t>(text + m.matchSlot(0) - prevEnd));
    m.expandReplacement(replacement, result);
    prevEnd = text + m.matchSlot(1);
    if (++count >= maxCount || !more) break;
  }
  if (keepUnmatched) result.append(prevEnd, static_cast<size_t>(textEnd - prevEnd));
  out.append(result.data(), static_cast<int>(result.size()));
}

void regexReplaceFirst(const Regex& re, const char* text, const char* replacement, DString& out,
                       bool keepUnmatched) {
  regexReplace(re, text, replacement, out, keepUnmatched, 1);
}

void regexReplaceAll(const Regex& re, const char* text, const char* replacement, DString& out,
                     bool keepUnmatched) {
  regexReplace(re, text, replacement, out, keepUnmatched, 0x7FFFFFFF);
}

void regexSplit(const Regex& re, const char* text, std::vector<String>& out) {
  if (!text) text = "";
  const char* textEnd = text + std::strlen(text);
  int groups = re.groupCount();
  RegexMatcher m(re, re.searchStart(), 2 * groups + 2, text, textEnd);
  int32_t prevEnd = 0;
  const int32_t length = static_cast<int32_t>(textEnd - text);
  bool more = true;
  while (m.findNext(more)) {
    int32_t s = m.matchSlot(0);
    int32_t e = m.matchSlot(1);
    if (length == 0) return;  // the empty text matched: no pieces at all
    // Empty matches at either edge or right after the last separator cut nothing. For x* on "axb"
    // the matches are 0-0, 1-2, 2-2 and 3-3, and only 1-2 cuts, giving "a" and "b".
    bool skip = s == e && (s == 0 || s == length || s == prevEnd);
    if (!skip) {
      out.push_back(strDup(text + prevEnd, s - prevEnd));
      for (int k = 1; k <= groups; k++) {
        int32_t gs = m.matchSlot(2 * k);
        int32_t ge = m.matchSlot(2 * k + 1);
        out.push_back(gs == -1 || ge == -1 ? String() : strDup(text + gs, ge - gs));
      }
      prevEnd = e;
    }
    if (!more) break;
  }
  // Runs without a match too, so an unmatched text comes back as one piece; a separator at the
  // very end leaves an empty piece.
  out.push_back(strDup(text + prevEnd, length - prevEnd));
}

String regexEscape(const char* text, bool delimited) {
  if (!text) text = "";
  const char* end = text + std::strlen(text);
  std::string out;
  const char* p = text;
  // A leading digit could join a preceding "\0" or group reference.
  if (*p >= '0' && *p <= '9') {
    out.append("\\u003");
    out.push_back(*p++);
  }
  while (p < end) {
    const char* charStart = p;
    int32_t cp = matcherReadChar(p, end);
    if (cp == RegexMatcher::kInvalidChar) {
      out.append("[]");
      continue;
    }
    if (cp < 0x80 && std::strchr("$()*+.?[\\]^{|}", static_cast<char>(cp))) {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
      continue;
    }
    if (delimited) {
      const char* esc = cp == '\n'     ? "\\n"
                        : cp == '\r'   ? "\\r"
                        : cp == '/'    ? "\\/"
                        : cp == 0x2028 ? "\\u2028"
                        : cp == 0x2029 ? "\\u2029"
                                       : nullptr;
      if (esc) {
        out.append(esc);
        continue;
      }
    }
    out.append(charStart, static_cast<size_t>(p - charStart));
  }
  return strDup(out.c_str(), static_cast<int>(out.size()));
}

}  // namespace plat
