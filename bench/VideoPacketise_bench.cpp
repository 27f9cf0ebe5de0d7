// One 1920x1080 full-screen change from packetise to the frame's last
// packet ready on the owner's loop, through the timer packetiser and
// through the threaded one, beside the same encoder run directly over the
// frame, timed in the same run in alternating order. The encoder does a
// fixed amount of work per 16x16 block (it reads the block's pixels and
// mixes them over several rounds) and emits payloads of the largest size
// the frame allows. The goal for each packetiser is at most 1.2 times the
// direct run plus 1 ms: "goal ms" is that bound, "packetiser/direct" the
// ratio. The benchmark's own time per iteration covers both runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/AlternatingRuns.h"
#include "bench/DropPayloads.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/SocketUtil.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/rfb/ManagedPixelBuffer.h"
#include "kqcore/libs/rtp/ThreadedVideoPacketiser.h"
#include "kqcore/libs/rtp/TimerVideoPacketiser.h"
#include "kqcore/libs/rtp/VideoEncoder.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kBlock = 16;
// Mixing rounds over each block's pixels, and the bytes each block adds to
// the output: about a tenth of its raw size.
constexpr int kRounds = 8;
constexpr int kBytesPerBlock = 100;
constexpr uint32_t kMaxPayload = 1488;
const rfb::PixelFormat kFormat(32, 24, false, true, 255, 255, 255, 16, 8, 0);
const rtp::MediaFormat kMediaFormat(96, "RFB", 90000, nullptr, nullptr);

// One row of blocks per step, so that the timer packetiser's loop runs
// between rows.
class FixedCostEncoder : public rtp::VideoEncoder {
 public:
  using VideoEncoder::VideoEncoder;

  void startFrame(const rtp::VideoFrame& frame) override {
    target_ = frame.target;
    area_ = frame.changed.getBoundingRect();
    maxPayload_ = int(frame.maxPayload);
    time_ = frame.time;
    y_ = area_.tl.y;
    pending_ = 0;
  }

  bool encode(uint32_t& pixels) override {
    rfb::Rect row(area_.tl.x, y_, area_.br.x, std::min(y_ + kBlock, area_.br.y));
    rfb::Region rowRegion(row);
    for (int x = row.tl.x; x < row.br.x; x += kBlock) {
      rfb::Rect block(x, row.tl.y, std::min(x + kBlock, row.br.x), row.br.y);
      target_->getImage(pixels_, block);
      uint32_t h = hash_;
      int n = block.area();
      for (int round = 0; round < kRounds; round++)
        for (int i = 0; i < n; i++) h = (h ^ pixels_[i]) * 0x01000193u + uint32_t(round);
      hash_ = h;
      pending_ += kBytesPerBlock;
      while (pending_ >= maxPayload_) emit(maxPayload_, false, rowRegion);
    }
    pixels = uint32_t(row.area());
    y_ = row.br.y;
    bool done = y_ >= area_.br.y;
    if (done) emit(pending_, true, rowRegion);
    return done;
  }

 private:
  void emit(int length, bool marker, const rfb::Region& region) {
    std::memcpy(payload_, &hash_, sizeof hash_);
    callback_->writePacket(marker, time_, length, payload_, region, false);
    pending_ -= length;
  }

  rfb::PixelBuffer* target_ = nullptr;
  rfb::Rect area_;
  int maxPayload_ = 0;
  int64_t time_ = 0;
  int y_ = 0;
  int pending_ = 0;
  uint32_t hash_ = 0x811c9dc5u;
  uint32_t pixels_[kBlock * kBlock];
  uint8_t payload_[1500] = {};
};

class FixedCostFactory : public rtp::VideoEncoderFactory {
 public:
  rtp::VideoEncoder* createEncoder(rtp::VideoEncoderCallback* cb,
                                   const rtp::MediaFormat& f) override {
    return new FixedCostEncoder(cb, f);
  }
};

class LastPacket : public rtp::VideoPacketiser::Callback {
 public:
  void packetsReady(std::vector<rtp::VideoPacket>& packets, uint32_t, bool complete) override {
    count += int64_t(packets.size());
    ended = ended || complete;
  }
  void packetiseFailed(const char*) override {
    failed = true;
    ended = true;
  }
  int64_t count = 0;
  bool ended = false;
  bool failed = false;
};

rfb::ManagedPixelBuffer& frameBuffer() {
  static std::unique_ptr<rfb::ManagedPixelBuffer> pb;
  if (!pb) {
    pb = std::make_unique<rfb::ManagedPixelBuffer>(kFormat, rfb::Rect(0, 0, kWidth, kHeight));
    // Something other than one colour, so that the mixing has work.
    for (int y = 0; y < kHeight; y++)
      for (int x = 0; x < kWidth; x++)
        pb->setPixel(rfb::Point(x, y), uint32_t(x * 0x030507 + y * 0x0b0d11));
  }
  return *pb;
}

enum class Kind { kTimer, kThreaded };

void packetiseBeside(benchmark::State& state, Kind kind) {
  io::initSocketUtil();
  io::FdSelectManager loop;
  rfb::ManagedPixelBuffer& pb = frameBuffer();
  rtp::VideoFrame f;
  f.target = f.source = &pb;
  f.changed = rfb::Region(pb.getRect());
  f.maxPayload = kMaxPayload;
  f.time = plat::getMonoTime();

  LastPacket ready;
  std::unique_ptr<rtp::VideoPacketiser> packetiser;
  if (kind == Kind::kTimer)
    packetiser = std::make_unique<rtp::TimerVideoPacketiser>(&ready);
  else
    packetiser = std::make_unique<rtp::ThreadedVideoPacketiser>(&ready);
  FixedCostFactory factory;
  packetiser->getEncoder(kMediaFormat, &factory);

  DropPayloads dropped;
  FixedCostEncoder direct(&dropped, kMediaFormat);

  auto viaPacketiser = [&] {
    ready.ended = false;
    packetiser->packetise(f, 0x11223344);
    plat::Time end = plat::getMonoTime() + 10 * plat::kTimeUnitsPerSec;
    while (!ready.ended && plat::getMonoTime() < end) loop.processEvents(100);
    if (!ready.ended) ready.failed = true;
  };
  auto viaDirect = [&] {
    direct.startFrame(f);
    uint32_t pixels = 0;
    while (!direct.encode(pixels)) {
    }
  };
  // The first frame starts the worker thread and sizes the buffers.
  viaPacketiser();
  ready.count = 0;
  auto nothing = [] {};
  AlternatingTimes t = runAlternating(state, nothing, viaPacketiser, viaDirect);
  if (ready.failed) {
    state.SkipWithError("a frame failed or never ended");
    return;
  }
  double n = double(state.iterations());
  double packetiserMs = t.firstSeconds() * 1000 / n;
  double directMs = t.secondSeconds() * 1000 / n;
  state.counters["packetiser ms"] = packetiserMs;
  state.counters["direct ms"] = directMs;
  state.counters["goal ms"] = 1.2 * directMs + 1;
  state.counters["packetiser/direct"] = packetiserMs / directMs;
  state.counters["packets"] = double(ready.count) / n;
}

void BM_VideoPacketiseTimer(benchmark::State& state) {
  packetiseBeside(state, Kind::kTimer);
}
void BM_VideoPacketiseThreaded(benchmark::State& state) {
  packetiseBeside(state, Kind::kThreaded);
}
BENCHMARK(BM_VideoPacketiseTimer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VideoPacketiseThreaded)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
