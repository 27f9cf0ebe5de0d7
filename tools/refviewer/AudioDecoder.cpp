/*
 * Turns one codec's payloads into interleaved stereo samples, appended to the caller's vector and
 * held in the high bits of 32. The codec is fixed at construction, and only Opus creates a libopus
 * decoder. That decoder's state carries over from each decode or conceal call to the next, so
 * packets must come in playing order; PCM keeps nothing between calls.
 */
#include "tools/refviewer/AudioDecoder.h"

#include <opus.h>

#include <algorithm>

#include "tools/refviewer/ViewerError.h"

namespace refviewer {
namespace {

size_t bytesPerSample(AudioCodec codec) {
  return codec == AudioCodec::L24 ? 3 : 2;
}

// Opus conceals in whole 2.5 ms steps; the rest is silence.
constexpr size_t kConcealStep = 120;

}  // namespace

AudioDecoder::AudioDecoder(AudioCodec codec) : codec_(codec) {
  if (codec != AudioCodec::Opus) return;
  int err = OPUS_OK;
  opus_ = opus_decoder_create(kRate, kChannels, &err);
  if (!opus_ || err != OPUS_OK)
    throw ViewerError(ViewerError::Kind::Unsupported,
                      std::string("opus_decoder_create: ") + opus_strerror(err));
  pcm_.resize(kMaxOpusFrames * kChannels);
}

AudioDecoder::~AudioDecoder() {
  if (opus_) opus_decoder_destroy(opus_);
}

size_t AudioDecoder::decode(const uint8_t* data, size_t size, std::vector<int32_t>& out) {
  if (codec_ == AudioCodec::Opus) {
    // libopus takes an empty packet as a lost one and would conceal instead of failing, so it is
    // refused first; the upper bound keeps the cast to opus_int32 in range.
    if (size == 0 || size > 0x7FFFFFFF) protocolError("Opus payload of %zu bytes", size);
    int n = opus_decode(opus_, data, opus_int32(size), pcm_.data(), int(kMaxOpusFrames), 0);
    if (n < 0) protocolError("Opus payload refused: %s (%d)", opus_strerror(n), n);
    for (size_t i = 0; i < size_t(n) * kChannels; i++) out.push_back(int32_t(pcm_[i]) * 65536);
    return size_t(n);
  }
  size_t width = bytesPerSample(codec_);
  size_t frameBytes = width * kChannels;
  // Checked before anything is appended, so a refused payload leaves out as it was.
  if (size % frameBytes != 0)
    protocolError("%s payload of %zu bytes is not whole stereo frames",
                  codec_ == AudioCodec::L16 ? "L16" : "L24", size);
  out.reserve(out.size() + size / width);
  for (size_t i = 0; i < size; i += width) {
    // Network byte order, two's complement: the top byte carries the sign.
    uint32_t v = uint32_t(data[i]) << 24 | uint32_t(data[i + 1]) << 16;
    if (width == 3) v |= uint32_t(data[i + 2]) << 8;
    out.push_back(int32_t(v));
  }
  return size / frameBytes;
}

void AudioDecoder::conceal(size_t frames, std::vector<int32_t>& out) {
  size_t done = 0;
  if (opus_) {
    while (frames - done >= kConcealStep) {
      // Rounds down to whole steps: 1000 frames give 8 x 120 = 960 concealed, and the last 40
      // become zeros below.
      int step = int(std::min(frames - done, kMaxOpusFrames) / kConcealStep * kConcealStep);
      int n = opus_decode(opus_, nullptr, 0, pcm_.data(), step, 0);
      if (n <= 0) break;
      for (size_t i = 0; i < size_t(n) * kChannels; i++) out.push_back(int32_t(pcm_[i]) * 65536);
      done += size_t(n);
    }
  }
  out.insert(out.end(), (frames - done) * kChannels, 0);
}

}  // namespace refviewer
