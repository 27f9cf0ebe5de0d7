/*
 * Searches by bisection for the largest packet a path carries. start() sets the interval, each
 * probe result raises min or lowers max, and middle() picks the next size to try. After each
 * change check() asserts that nextProbe still lies within the interval.
 */
#include "kqcore/base/io/MtuModel.h"

#include <algorithm>

#include "kqcore/base/io/SctpParams.h"
#include "kqcore/base/plat/Assert.h"

namespace io {

MtuModel::MtuModel() {
  SctpMtuSettings s = sctpMtuSettings();
  min = std::min(s.minMtu, s.maxMtu);
  max = nextProbe = s.maxMtu;
}

void MtuModel::start(int transportMtu, bool probing) {
  SctpMtuSettings s = sctpMtuSettings();
  // Rounds down to a multiple of 4, as probeSize() does: 1503 becomes 1500.
  int d = transportMtu & ~3;
  int lo = probing ? s.minMtu : s.fallbackMtu;
  int hi = probing ? s.maxMtu : s.fallbackMtu;
  lo = std::min(lo, hi);
  if (d > 0) {
    lo = std::min(lo, d);
    hi = std::min(hi, d);
  }
  min = lo;
  max = nextProbe = hi;
  failures = 0;
  verified = false;
  check();
}

int32_t MtuModel::middle() const {
  // Rounds up: min 1200 and max 1251 give 1226.
  return max - min >= kFineEnough ? min + (max - min + 1) / 2 : min;
}

void MtuModel::probeSucceeded(int size) {
  if (size > min || !verified) min = std::min(max, int32_t(size));
  verified = true;
  failures = 0;
  nextProbe = std::max(nextProbe, middle());
  // A success above the old next probe leaves it below the new min.
  nextProbe = std::max(nextProbe, min);
  check();
}

bool MtuModel::probeFailed(int size, bool definite) {
  if (size > max) return true;
  if (size < min) min = size;
  if (nextProbe != size) {
    nextProbe = size;
    failures = 1;
  } else {
    failures++;
  }
  // The smallest size gets five tries while nothing is verified, because there is no smaller one
  // to fall back to.
  uint32_t allowed = !verified && size == min ? 5 : 2;
  if (failures < allowed && !definite) {
    check();
    return false;
  }
  // A failure at min itself leaves max equal to min, which ends the search.
  max = std::max(int32_t(size) - 1, min);
  failures = 0;
  nextProbe = middle();
  check();
  return true;
}

bool MtuModel::probeWorthwhile() const {
  int size = probeSize();
  return verified && max - min >= kFineEnough && min < size && size <= max;
}

void MtuModel::check() const {
  PLAT_ASSERT_MSG(min <= nextProbe && nextProbe <= max,
                  "minMtu <= nextProbe_ && nextProbe_ <= maxMtu");
}

}  // namespace io
