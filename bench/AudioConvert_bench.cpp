// One 10 ms block of 44.1 kHz stereo 16-bit audio converted to 48 kHz by
// aud::AudioConverter (speex quality 3, and linear interpolation) beside the
// same block resampled by a direct speexdsp call on 16-bit samples at
// quality 3, timed in the same run in alternating order. "converter/direct"
// is the ratio of the two; the goal for the speex path is at most 1.2.
#include <benchmark/benchmark.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bench/AlternatingRuns.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/aud/AudioConverter.h"

namespace {

constexpr int kInRate = 44100, kOutRate = 48000, kChannels = 2;
constexpr int kBlockFrames = kInRate / 100;
constexpr int kSpeexQuality = 3;

std::vector<int16_t> music() {
  std::vector<int16_t> s(size_t(kBlockFrames) * kChannels);
  for (int n = 0; n < kBlockFrames; n++) {
    double t = double(n) / kInRate;
    s[size_t(2 * n)] =
        int16_t(9000 * std::sin(2 * M_PI * 440 * t) + 3000 * std::sin(2 * M_PI * 3100 * t));
    s[size_t(2 * n + 1)] = int16_t(8000 * std::sin(2 * M_PI * 660 * t + 1));
  }
  return s;
}

aud::AudioFormat s16le(int rate) {
  aud::AudioFormat f;
  f.sampleRate = uint32_t(rate);
  f.setChannels(kChannels);
  f.depth = 16;
  f.coding = aud::SampleCoding::IntLittleEndian;
  return f;
}

void convertBeside(benchmark::State& state, int quality) {
  plat::IntParameter& q = aud::AudioConverter::resampleQualityParam();
  int saved = q;
  q.setValue(quality, 100);
  aud::AudioConverter conv(s16le(kInRate), s16le(kOutRate));
  q.setValue(saved, 100);

  int err = 0;
  SpeexResamplerState* direct =
      speex_resampler_init(kChannels, kInRate, kOutRate, kSpeexQuality, &err);
  if (!direct) {
    state.SkipWithError("speex_resampler_init failed");
    return;
  }
  const std::vector<int16_t> block = music();
  std::vector<int16_t> out(size_t(kBlockFrames + 128) * kChannels * 2);
  int64_t frames = 0;

  auto viaConverter = [&] {
    int n = 0;
    benchmark::DoNotOptimize(conv.convert(block.data(), kBlockFrames, n));
    frames += n;
  };
  auto viaSpeex = [&] {
    spx_uint32_t inLen = kBlockFrames;
    spx_uint32_t outLen = spx_uint32_t(out.size() / kChannels);
    speex_resampler_process_interleaved_int(direct, block.data(), &inLen, out.data(), &outLen);
    benchmark::DoNotOptimize(out.data());
  };
  auto nothing = [] {};
  AlternatingTimes t = runAlternating(state, nothing, viaConverter, viaSpeex);
  speex_resampler_destroy(direct);
  state.counters["converter us/block"] = t.firstSeconds() * 1e6 / double(state.iterations());
  state.counters["direct us/block"] = t.secondSeconds() * 1e6 / double(state.iterations());
  state.counters["converter/direct"] = t.firstSeconds() / t.secondSeconds();
  state.counters["frames/block"] = double(frames) / double(state.iterations());
}

void BM_AudioConvertSpeex(benchmark::State& state) {
  convertBeside(state, kSpeexQuality);
}
void BM_AudioConvertLinear(benchmark::State& state) {
  convertBeside(state, -1);
}
BENCHMARK(BM_AudioConvertSpeex)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AudioConvertLinear)->Unit(benchmark::kMicrosecond);

}  // namespace
