// What the encoder benchmarks share: the full-frame size, the pixel format of
// each size, a frame of noise and the figures every benchmark reports.
#pragma once

#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "kqcore/base/rfb/ManagedPixelBuffer.h"

namespace encbench {

constexpr int kWidth = 1920, kHeight = 1080;

inline rfb::PixelFormat formatOf(int bpp) {
  if (bpp == 8) return rfb::PixelFormat();
  if (bpp == 16) return rfb::pixelFormatRgb565();
  return rfb::pixelFormatRgb888();
}

inline std::unique_ptr<rfb::ManagedPixelBuffer> noiseFrame(int bpp) {
  auto pb =
      std::make_unique<rfb::ManagedPixelBuffer>(formatOf(bpp), rfb::Rect(0, 0, kWidth, kHeight));
  std::mt19937 rng(1);
  for (int64_t i = 0; i < pb->sizeBytes(); i++) pb->data()[i] = uint8_t(rng());
  return pb;
}

// Mpixel/s, and bytesOut over the frame's pixels.
inline void setCounters(benchmark::State& state, double bytesOut) {
  double pixels = double(kWidth) * kHeight;
  state.counters["Mpixel/s"] =
      benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes/pixel"] = bytesOut / pixels;
}

}  // namespace encbench
