// One RTP audio payload to samples: Opus through libopus, L16 and L24 as
// network-order PCM. The viewer takes every codec at 48 kHz stereo, so
// every decoder gives interleaved stereo frames, each sample scaled to the
// full 32-bit range whatever the codec's depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/refviewer/ViewerAudioSdp.h"

struct OpusDecoder;

namespace refviewer {

class AudioDecoder {
 public:
  static constexpr int kRate = 48000;
  static constexpr int kChannels = 2;
  // The longest Opus packet: 120 ms.
  static constexpr size_t kMaxOpusFrames = 5760;

  // Throws ViewerError (Unsupported) when libopus cannot make its decoder.
  explicit AudioDecoder(AudioCodec codec);
  ~AudioDecoder();
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  AudioCodec codec() const noexcept { return codec_; }
  // Appends the payload's frames to out; returns their count. Throws
  // ViewerError (Protocol) for a payload that no sender writes: PCM that is
  // not whole frames, Opus that libopus refuses. out is then unchanged.
  size_t decode(const uint8_t* data, size_t size, std::vector<int32_t>& out);
  // Appends `frames` frames in place of lost or suppressed packets: Opus
  // conceals them from its state, PCM gets silence.
  void conceal(size_t frames, std::vector<int32_t>& out);

 private:
  AudioCodec codec_;
  OpusDecoder* opus_ = nullptr;
  std::vector<int16_t> pcm_;
};

}  // namespace refviewer
