// Capture formats, blocks of sound and a recording callback for the
// encoder tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "kqcore/libs/aud/AudioFormat.h"
#include "kqcore/libs/rtpenc/AudioCodec.h"

namespace rtp::test {

inline aud::AudioFormat captureFormat(
    uint32_t rate, int channels, int depth = 16,
    aud::SampleCoding coding = aud::SampleCoding::IntLittleEndian) {
  aud::AudioFormat f;
  f.sampleRate = rate;
  f.setChannels(channels);
  f.depth = uint32_t(depth);
  f.coding = coding;
  return f;
}

// Interleaved little-endian 16-bit frames: a 440 Hz sine on every channel
// from frame `first` on, or silence.
inline std::vector<uint8_t> block16(uint32_t rate, int channels, uint32_t frames, uint64_t first,
                                    bool sound) {
  std::vector<uint8_t> out(size_t(frames) * channels * 2, 0);
  if (!sound) return out;
  for (uint32_t i = 0; i < frames; i++) {
    double t = double(first + i) / rate;
    auto v = int16_t(std::lround(12000.0 * std::sin(2 * M_PI * 440.0 * t)));
    for (int c = 0; c < channels; c++) {
      size_t at = (size_t(i) * channels + c) * 2;
      out[at] = uint8_t(uint16_t(v) & 0xff);
      out[at + 1] = uint8_t(uint16_t(v) >> 8);
    }
  }
  return out;
}

struct Payload {
  bool marker;
  uint32_t timestamp;
  std::vector<uint8_t> bytes;
};

class RecordingCallback : public AudioEncoder::Callback {
 public:
  uint32_t encoded(bool marker, uint32_t timestamp, int length, const uint8_t* payload) override {
    payloads.push_back({marker, timestamp, std::vector<uint8_t>(payload, payload + length)});
    return uint32_t(payloads.size() - 1);
  }
  std::vector<Payload> payloads;
};

}  // namespace rtp::test
