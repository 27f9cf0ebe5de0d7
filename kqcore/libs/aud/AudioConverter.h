// Converts blocks of interleaved frames from one AudioFormat to another:
// channel layout, sample coding and depth, and sample rate (the speexdsp
// resampler, or linear interpolation when `AudioResampleQuality` is -1).
//
// Channels are reduced before resampling and expanded after it, so that the
// resampler handles the smaller count. Once the work buffers have grown to
// the block size, converting allocates nothing. One thread at a time.
#pragma once

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/NonCopyable.h"
#include "kqcore/libs/aud/AudioFormat.h"
#include "kqcore/libs/aud/ChannelMap.h"

struct SpeexResamplerState_;

namespace plat {
class IntParameter;
}

namespace aud {

class AudioConverter : plat::NonCopyable {
 public:
  static constexpr int kMinBufferBytes = 1000;

  // Reads `AudioResampleQuality` now; later changes affect later converters.
  AudioConverter(const AudioFormat& in, const AudioFormat& out);
  ~AudioConverter();

  const AudioFormat& inFormat() const { return in_; }
  const AudioFormat& outFormat() const { return out_; }
  int quality() const { return quality_; }

  // The block in the output format; `outFrames` its frame count. The result
  // is `data` itself when nothing changes, else lies in this converter and
  // stays valid until the next call. Resampler failures throw
  // plat::Exception and leave the converter usable.
  const void* convert(const void* data, int frames, int& outFrames);
  // Forgets the history between blocks, for a block that does not follow on
  // from the previous one.
  void reset();

  // The rate step of convert alone: `f` is the block's format and takes the
  // output rate when the block is resampled.
  const void* resampleOnly(AudioFormat& f, const void* data, int frames, int& outFrames);

  // Whether converting from `in` to `out` computes anything: the rates
  // differ or the channels need a true mix. False when only bytes move.
  static bool needsArithmetic(const AudioFormat& in, const AudioFormat& out);

  static plat::IntParameter& resampleQualityParam();

 private:
  // Sample coding and depth from `a` to `b` (same channels and rate), into
  // the conversion buffer unless they are equal.
  const void* convertSamples(const AudioFormat& a, const AudioFormat& b, const void* data,
                             int frames);
  // Channel mapping; `f` takes the output layout.
  const void* mapChannels(AudioFormat& f, const void* data, int frames);
  // A Float block to the output rate; `f` takes that rate.
  const void* resampleFloat(AudioFormat& f, const void* data, int frames, int& outFrames);
  const void* resampleLinear(const AudioFormat& f, const float* data, int frames, int& outFrames);
  const void* resampleSpeex(const AudioFormat& f, const float* data, int frames, int& outFrames);

  AudioFormat in_;
  AudioFormat out_;
  ChannelMap map_;
  int quality_;
  plat::MBuf<unsigned char> convBuf_;
  plat::MBuf<unsigned char> mapBuf_;
  plat::MBuf<unsigned char> resampleBuf_;
  // Linear interpolation: where the next output frame lies, in input frames
  // from the start of the next block, and the previous block's last frame.
  double phase_ = 0;
  plat::MBuf<float> lastFrame_;
  SpeexResamplerState_* speex_ = nullptr;
};

}  // namespace aud
