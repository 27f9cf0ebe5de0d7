/*
 * Walks two lists of TSN ranges side by side to find where they differ, and moves range lists and
 * sets to and from streams. Ranges are half-open, start included and end not. Comparisons go
 * through tsnLess, and the walk only moves forward, so the lists must be in ascending order.
 */
#include "kqcore/base/io/SctpUtil.h"

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace io {

namespace {

// Moves `index` past the ranges that end at or before `tsn`; true when the
// range there holds `tsn`.
bool advance(const TsnRangeList& list, size_t& index, uint32_t tsn) {
  while (index < list.size() && !tsnLess(tsn, list[index].end)) index++;
  return index < list.size() && !tsnLess(tsn, list[index].start);
}

// Serves lists and sets alike, which name their size differently. The layout is a 32-bit count,
// then start and end of each range: two ranges take 20 bytes.
template <typename Ranges>
void writeRanges(rdr::OutStream& os, const Ranges& ranges, size_t count) {
  os.writeU32(uint32_t(count));
  for (size_t i = 0; i < count; i++) {
    os.writeU32(ranges[i].start);
    os.writeU32(ranges[i].end);
  }
}

}  // namespace

// Starts one before startTsn because next() steps forward first; startTsn itself is thus examined.
TsnDiffIterator::TsnDiffIterator(const TsnRangeList& a, const TsnRangeList& b, uint32_t startTsn,
                                 uint32_t endTsn, uint32_t limitTsn)
    : end_(endTsn), limit_(limitTsn), a_(a), b_(b), current_(startTsn - 1) {
  PLAT_ASSERT_MSG(!tsnLess(endTsn, startTsn), "!tsnLess(endTsn, startTsn)");
  next();
}

// Stops at a TSN held by just one list, with bOnly_ telling which, or at one in neither list while
// not past limit_.
void TsnDiffIterator::next() {
  current_++;
  bOnly_ = false;
  while (!done()) {
    bool inB = advance(b_, bi_, current_);
    bool inA = advance(a_, ai_, current_);
    if (inA && !inB) return;
    if (inA && inB) {
      // Skips the shared stretch in one step: with a = [5,8) and b = [5,6), 5 jumps to 6, which is
      // then only in a.
      uint32_t ea = a_[ai_].end, eb = b_[bi_].end;
      current_ = tsnLess(ea, eb) ? ea : eb;
      continue;
    }
    if (inB) {
      bOnly_ = true;
      return;
    }
    if (!tsnLess(limit_, current_)) return;
    // Past the limit only list members count: jump to the nearer start.
    bool haveA = ai_ < a_.size(), haveB = bi_ < b_.size();
    if (!haveA && !haveB) {
      current_ = end_;
    } else if (haveA && haveB) {
      uint32_t sa = a_[ai_].start, sb = b_[bi_].start;
      current_ = tsnLess(sa, sb) ? sa : sb;
    } else {
      current_ = haveA ? a_[ai_].start : b_[bi_].start;
    }
  }
}

void writeRangeList(rdr::OutStream& os, const TsnRangeList& list) {
  writeRanges(os, list, list.size());
}

void readRangeList(rdr::InStream& is, TsnRangeList& list) {
  uint32_t n = is.readU32();
  for (uint32_t i = 0; i < n; i++) {
    uint32_t start = is.readU32();
    uint32_t end = is.readU32();
    list.push_back(TsnRange{start, end});
  }
}

void writeRangeSet(rdr::OutStream& os, const TsnRangeSet& set) {
  writeRanges(os, set, set.count());
}

void readRangeSet(rdr::InStream& is, TsnRangeSet& set) {
  uint32_t n = is.readU32();
  for (uint32_t i = 0; i < n; i++) {
    uint32_t start = is.readU32();
    uint32_t end = is.readU32();
    // Equal ends pass. Ranges read before a bad one stay in the set.
    if (tsnLess(end, start)) throw plat::Exception("Bad TSN range");
    set.insert(start, end);
  }
}

}  // namespace io
