// The Opus encoder of the RTP audio sender on 10 ms blocks of a 48 kHz
// stereo 16-bit capture (conversion to float, then Opus at complexity 7)
// beside a plain libopus encoder of the same settings on the same block
// already in float, timed in the same run in alternating order.
// "encoder/plain" is the ratio of the two (goal at most 1.2); "core %" is
// the encoder's time per block over the 10 ms the block lasts (goal below 2).
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bench/AlternatingRuns.h"
#include "kqcore/libs/aud/AudioFormat.h"
#include "kqcore/libs/rtpenc/AudioEncoderOpus.h"

namespace {

constexpr uint32_t kRate = 48000, kChannels = 2, kBlock = kRate / 100, kBlocks = 100;
constexpr uint32_t kMaxPayload = 1200;

class DropAudio : public rtp::AudioEncoder::Callback {
 public:
  uint32_t encoded(bool, uint32_t, int length, const uint8_t* payload) override {
    benchmark::DoNotOptimize(payload);
    bytes += length;
    return packets++;
  }
  int64_t bytes = 0;
  uint32_t packets = 0;
};

// One second of music-like sound: two tones and a little noise, as 16-bit
// little-endian capture frames and as the float frames Opus takes.
struct Sound {
  Sound() : s16(size_t(kRate) * kChannels * 2), f32(size_t(kRate) * kChannels) {
    uint32_t noise = 1;
    for (uint32_t i = 0; i < kRate; i++) {
      double t = double(i) / kRate;
      for (uint32_t c = 0; c < kChannels; c++) {
        noise = noise * 1664525u + 1013904223u;
        double v = 0.3 * std::sin(2 * M_PI * (440.0 + 110 * c) * t) +
                   0.1 * std::sin(2 * M_PI * 1250.0 * t) + 0.01 * (double(noise >> 16) / 32768 - 1);
        auto s = int16_t(std::lround(v * 32767));
        size_t at = size_t(i) * kChannels + c;
        s16[at * 2] = uint8_t(uint16_t(s) & 0xff);
        s16[at * 2 + 1] = uint8_t(uint16_t(s) >> 8);
        f32[at] = float(s) / 32768.0f;
      }
    }
  }
  std::vector<uint8_t> s16;
  std::vector<float> f32;
};

void BM_AudioEncodeOpus(benchmark::State& state) {
  static const Sound sound;
  aud::AudioFormat capture;
  capture.sampleRate = kRate;
  capture.setChannels(int(kChannels));
  capture.depth = 16;
  capture.coding = aud::SampleCoding::IntLittleEndian;
  DropAudio drop;
  rtp::AudioEncoderOpus encoder(&drop, rtp::MediaFormat(111, "opus", 48000, "2", nullptr), capture);

  // The plain encoder takes the settings the sender's encoder makes.
  int err = 0;
  OpusEncoder* plain = opus_encoder_create(kRate, kChannels, OPUS_APPLICATION_AUDIO, &err);
  if (err != OPUS_OK) {
    state.SkipWithError("opus_encoder_create");
    return;
  }
  opus_encoder_ctl(plain, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(plain, OPUS_SET_LSB_DEPTH(15));
  opus_encoder_ctl(plain, OPUS_SET_COMPLEXITY(7));
  opus_encoder_ctl(plain, OPUS_SET_BITRATE(OPUS_AUTO));
  std::vector<uint8_t> out(kMaxPayload);

  uint64_t position = 0;
  uint32_t block = 0;
  auto next = [&] { block = (block + 1) % kBlocks; };
  auto viaEncoder = [&] {
    encoder.encode(sound.s16.data() + size_t(block) * kBlock * kChannels * 2, kBlock, position,
                   kMaxPayload);
    position += kBlock;
  };
  auto viaPlain = [&] {
    opus_int32 n = opus_encode_float(plain, sound.f32.data() + size_t(block) * kBlock * kChannels,
                                     int(kBlock), out.data(), kMaxPayload);
    benchmark::DoNotOptimize(n);
  };
  AlternatingTimes t = runAlternating(state, next, viaEncoder, viaPlain);
  opus_encoder_destroy(plain);

  double iterations = double(state.iterations());
  double encoderUs = t.firstSeconds() / iterations * 1e6;
  state.counters["encoder us/block"] = encoderUs;
  state.counters["plain us/block"] = t.secondSeconds() / iterations * 1e6;
  state.counters["encoder/plain"] = t.firstSeconds() / t.secondSeconds();
  state.counters["core %"] = encoderUs / 10000.0 * 100.0;
  state.counters["packets/block"] = double(drop.packets) / iterations;
}
BENCHMARK(BM_AudioEncodeOpus)->Unit(benchmark::kMicrosecond);

}  // namespace
