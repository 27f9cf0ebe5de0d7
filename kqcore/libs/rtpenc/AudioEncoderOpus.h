// The Opus encoder over libopus and its factory.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kqcore/libs/aud/AudioConverter.h"
#include "kqcore/libs/aud/AudioFormat.h"
#include "kqcore/libs/rtpenc/AudioCodecInfoOpus.h"

struct OpusEncoder;

namespace rtp {

class AudioEncoderOpus : public AudioEncoder {
 public:
  // `format` must be at 48000 Hz (the only Opus RTP clock rate).
  AudioEncoderOpus(Callback* callback, const MediaFormat& format, const aud::AudioFormat& capture);
  ~AudioEncoderOpus() override;

  void encode(const uint8_t* data, uint32_t count, uint64_t position, uint32_t maxPayload) override;
  void setLossRate(float loss) override;

  // The longest Opus frame (2.5 to 60 ms at `rate`) of at most `frames`
  // frames; the 2.5 ms one when none is that short.
  static uint32_t frameSize(uint64_t frames, uint32_t rate);
  const aud::AudioFormat& encoderFormat() const noexcept { return encFormat_; }

 private:
  void ctl(const char* what, int result) const;
  void restart(uint64_t position);

  aud::AudioFormat capture_;
  aud::AudioFormat encFormat_;
  std::unique_ptr<aud::AudioConverter> converter_;
  OpusEncoder* opus_ = nullptr;
  // Converted frames not yet encoded, interleaved.
  std::vector<float> samples_;
  uint32_t bufFrames_ = 0;
  std::vector<uint8_t> out_;
  uint64_t expected_ = 0;
  uint64_t timestamp_ = 0;
  uint64_t silence_ = 0;
};

class AudioEncoderFactoryOpus : public AudioEncoderFactory, public AudioCodecInfoOpus {
 public:
  AudioCodecInfo* info() override { return this; }
  AudioEncoder* createEncoder(AudioEncoder::Callback* callback, const MediaFormat& format,
                              const aud::AudioFormat& capture) override {
    return new AudioEncoderOpus(callback, format, capture);
  }
};

}  // namespace rtp
