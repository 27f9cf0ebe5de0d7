// SCTP transmission sequence numbers: their wrapping order, sets of them as
// merged ranges, the walk over two range lists that SACK processing uses,
// and the byte forms of lists and sets in transferred stream state.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/CircularVector.h"
#include "kqcore/base/plat/RangeSet.h"

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr

namespace io {

// Serial order on u32: a precedes b when a - b is negative as s32.
inline bool tsnLess(uint32_t a, uint32_t b) {
  return int32_t(a - b) < 0;
}

struct TsnLess {
  bool operator()(uint32_t a, uint32_t b) const { return tsnLess(a, b); }
};

using TsnRange = plat::Range<uint32_t>;
using TsnRangeList = plat::CircularVector<TsnRange>;
using TsnRangeSet = plat::RangeSet<uint32_t, TsnLess>;

// Walks [start, end) in order, yielding each TSN that lies in exactly one of
// the lists (bOnly() tells it is B's), and each TSN in neither list up to
// and including `limit`. Jumps over ranges rather than single TSNs.
class TsnDiffIterator {
 public:
  TsnDiffIterator(const TsnRangeList& a, const TsnRangeList& b, uint32_t startTsn, uint32_t endTsn,
                  uint32_t limitTsn);

  bool done() const { return !tsnLess(current_, end_); }
  uint32_t tsn() const { return current_; }
  bool bOnly() const { return bOnly_; }
  void next();

 private:
  uint32_t end_, limit_;
  const TsnRangeList& a_;
  size_t ai_ = 0;
  const TsnRangeList& b_;
  size_t bi_ = 0;
  uint32_t current_;
  bool bOnly_ = false;
};

// Count, then each range's start and end, all u32 big-endian.
void writeRangeList(rdr::OutStream& os, const TsnRangeList& list);
void readRangeList(rdr::InStream& is, TsnRangeList& list);
// The same form; reading inserts each pair so that touching pairs merge. A
// pair whose start follows its end throws plat::Exception "Bad TSN range".
void writeRangeSet(rdr::OutStream& os, const TsnRangeSet& set);
void readRangeSet(rdr::InStream& is, TsnRangeSet& set);

}  // namespace io
