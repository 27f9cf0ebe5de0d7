// The RFB video payloads of a 1920x1080 full change (ZRLE on a desktop of
// text, JPEG on a photograph) beside the same encoder writing the same
// tiles to a memory stream, timed in the same run in alternating order.
// "payload/stream" is the ratio of the two; the goal is at most 1.15.
// Argument: maximum payload length.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "bench/AlternatingRuns.h"
#include "bench/DropPayloads.h"
#include "kqcore/base/rfb/ManagedPixelBuffer.h"
#include "kqcore/libs/rfb/VideoEncoderRfb.h"
#include "kqcore/libs/rfbenc/Encoder.h"
#include "kqcore/libs/rfbenc/RewindableMemOutStream.h"
#include "kqcore/libs/rfbenc/TestImages_test.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
// The tile sides the payload encoder uses for a frame of 32-bit pixels.
constexpr int kZrleTile = 24, kJpegTile = 64;

rfb::ManagedPixelBuffer& frame(bool photo) {
  static std::unique_ptr<rfb::ManagedPixelBuffer> slots[2];
  auto& slot = slots[photo ? 1 : 0];
  if (!slot) {
    slot = std::make_unique<rfb::ManagedPixelBuffer>(rfb::pixelFormatRgb888(),
                                                     rfb::Rect(0, 0, kWidth, kHeight));
    rfb::testimage::fill(*slot, photo ? rfb::testimage::photo(kWidth, kHeight, 1)
                                      : rfb::testimage::text(kWidth, kHeight));
  }
  return *slot;
}

// Rectangles into one growing stream, each behind an ordinary rectangle
// header.
class StreamWriter : public rfb::EncoderCallback {
 public:
  rdr::OutStream* startRect(const rfb::Rect& r, int encoding, bool) override {
    out.writeU16(uint16_t(r.tl.x));
    out.writeU16(uint16_t(r.tl.y));
    out.writeU16(uint16_t(r.width()));
    out.writeU16(uint16_t(r.height()));
    out.writeS32(encoding);
    return &out;
  }
  void endRect(bool) override {}
  rfb::RewindableMemOutStream out;
};

void payloadBeside(benchmark::State& state, int encoding, bool photo, int tile) {
  rfb::registerAllEncoders();
  rfb::ManagedPixelBuffer& pb = frame(photo);
  char fmtp[32];
  std::snprintf(fmtp, sizeof(fmtp), "enc=%d", encoding);
  DropPayloads payloads;
  rfb::VideoEncoderRfb video(&payloads, rtp::MediaFormat(96, "RFB", 100000, nullptr, fmtp), -1);
  rtp::VideoFrame f;
  f.target = f.source = &pb;
  f.changed = rfb::Region(pb.getRect());
  f.maxPayload = uint32_t(state.range(0));

  StreamWriter writer;
  std::unique_ptr<rfb::Encoder> direct = rfb::Encoder::createEncoder(encoding, &writer);
  rfb::Region all(pb.getRect());

  auto viaPayloads = [&] {
    video.startFrame(f);
    uint32_t pixels = 0;
    while (!video.encode(pixels)) {
    }
  };
  int64_t streamBytes = 0;
  auto viaStream = [&] {
    writer.out.clear();
    for (rfb::Region::Iterator it(all, tile * tile, 16); !it.done(); it.next())
      direct->writeRect(it.getRect(), &pb, &pb);
    streamBytes = writer.out.length();
    benchmark::DoNotOptimize(writer.out.data());
  };
  auto nothing = [] {};
  AlternatingTimes t = runAlternating(state, nothing, viaPayloads, viaStream);
  double pixels = double(kWidth) * kHeight;
  state.counters["payload Mpixel/s"] =
      benchmark::Counter(pixels * double(state.iterations()) / t.firstSeconds() / 1e6);
  state.counters["payload/stream"] = t.firstSeconds() / t.secondSeconds();
  state.counters["payloads"] = double(payloads.packets) / double(state.iterations());
  state.counters["payload bytes/stream bytes"] =
      double(payloads.bytes) / double(state.iterations()) / double(streamBytes);
}

void BM_RfbPayloadZrle(benchmark::State& state) {
  payloadBeside(state, rfb::kEncodingZRLE, false, kZrleTile);
}
void BM_RfbPayloadJpeg(benchmark::State& state) {
  payloadBeside(state, rfb::kEncodingJPEG, true, kJpegTile);
}
BENCHMARK(BM_RfbPayloadZrle)->Arg(1200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RfbPayloadJpeg)->Arg(1200)->Unit(benchmark::kMillisecond);

}  // namespace
