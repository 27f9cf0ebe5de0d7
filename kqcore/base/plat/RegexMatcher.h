// Pike machine over a Regex program: every path of the program runs at once,
// one text character per step, and threads stay in priority order, so the
// match found is the one a backtracking matcher would report first while the
// work stays linear in the text length. A matcher serves one operation on one
// text; the program is only read, so one Regex may be matched from several
// threads at once.
#pragma once

#include <cstdint>
#include <string>

#include "kqcore/base/plat/SmallVector.h"

namespace plat {

class Regex;

class RegexMatcher {
 public:
  // Read for a byte that does not start a valid UTF-8 sequence; no literal
  // or range matches it, "." and complemented classes do.
  static constexpr int32_t kInvalidChar = 0x7FFFFFFF;

  // `slotCount`: 2 per group wanted plus 2 for the whole match, or 0 when no
  // positions are needed. `end` must be set.
  RegexMatcher(const int32_t* program, int startPc, int programLength, int slotCount, int flags,
               const char* text, const char* end);
  // A search (startPc at searchStart) over a pattern that begins with a
  // literal passes over text where that literal cannot start.
  RegexMatcher(const Regex& re, int startPc, int slotCount, const char* text, const char* end);
  RegexMatcher(const RegexMatcher&) = delete;
  RegexMatcher& operator=(const RegexMatcher&) = delete;

  // Threads start at the search position; a match found on the way is
  // recorded. With stopAtMatch, lower-priority paths are dropped at a match.
  void start(bool stopAtMatch);
  // Consumes one character; see the skipping above.
  void step(bool stopAtMatch);
  // Follows every path from `pc` with the current slots, preferred paths
  // first, queueing the consuming instructions for the next step.
  void addThread(int pc, bool stopAtMatch);
  // The next match from the search position, which then moves past it (past
  // one more character after an empty match). `more` is cleared when no
  // further match can follow.
  bool findNext(bool& more);
  // Appends `replacement` (null: nothing) with its "$" references expanded
  // for the last match.
  void expandReplacement(const char* replacement, std::string& out) const;

  bool matched() const noexcept { return matched_; }
  bool hasThreads() const noexcept { return !current_->empty(); }
  bool atEnd() const noexcept { return position_ >= textEnd_; }
  const char* textStart() const noexcept { return textStart_; }
  const char* textEnd() const noexcept { return textEnd_; }
  int slotCount() const noexcept { return slotCount_; }
  // Slot `i` of the last recorded match: a byte offset, -1 when unset.
  int32_t matchSlot(int i) const noexcept { return matchSlots_[static_cast<uint64_t>(i)]; }

 private:
  using List = SmallVector<int32_t, 336>;

  // Runs the consuming instruction at pc against `ch`; the successor or -1.
  int consume(int pc, int32_t ch) const;
  // While only a fresh start is pending, moves straight to the next place
  // where the pattern's leading literal occurs. False when there is none.
  bool skipToLiteral(bool stopAtMatch);
  const char* findLeadByte(const char* from) const;
  void follow(int pc, bool stopAtMatch);
  void pushEntry(List& list, int pc);

  const int32_t* program_;
  int startPc_;
  int programLength_;
  int slotCount_;
  int flags_;
  const char* textStart_;
  const char* textEnd_;
  const char* searchFrom_;
  const char* position_;
  int32_t generation_ = 0;
  int32_t previousChar_ = -1;
  bool matched_ = false;
  // First byte of the literal that every match starts with, its other ASCII
  // case (or -1), or -1 when the pattern has no such literal.
  int leadByte_ = -1;
  int leadByteOtherCase_ = -1;
  int leadPc_ = -1;  // program position of that literal
  List lists_[2];
  List* current_ = &lists_[0];
  List* next_ = &lists_[1];
  List stack_;
  SmallVector<int32_t, 128> visited_;
  SmallVector<int32_t, 20> matchSlots_;
  SmallVector<int32_t, 20> slots_;
};

}  // namespace plat
