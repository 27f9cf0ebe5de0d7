// A set of values kept as sorted, disjoint half-open ranges [start, end)
// that never touch (touching ranges merge), with the number of values held.
// `Less` orders the values; it may be a wrapping order (serial numbers), so
// lengths are `end - start` in the value type.
#pragma once

#include <cstdint>
#include <utility>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/CircularVector.h"

namespace plat {

template <typename T>
struct Range {
  T start;
  T end;
};

template <typename T, typename Less>
class RangeSet {
 public:
  using RangeT = Range<T>;

  size_t count() const noexcept { return ranges_.size(); }
  const RangeT& operator[](size_t i) const noexcept { return ranges_[i]; }
  uint64_t total() const noexcept { return total_; }
  const CircularVector<RangeT>& ranges() const noexcept { return ranges_; }
  void clear() noexcept {
    ranges_.clear();
    total_ = 0;
  }

  // Adds [start, end); returns the index of the range now holding it and
  // whether anything changed.
  std::pair<size_t, bool> insert(T start, T end) {
    if (start == end) return {0, false};
    PLAT_ASSERT(less(start, end));
    size_t at = lastStartingAtOrBefore(start);
    if (at < ranges_.size()) {
      RangeT& r = ranges_[at];
      if (!less(r.end, end)) return {at, false};
      if (!less(r.end, start)) {
        total_ += uint64_t(T(end - r.end));
        r.end = end;
        mergeForward(at);
        return {at, true};
      }
      at++;
    } else {
      at = 0;
    }
    if (at < ranges_.size() && !less(end, ranges_[at].start)) {
      RangeT& r = ranges_[at];
      total_ += uint64_t(T(r.start - start));
      r.start = start;
      if (less(r.end, end)) {
        total_ += uint64_t(T(end - r.end));
        r.end = end;
      }
      mergeForward(at);
      return {at, true};
    }
    ranges_.insert(at, RangeT{start, end});
    total_ += uint64_t(T(end - start));
    return {at, true};
  }

  // Removes one value; false when it is not held.
  bool erase(T value) {
    size_t at = lastStartingAtOrBefore(value);
    if (at >= ranges_.size() || !less(value, ranges_[at].end)) return false;
    RangeT& r = ranges_[at];
    T next = T(value + 1);
    if (r.start == value && r.end == next) {
      ranges_.erase(at);
    } else if (r.start == value) {
      r.start = next;
    } else if (r.end == next) {
      r.end = value;
    } else {
      RangeT upper{next, r.end};
      r.end = value;
      ranges_.insert(at + 1, upper);
    }
    total_--;
    return true;
  }

  bool contains(T value) const {
    size_t at = lastStartingAtOrBefore(value);
    return at < ranges_.size() && less(value, ranges_[at].end);
  }

 private:
  static bool less(T a, T b) { return Less()(a, b); }

  // The last range whose start does not follow `value`; count() if none.
  size_t lastStartingAtOrBefore(T value) const {
    size_t lo = 0, hi = ranges_.size();
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (less(value, ranges_[mid].start))
        hi = mid;
      else
        lo = mid + 1;
    }
    return lo == 0 ? ranges_.size() : lo - 1;
  }

  // Indices, not references: erasing may move the ranges before `at`.
  void mergeForward(size_t at) {
    while (at + 1 < ranges_.size() && !less(ranges_[at].end, ranges_[at + 1].start)) {
      // The union counts the next range only where it reaches beyond this.
      RangeT next = ranges_[at + 1];
      total_ -= uint64_t(T(next.end - next.start));
      if (less(ranges_[at].end, next.end)) {
        total_ += uint64_t(T(next.end - ranges_[at].end));
        ranges_[at].end = next.end;
      }
      ranges_.erase(at + 1);
    }
  }

  CircularVector<RangeT> ranges_;
  uint64_t total_ = 0;
};

}  // namespace plat
