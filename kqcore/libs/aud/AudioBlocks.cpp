/*
 * Fades, blends and shortens blocks of interleaved samples in whatever format they have. Each loop
 * is compiled once per sample kind and picked at run time by dispatch, with load and store
 * converting to and from float. dropFrames builds on crossfade to hide the cut it makes.
 */
#include "kqcore/libs/aud/AudioBlocks.h"

#include <cstring>

#include "kqcore/libs/aud/SampleKind.h"

namespace aud {

using detail::dispatch;
using detail::SampleKind;
using detail::sampleKind;

namespace {
// Small blocks share one minimum size, so slight changes of length do not make the work buffer
// grow again.
constexpr int kMinWorkBytes = 1000;
}

void fadeIn(const AudioFormat& format, void* data, int frames) {
  if (frames <= 0) return;
  auto* p = static_cast<unsigned char*>(data);
  // The ramp runs over samples, not frames: 2 stereo frames are 4 samples with gains 0, 0.25, 0.5
  // and 0.75. Full level is due at the sample after the block. A format without a known sample
  // kind leaves the data as it is.
  const size_t total = size_t(frames) * format.channels;
  dispatch(
      sampleKind(format),
      [&]<SampleKind K>() {
        for (size_t i = 0; i < total; i++) {
          unsigned char* s = p + i * detail::kBytes<K>;
          detail::store<K>(s, detail::load<K>(s) * float(double(i) / double(total)));
        }
      },
      [] {});
}

void crossfade(const AudioFormat& format, void* dest, const void* src, int frames) {
  if (frames <= 0) return;
  auto* d = static_cast<unsigned char*>(dest);
  const auto* s = static_cast<const unsigned char*>(src);
  const size_t total = size_t(frames) * format.channels;
  dispatch(
      sampleKind(format),
      [&]<SampleKind K>() {
        for (size_t i = 0; i < total; i++) {
          // `t` stays below 1, so the first sample is all `dest` and the last still holds a little
          // of it.
          double t = double(i) / double(total);
          unsigned char* o = d + i * detail::kBytes<K>;
          double v = double(detail::load<K>(o)) * (1 - t) +
                     double(detail::load<K>(s + i * detail::kBytes<K>)) * t;
          detail::store<K>(o, float(v));
        }
      },
      [] {});
}

const void* dropFrames(plat::MBuf<unsigned char>& work, const AudioFormat& format, int maxDrop,
                       const void* data, int& frames, int& drop) {
  // Silence is looked for only when the whole block is due to go, which spares the scan otherwise.
  if (drop > maxDrop || (drop >= frames && isSilent(format, data, frames))) {
    drop = frames;
    frames = 0;
    return nullptr;
  }
  // At most half may go, because the blend needs as many kept frames as are dropped. Of 100 frames
  // with a drop of 80, 50 go and all 50 kept ones are blended. A negative drop becomes 0.
  int n = drop < frames / 2 ? drop : frames / 2;
  if (n < 0) n = 0;
  drop = n;
  const size_t fb = size_t(format.frameBytes());
  const size_t keep = size_t(frames - n);
  const size_t bytes = keep * fb;
  if (size_t(work.length()) < bytes)
    work.assign(nullptr, 0, bytes > size_t(kMinWorkBytes) ? int(bytes) : kMinWorkBytes);
  const auto* in = static_cast<const unsigned char*>(data);
  std::memcpy(work.data(), in, bytes);
  // With 100 frames and a drop of 20, frames 0 to 79 are copied and frames 60 to 79 blend into
  // input frames 80 to 99. The result thus closes on the end of the input and joins the next
  // block. The input itself is not changed.
  crossfade(format, work.data() + (keep - size_t(n)) * fb, in + keep * fb, n);
  frames -= n;
  return work.data();
}

}  // namespace aud
