// An encoder callback for benchmarks that run a video encoder on its own:
// payloads are counted and go nowhere.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "kqcore/libs/rtp/VideoEncoder.h"

class DropPayloads : public rtp::VideoEncoderCallback {
 public:
  uint32_t writePacket(bool, int64_t, int length, const uint8_t* payload, const rfb::Region&,
                       bool) override {
    benchmark::DoNotOptimize(payload);
    bytes += length;
    return packets++;
  }
  int64_t bytes = 0;
  uint32_t packets = 0;
};
