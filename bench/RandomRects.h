// Damage-like rectangles for the region and tracker benchmarks.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "kqcore/base/rfb/Rect.h"

// n random rectangles of 1 to 48 pixels a side on a 1920 x 1080 screen.
inline std::vector<rfb::Rect> randomRects(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<rfb::Rect> v;
  for (int i = 0; i < n; i++) {
    int x = int(rng() % 1920), y = int(rng() % 1080);
    v.emplace_back(x, y, x + 1 + int(rng() % 48), y + 1 + int(rng() % 48));
  }
  return v;
}
