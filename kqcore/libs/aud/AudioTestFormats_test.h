// Formats for tests, built from a rate and a list of positions.
#pragma once

#include <vector>

#include "kqcore/libs/aud/AudioFormat.h"

namespace aud::test {

inline AudioFormat fmt(uint32_t rate, std::vector<ChannelPosition> pos, uint32_t depth = 16,
                       SampleCoding coding = SampleCoding::IntBigEndian) {
  AudioFormat f;
  f.sampleRate = rate;
  f.channels = uint32_t(pos.size());
  for (size_t i = 0; i < pos.size() && i < size_t(kMaxChannels); i++) f.positions[i] = pos[i];
  f.depth = depth;
  f.coding = coding;
  return f;
}

}  // namespace aud::test
