// The palette of one Xrle tile: at most MAX_SIZE colours in order of first
// appearance, found through a small open-addressing index table.
#pragma once

#include <cstdint>
#include <cstring>

#include "kqcore/base/plat/Assert.h"

namespace rfb {

class XrlePaletteHelper {
 public:
  static constexpr int MAX_SIZE = 127;
  // 1024 hash slots and room for MAX_SIZE overflows past the last one.
  static constexpr int kSlots = 1152;

  XrlePaletteHelper() { clear(); }

  void clear() {
    std::memset(index_, kEmpty, sizeof index_);
    size = 0;
  }
  // The entry index of p, -1 when absent. Only for a palette that kept
  // every colour it saw.
  int lookup(uint32_t p) const {
    PLAT_ASSERT(size <= MAX_SIZE);
    for (int s = slot(p);; s++) {
      uint8_t i = index_[s];
      if (i == kEmpty) return -1;
      if (entries[i] == p) return i;
    }
  }
  // The entry index of p, adding it when absent. A colour beyond MAX_SIZE is
  // not stored but still counted, so size > MAX_SIZE says "too many".
  int insert(uint32_t p) {
    int s = slot(p);
    for (;; s++) {
      uint8_t i = index_[s];
      if (i == kEmpty) break;
      if (entries[i] == p) return i;
    }
    if (size >= MAX_SIZE) {
      size++;
      return 0;
    }
    entries[size] = p;
    index_[s] = uint8_t(size);
    return size++;
  }

  uint32_t entries[MAX_SIZE];
  int size = 0;

 private:
  static constexpr uint8_t kEmpty = 255;
  static int slot(uint32_t p) { return int((p ^ p >> 10 ^ p >> 20) & 1023); }

  uint8_t index_[kSlots];
};

}  // namespace rfb
