/*
 * Finds the nearest palette entry by scanning the whole map, and copies or resizes maps, leaving
 * bounds checks to the accessors rather than their callers.
 */
#include "kqcore/base/rfb/ColourMap.h"

namespace rfb {

uint32_t ColourMap::lookup(const ColourEntry& c) const {
  int n = size();
  if (n <= 0) return 0;
  uint32_t best = 0;
  // Components up to 255 give distances of at most 3 * 255 * 255 = 195075, so the first entry
  // replaces this.
  int64_t bestDist = 0x7fffffff;
  for (int i = 0; i < n; i++) {
    ColourEntry e;
    getColour(uint32_t(i), &e);
    int64_t dr = int64_t(e.r) - c.r, dg = int64_t(e.g) - c.g, db = int64_t(e.b) - c.b;
    int64_t d = dr * dr + dg * dg + db * db;
    if (d < bestDist) {
      bestDist = d;
      best = uint32_t(i);
    }
  }
  return best;
}

void ColourMapRW::copyFrom(const ColourMap& other) {
  for (int i = 0; i < other.size(); i++) {
    ColourEntry e;
    other.getColour(uint32_t(i), &e);
    // Truncation happens here: ManagedColourMap::setColour drops an index past its count.
    setColour(uint32_t(i), e);
  }
}

void ManagedColourMap::getColour(uint32_t index, ColourEntry* c) const {
  if (index < uint32_t(entries_.length())) *c = entries_[int(index)];
}

void ManagedColourMap::setColour(uint32_t index, const ColourEntry& c) {
  if (index < uint32_t(entries_.length())) entries_[int(index)] = c;
}

void ManagedColourMap::resize(int n) {
  if (n < 0) n = 0;
  int old = entries_.length();
  entries_.resize(n);
  for (int i = old; i < n; i++) entries_[i] = ColourEntry();
}

}  // namespace rfb
