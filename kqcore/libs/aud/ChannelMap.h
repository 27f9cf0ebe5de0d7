// The gains from the channels of one layout to those of another: straight
// where a position exists in both, else by fixed downmix rules.
#pragma once

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/libs/aud/AudioFormat.h"

namespace aud {

class ChannelMap {
 public:
  // An empty map: the layouts are equal and nothing needs mapping.
  ChannelMap() = default;
  ChannelMap(const AudioFormat& in, const AudioFormat& out);

  bool empty() const { return outChannels == 0; }
  // Output channels that receive anything.
  int countUsedOutputs() const;
  // The gain from input channel i to output channel j.
  float gain(int i, int j) const { return matrix[j * inChannels + i]; }

  // inChannels x outChannels gains, one row per output channel.
  plat::MBuf<float> matrix;
  int inChannels = 0;
  int outChannels = 0;
  // When every gain is 0 or 1: per output channel the input channel that
  // feeds it, or -1 for silence. Empty when the matrix must be applied.
  plat::MBuf<int> selection;
};

}  // namespace aud
