// The linear PCM encoders ("L16", "L24": big-endian samples) and their
// factory.
#pragma once

#include <cstdint>
#include <memory>

#include "kqcore/libs/aud/AudioConverter.h"
#include "kqcore/libs/aud/AudioFormat.h"
#include "kqcore/libs/rtpenc/AudioCodecInfoPcm.h"

namespace rtp {

// Runs at the clock rate and channel count of the negotiated format, whatever the capture has; the
// converter bridges the difference.
class AudioEncoderPcm : public AudioEncoder {
 public:
  // Throws "Invalid channel count" unless the encoding parameters are
  // absent or 1 to 6.
  AudioEncoderPcm(Callback* callback, const MediaFormat& format, const aud::AudioFormat& capture,
                  int depth);

  void encode(const uint8_t* data, uint32_t count, uint64_t position, uint32_t maxPayload) override;

  const aud::AudioFormat& encoderFormat() const noexcept { return outFormat_; }

 private:
  aud::AudioFormat capture_;
  aud::AudioFormat outFormat_;
  int depth_;
  int channels_;
  std::unique_ptr<aud::AudioConverter> converter_;
  // The position that continues the last block; any other one rebases the timestamp.
  uint64_t expected_ = 0;
  // In frames at the output rate. Kept in 64 bits and cut to the low 32 when sent.
  uint64_t timestamp_ = 0;
  // Starts false, so a stream beginning at position 0 has no marker on its first sound.
  bool prevSilent_ = false;
};

class AudioEncoderFactoryPcm : public AudioEncoderFactory, public AudioCodecInfoPcm {
 public:
  explicit AudioEncoderFactoryPcm(int depth) : AudioCodecInfoPcm(depth) {}
  AudioCodecInfo* info() override { return this; }
  // The caller owns the result. Exceptions from the constructor pass through.
  AudioEncoder* createEncoder(AudioEncoder::Callback* callback, const MediaFormat& format,
                              const aud::AudioFormat& capture) override {
    return new AudioEncoderPcm(callback, format, capture, depth());
  }
};

}  // namespace rtp
