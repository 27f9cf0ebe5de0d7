// The seeded shuffle of the bootstrap lists: the same seed gives the same
// order on every run, so one installation keeps its order while others
// spread over the servers.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "kqcore/base/plat/String.h"
#include "kqcore/base/rdr/InStream.h"

namespace hosted {

// The seed of a text: FNV-1a with bytes taken as signed; null is "".
inline uint64_t bootstrapSeed(const char* text) {
  return plat::strHash(text ? text : "");
}

// Shuffles the last `k` entries: for i from 1 to k-1 swaps the entries at
// tail positions i and j, j drawn below i+1.
template <typename T>
void shuffleTail(std::vector<T>& list, size_t k, rdr::InStream& random) {
  if (k > list.size()) k = list.size();
  size_t base = list.size() - k;
  for (size_t i = 1; i < k; i++) {
    size_t j = random.readRandomBelow(unsigned(i + 1));
    std::swap(list[base + i], list[base + j]);
  }
}

}  // namespace hosted
