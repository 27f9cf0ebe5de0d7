// The analysis of one Xrle tile: its palette, runs, the chosen subencoding
// and the buffers the analysis and the filter write into.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/libs/rfbenc/XrlePaletteHelper.h"

namespace rfb {

struct XrleTileInfo {
  // Largest tile: 64x64 pixels.
  static constexpr int kMaxPixels = 4096;

  bool reuseAllowed = false;
  // Send every tile raw, filtered unless it is flat (ZRLE2).
  bool filter = false;
  XrlePaletteHelper* previous = nullptr;
  XrlePaletteHelper* current = nullptr;
  // The tile's pixels: the tile buffer, or a filtered copy.
  uint8_t* data = nullptr;
  // With filter: the tile in the frame, rows sourceRowBytes apart, and
  // whether it goes out from there unfiltered.
  const uint8_t* source = nullptr;
  int sourceRowBytes = 0;
  // Bytes of each row of the next tile to its right (0: none).
  int nextRowBytes = 0;
  bool direct = false;
  int32_t rleCost = 0;
  int32_t cost = 0;
  int32_t singleRuns = 0;
  int32_t multiRuns = 0;
  bool useRle = false;
  bool usePalette = false;
  bool paletteReused = false;
  uint8_t subencoding = 0;
  uint8_t filterByte = 0;
  // Palette run-length data of the current palette, built while analysing;
  // never longer than the tile's pixel count.
  uint8_t preEncoded[kMaxPixels];
  uint8_t* preEnd = preEncoded;
  // Filtered copies: colour-transformed and gradient.
  std::vector<uint8_t> transformed;
  std::vector<uint8_t> gradient;
};

}  // namespace rfb
