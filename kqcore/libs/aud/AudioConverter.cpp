/*
 * Turns a block of interleaved frames in one audio format into a block in another by chaining up
 * to three steps: channel mapping, resampling and sample coding. Each step takes the running
 * format and data pointer, and either hands the pointer on untouched or writes to a buffer of its
 * own. The running format must describe the data after each step, since the next one decides from
 * it what is left to do. Resampling keeps history between calls, so consecutive blocks must arrive
 * in order, with reset() at a break.
 */
#include "kqcore/libs/aud/AudioConverter.h"

#include <speex/speex_resampler.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/aud/SampleKind.h"

namespace aud {

using detail::dispatch;
using detail::SampleKind;
using detail::sampleKind;

namespace {

[[maybe_unused]] const bool qualityDeclared = [] {
  AudioConverter::resampleQualityParam();
  return true;
}();

// Grows `buf` to hold `bytes`, never shrinking it.
unsigned char* ensure(plat::MBuf<unsigned char>& buf, size_t bytes) {
  // Buffer lengths are int, so a larger count would not survive the casts below.
  if (bytes > size_t(INT_MAX)) throw plat::Exception("Audio block too large");
  // A first request for 400 bytes allocates kMinBufferBytes, 1000, and a later one for 900 reuses
  // it. Callers write their whole block afterwards, so old contents need not be kept.
  if (size_t(buf.length()) < bytes) {
    int len =
        int(bytes) > AudioConverter::kMinBufferBytes ? int(bytes) : AudioConverter::kMinBufferBytes;
    buf.assign(nullptr, 0, len);
  }
  return buf.data();
}

size_t blockBytes(const AudioFormat& f, int frames) {
  return size_t(frames) * size_t(f.frameBytes());
}

AudioFormat asFloat(const AudioFormat& f) {
  AudioFormat r = f;
  r.coding = SampleCoding::Float;
  r.depth = 32;
  return r;
}

void takeLayout(AudioFormat& f, const AudioFormat& layout) {
  f.channels = layout.channels;
  std::memcpy(f.positions, layout.positions, sizeof f.positions);
}

// Between integers the samples stay integers, so equal depths lose nothing. Going from 16 to 24
// bits multiplies by 256, with the shift done unsigned because the value may be negative: 0x8001
// becomes 0x800100. Going from 24 to 16 bits shifts right arithmetically, which rounds down: -1
// stays -1 and 255 becomes 0.
template <SampleKind A, SampleKind B>
void convertLoop(const unsigned char* src, unsigned char* dst, size_t samples) {
  constexpr int kA = detail::kBytes<A>, kB = detail::kBytes<B>;
  if constexpr (A != SampleKind::F32 && B != SampleKind::F32) {
    for (size_t s = 0; s < samples; s++) {
      int32_t v = detail::loadInt<A>(src + s * kA);
      if constexpr (!detail::kIs24<A> && detail::kIs24<B>) v = int32_t(uint32_t(v) << 8);
      if constexpr (detail::kIs24<A> && !detail::kIs24<B>) v >>= 8;
      detail::storeInt<B>(dst + s * kB, v);
    }
  } else {
    for (size_t s = 0; s < samples; s++)
      detail::store<B>(dst + s * kB, detail::load<A>(src + s * kA));
  }
}

}  // namespace

plat::IntParameter& AudioConverter::resampleQualityParam() {
  static plat::IntParameter p("AudioResampleQuality",
                              "Quality level for resampling operations: -1 to use linear "
                              "interpolation, 0 to 10 to use the libspeexdsp resampler "
                              "(bandlimited interpolation with windowed sinc filters)",
                              3, true, nullptr, -1, 10);
  return p;
}

AudioConverter::AudioConverter(const AudioFormat& in, const AudioFormat& out)
    : in_(in), out_(out), quality_(resampleQualityParam()) {
  // Formats come from captures: refuse nonsense rather than divide by a zero
  // rate or reach a fatal assertion on the first block.
  if (!in.isValid() || !out.isValid()) throw plat::Exception("Invalid audio format for conversion");
  if (!in.equalChannels(out)) map_ = ChannelMap(in, out);
}

AudioConverter::~AudioConverter() {
  if (speex_) speex_resampler_destroy(speex_);
}

void AudioConverter::reset() {
  // At phase 0 the next output falls on the block's first frame, so the previous frame has no
  // weight.
  phase_ = 0;
  for (int c = 0; c < lastFrame_.length(); c++) lastFrame_[c] = 0;
  if (speex_) {
    int err = speex_resampler_reset_mem(speex_);
    PLAT_ASSERT(err == RESAMPLER_ERR_SUCCESS);
  }
}

bool AudioConverter::needsArithmetic(const AudioFormat& in, const AudioFormat& out) {
  if (in.sampleRate != out.sampleRate) return true;
  if (in.equalChannels(out)) return false;
  // An empty selection means that some output needs the gain matrix; otherwise each output copies
  // one input or is silent.
  return ChannelMap(in, out).selection.empty();
}

const void* AudioConverter::convertSamples(const AudioFormat& a, const AudioFormat& b,
                                           const void* data, int frames) {
  PLAT_ASSERT(a.equalChannels(b));
  PLAT_ASSERT(a.sampleRate == b.sampleRate);
  SampleKind ka = sampleKind(a), kb = sampleKind(b);
  if (frames <= 0 || ka == kb) return data;
  size_t samples = size_t(frames) * a.channels;
  unsigned char* dst = ensure(convBuf_, blockBytes(b, frames));
  // `data` must not lie in convBuf_: growing the buffer may have replaced it, and the loop would
  // overwrite samples still to be read.
  PLAT_ASSERT(dst != data);
  const auto* src = static_cast<const unsigned char*>(data);
  auto bad = [&] { detail::badCodingDepth(ka == SampleKind::Bad ? a : b); };
  dispatch(
      ka,
      [&]<SampleKind A>() {
        dispatch(
            kb, [&]<SampleKind B>() { convertLoop<A, B>(src, dst, samples); }, bad);
      },
      bad);
  return dst;
}

// A selection moves bytes and keeps the coding of `f`; a matrix leaves the block as 32-bit Float.
const void* AudioConverter::mapChannels(AudioFormat& f, const void* data, int frames) {
  if (map_.empty()) return data;
  const int inCh = map_.inChannels, outCh = map_.outChannels;
  if (!map_.selection.empty()) {
    const int bytes = f.sampleBytes();
    const auto* src = static_cast<const unsigned char*>(data);
    takeLayout(f, out_);
    unsigned char* dst = ensure(mapBuf_, blockBytes(f, frames));
    for (int n = 0; n < frames; n++) {
      const unsigned char* frame = src + size_t(n) * inCh * bytes;
      unsigned char* o = dst + size_t(n) * outCh * bytes;
      for (int j = 0; j < outCh; j++, o += bytes) {
        int i = map_.selection[j];
        // Zero bytes are silence in signed integer and Float codings alike. The selection {0, 1,
        // -1} copies left and right and clears the third channel.
        if (i < 0)
          std::memset(o, 0, size_t(bytes));
        else
          std::memcpy(o, frame + i * bytes, size_t(bytes));
      }
    }
    return dst;
  }
  AudioFormat ff = asFloat(f);
  const auto* src = static_cast<const float*>(convertSamples(f, ff, data, frames));
  f = ff;
  takeLayout(f, out_);
  auto* dst = reinterpret_cast<float*>(ensure(mapBuf_, blockBytes(f, frames)));
  const float* gains = map_.matrix.data();
  for (int n = 0; n < frames; n++) {
    const float* x = src + size_t(n) * inCh;
    float* y = dst + size_t(n) * outCh;
    for (int j = 0; j < outCh; j++) {
      float sum = 0;
      const float* row = gains + j * inCh;
      // Each matrix row belongs to one output: gains {0.5, 0.5} turn 0.2 and 0.6 into 0.4.
      // Skipping zero gains also keeps a NaN in an unused input out of the sum, as 0 * NaN is NaN.
      for (int i = 0; i < inCh; i++)
        if (row[i] != 0.0f) sum += row[i] * x[i];
      y[j] = sum;
    }
  }
  return dst;
}

// Output n lies at n * step + phase_ in input frames, where frame 0 is data[0] and frame -1 is
// lastFrame_. `frames` must be at least 1, which resampleOnly ensures.
const void* AudioConverter::resampleLinear(const AudioFormat& f, const float* data, int frames,
                                           int& outFrames) {
  const int k = int(f.channels);
  const double step = double(f.sampleRate) / double(out_.sampleRate);
  if (lastFrame_.length() < k) lastFrame_ = plat::MBuf<float>(k);
  // Outputs before data[0] come first, between the previous block's last frame and this one's
  // first. With step 0.5 and phase_ -1, positions -1 and -0.5 give k0 = 2.
  int k0 = 0;
  while (std::floor(k0 * step + phase_) < 0) k0++;
  // Stops at the first output whose right neighbour would lie past the block. For 441 frames from
  // 44100 to 48000 at phase 0, output 478 at 439.16 uses frames 439 and 440, while output 479 at
  // 440.08 would need frame 441, so m is 479.
  int m = k0;
  while (std::floor(m * step + phase_) + 1 < frames) m++;
  auto* dst = reinterpret_cast<float*>(ensure(resampleBuf_, size_t(m) * k * sizeof(float)));
  const float* last = lastFrame_.data();
  for (int n = 0; n < m; n++) {
    double p = n * step + phase_;
    double i = std::floor(p);
    double t = p - i;
    const float* left = n < k0 ? last : data + size_t(i) * k;
    const float* right = n < k0 ? data : left + k;
    float* y = dst + size_t(n) * k;
    for (int c = 0; c < k; c++) y[c] = float(double(left[c]) * (1 - t) + double(right[c]) * t);
  }
  // Moves the origin to the next block: 479 * 0.91875 - 441 = -0.91875. The result is not below
  // -1, so one remembered frame is enough.
  phase_ = m * step + phase_ - frames;
  std::memcpy(lastFrame_.data(), data + size_t(frames - 1) * k, size_t(k) * sizeof(float));
  outFrames = m;
  return dst;
}

const void* AudioConverter::resampleSpeex(const AudioFormat& f, const float* data, int frames,
                                          int& outFrames) {
  if (!speex_) {
    int err = 0;
    speex_ = speex_resampler_init(f.channels, f.sampleRate, out_.sampleRate, quality_, &err);
    if (!speex_ || err != RESAMPLER_ERR_SUCCESS) {
      if (speex_) speex_resampler_destroy(speex_);
      // Left null, so that the next block tries again and the destructor does not free it twice.
      speex_ = nullptr;
      throw plat::ExceptionFmt("speex_resampler_init: %s (%d)", speex_resampler_strerror(err), err);
    }
  }
  // Multiplied in 64 bits, as frames times rate can pass 32. For 441 frames from 44100 to 48000 it
  // gives 480 + 128 = 608 frames; the spare room lets the resampler take in all of its input.
  uint64_t capacity = uint64_t(frames) * out_.sampleRate / f.sampleRate + 128;
  auto* dst =
      reinterpret_cast<float*>(ensure(resampleBuf_, size_t(capacity) * f.channels * sizeof(float)));
  spx_uint32_t inSamples = spx_uint32_t(frames);
  spx_uint32_t outSamples = spx_uint32_t(capacity);
  int err = speex_resampler_process_interleaved_float(speex_, data, &inSamples, dst, &outSamples);
  if (err != RESAMPLER_ERR_SUCCESS)
    throw plat::ExceptionFmt("speex_resampler_process_interleaved_float: %s (%d)",
                             speex_resampler_strerror(err), err);
  int inSamples_ = frames;
  // Unconsumed input would be lost, as nothing carries it to the next call.
  PLAT_ASSERT(inSamples == (unsigned)inSamples_);
  outFrames = int(outSamples);
  return dst;
}

const void* AudioConverter::resampleFloat(AudioFormat& f, const void* data, int frames,
                                          int& outFrames) {
  AudioFormat ff = asFloat(f);
  const auto* src = static_cast<const float*>(convertSamples(f, ff, data, frames));
  const void* result = quality_ < 0 ? resampleLinear(ff, src, frames, outFrames)
                                    : resampleSpeex(ff, src, frames, outFrames);
  f = ff;
  f.sampleRate = out_.sampleRate;
  return result;
}

const void* AudioConverter::resampleOnly(AudioFormat& f, const void* data, int frames,
                                         int& outFrames) {
  outFrames = frames;
  if (f.sampleRate == out_.sampleRate) return data;
  if (frames <= 0) {
    // Nothing to resample, but the block is in the output rate now: the
    // steps after this one compare rates.
    outFrames = 0;
    f.sampleRate = out_.sampleRate;
    return data;
  }
  return resampleFloat(f, data, frames, outFrames);
}

const void* AudioConverter::convert(const void* data, int frames, int& outFrames) {
  outFrames = frames < 0 ? 0 : frames;
  frames = outFrames;
  AudioFormat f = in_;
  if (in_.sampleRate == out_.sampleRate && in_.channels == out_.channels) {
    if (in_.equalChannels(out_) && in_.depth == out_.depth && in_.coding == out_.coding)
      return data;
    const void* p = mapChannels(f, data, frames);
    return convertSamples(f, out_, p, frames);
  }
  if (in_.channels > out_.channels) {
    const void* p = mapChannels(f, data, frames);
    p = resampleOnly(f, p, frames, outFrames);
    return convertSamples(f, out_, p, outFrames);
  }
  const void* p = resampleOnly(f, data, frames, outFrames);
  p = mapChannels(f, p, outFrames);
  return convertSamples(f, out_, p, outFrames);
}

// Maps to the largest standard layout allowed, counts the outputs that receive something, then
// looks for the smallest layout that still feeds as many.
AudioFormat AudioFormat::withStandardLayout(const AudioFormat& format) {
  PLAT_ASSERT(format.isValid());
  AudioFormat result = format;
  int n = int(format.channels) < kMaxStandardChannels ? int(format.channels) : kMaxStandardChannels;
  result.setChannels(n);
  if (!(format.channels <= uint32_t(kMaxStandardChannels) && format.equalChannels(result))) {
    int used = ChannelMap(format, result).countUsedOutputs();
    // Counting down and overwriting leaves the smallest match. Fewer than `used` channels could
    // not feed that many outputs, and the bound of 1 keeps the search from reaching zero channels.
    for (int k = n - 1; k >= (used > 1 ? used : 1); k--) {
      AudioFormat candidate = format;
      candidate.setChannels(k);
      if (ChannelMap(format, candidate).countUsedOutputs() >= used) result = candidate;
    }
  }
  result.sampleRate = uint32_t(standardSampleRateAtLeast(int(format.sampleRate)));
  return result;
}

}  // namespace aud
