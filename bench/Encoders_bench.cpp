// Raw and Hextile on a full 1920x1080 frame, desktop-like and noisy, beside
// a memcpy of the frame's bytes (the bound for Raw). Argument: bits per pixel.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench/EncoderFrames.h"
#include "kqcore/base/rdr/FixedMemOutStream.h"
#include "kqcore/base/rfb/ManagedPixelBuffer.h"
#include "kqcore/libs/rfbenc/HextileEncoder.h"
#include "kqcore/libs/rfbenc/RawEncoder.h"

namespace {

using encbench::formatOf;
using encbench::kHeight;
using encbench::kWidth;
using encbench::noiseFrame;
using encbench::setCounters;
using rfb::ColourEntry;
using rfb::ManagedPixelBuffer;
using rfb::PixelFormat;
using rfb::Rect;

uint32_t pixel(const PixelFormat& pf, uint32_t r, uint32_t g, uint32_t b) {
  return PixelFormat::pixelFromRGB(pf, ColourEntry{r, g, b}, nullptr);
}

// Flat backdrop with a gradient title band, windows with lines of text-like
// strokes, and a few solid panels.
std::unique_ptr<ManagedPixelBuffer> desktopFrame(int bpp) {
  PixelFormat pf = formatOf(bpp);
  auto pb = std::make_unique<ManagedPixelBuffer>(pf, Rect(0, 0, kWidth, kHeight));
  // A fixed seed draws the same picture on every run, which keeps sizes and times comparable.
  std::mt19937 rng(3);
  pb->fillRect(pb->getRect(), pixel(pf, 40, 80, 120));
  pb->fillGradient(Rect(0, 0, kWidth, 200), ColourEntry{10, 30, 90}, ColourEntry{90, 160, 220});
  // Drawn over the backdrop in this order. The second window starts at y 150 and so covers part of
  // the gradient band, which reaches down to 200.
  const Rect windows[] = {Rect(100, 240, 1000, 900), Rect(1050, 150, 1850, 700),
                          Rect(1100, 760, 1800, 1040)};
  for (const Rect& w : windows) {
    pb->fillRect(w, pixel(pf, 250, 250, 250));
    pb->fillRect(Rect(w.tl.x, w.tl.y, w.br.x, w.tl.y + 24), pixel(pf, 200, 200, 210));
    uint32_t ink = pixel(pf, 20, 20, 20);
    // Lines are 18 pixels apart and start below the 24-pixel title bar. In the first window y runs
    // from 280 to 874, and the lowest stroke ends at 893, inside the window's 900.
    for (int y = w.tl.y + 40; y + 12 < w.br.y - 10; y += 18)
      for (int x = w.tl.x + 12; x < w.br.x - 20;) {
        // Words are 20 to 79 pixels wide. The last one on a line may pass the window's right edge,
        // but even in the window ending at 1850 a stroke reaches at most 1911, still inside the
        // 1920-pixel frame.
        int word = 20 + int(rng() % 60);
        for (int i = 0; i < word * 2; i++) {
          int sx = x + int(rng() % word), sy = y + int(rng() % 12);
          // Either one pixel wide and 1 to 8 tall, or 1 to 4 wide and one tall.
          pb->fillRect(rng() & 1 ? Rect(sx, sy, sx + 1, sy + 1 + int(rng() % 8))
                                 : Rect(sx, sy, sx + 1 + int(rng() % 4), sy + 1),
                       ink);
        }
        x += word + 8;
      }
  }
  pb->fillRect(Rect(0, kHeight - 40, kWidth, kHeight), pixel(pf, 30, 30, 30));
  return pb;
}

// A writer into one reused buffer, large enough for any rectangle of a frame.
class BufferCallback : public rfb::EncoderCallback {
 public:
  explicit BufferCallback(size_t size) : buf_(size) {}
  // Starts again at the front of the same buffer for each rectangle, so written() tells the length
  // of the latest one, not a running total.
  rdr::OutStream* startRect(const Rect&, int, bool) override {
    out_.setBuffer(buf_.data(), int(buf_.size()));
    return &out_;
  }
  void endRect(bool) override { benchmark::DoNotOptimize(buf_.data()); }
  int written() { return out_.length(); }

 private:
  std::vector<uint8_t> buf_;
  rdr::FixedMemOutStream out_;
};

void BM_Memcpy(benchmark::State& state) {
  int bpp = int(state.range(0));
  // At 32 bits per pixel this is 8,294,400 bytes.
  size_t bytes = size_t(kWidth) * kHeight * bpp / 8;
  std::vector<uint8_t> src(bytes, 1), dst(bytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  setCounters(state, double(bytes));
}
BENCHMARK(BM_Memcpy)->Arg(32)->Arg(16)->Arg(8);

template <typename E>
void encodeFrame(benchmark::State& state, bool desktop) {
  int bpp = int(state.range(0));
  auto pb = desktop ? desktopFrame(bpp) : noiseFrame(bpp);
  // Five bytes per pixel give 10,368,000, which leaves 2,073,600 beyond the raw pixels at 32 bits
  // for what an encoding adds.
  BufferCallback cb(size_t(kWidth) * kHeight * 5);
  E enc(&cb, 0);
  for (auto _ : state) enc.writeRect(pb->getRect(), pb.get(), pb.get());
  // The length comes from the last pass alone, so bytes/pixel describes one frame however many
  // iterations ran.
  setCounters(state, double(cb.written()));
}

void BM_Raw(benchmark::State& state, bool desktop) {
  encodeFrame<rfb::RawEncoder>(state, desktop);
}
void BM_Hextile(benchmark::State& state, bool desktop) {
  encodeFrame<rfb::HextileEncoder>(state, desktop);
}
BENCHMARK_CAPTURE(BM_Raw, desktop, true)->Arg(32)->Arg(16)->Arg(8);
BENCHMARK_CAPTURE(BM_Raw, noise, false)->Arg(32)->Arg(16)->Arg(8);
BENCHMARK_CAPTURE(BM_Hextile, desktop, true)->Arg(32)->Arg(16)->Arg(8);
BENCHMARK_CAPTURE(BM_Hextile, noise, false)->Arg(32)->Arg(16)->Arg(8);

}  // namespace
