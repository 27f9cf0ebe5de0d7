/*
 * Turns captured blocks into Opus packets: converts them to float at a rate Opus supports,
 * collects the frames, cuts them into the longest Opus frames that fit the payload, and hands the
 * packets to the callback. Leftover frames, the timestamp and the length of the current silence
 * carry over from one encode call to the next, which relies on blocks following each other by
 * position. A jump in position goes through restart, which rebuilds that state. Refusals by
 * libopus surface as OpusException.
 */
#include "kqcore/libs/rtpenc/AudioEncoderOpus.h"

#include <opus/opus.h>

#include <algorithm>
#include <cstring>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/rtpenc/OpusException.h"

namespace rtp {

namespace {

constexpr uint32_t kDepthFloat = 32;

}  // namespace

AudioEncoderOpus::AudioEncoderOpus(Callback* callback, const MediaFormat& format,
                                   const aud::AudioFormat& capture)
    : AudioEncoder(callback, format), capture_(capture), encFormat_(capture) {
  const int opusRate = int(AudioCodecInfoOpus::kClockRate);
  const MediaFormat& mf = format;
  PLAT_ASSERT_THROW(mf.clockRate == opusRate);
  encFormat_.sampleRate = AudioCodecInfoOpus::opusRate(capture.sampleRate);
  // Captures with more than two channels are mixed to stereo by the converter, so 5.1 sound is
  // encoded as two channels.
  encFormat_.setChannels(capture.channels < 2 ? 1 : 2);
  encFormat_.depth = kDepthFloat;
  encFormat_.coding = aud::SampleCoding::Float;
  converter_ = std::make_unique<aud::AudioConverter>(capture_, encFormat_);

  int err = OPUS_OK;
  opus_ = opus_encoder_create(opus_int32(encFormat_.sampleRate), int(encFormat_.channels),
                              OPUS_APPLICATION_AUDIO, &err);
  if (err != OPUS_OK || !opus_) {
    opus_ = nullptr;
    throw OpusException("opus_encoder_create", err);
  }
  try {
    // A 16-bit capture gives 15 and a 24-bit one 23. Float is treated like 16-bit, as its 32 bits
    // say nothing about its real precision.
    int lsbDepth = capture.coding == aud::SampleCoding::Float ? 15 : int(capture.depth) - 1;
    int rate = AudioCodecInfoOpus::bitrate().get();
    ctl("opus_encoder_ctl/OPUS_SET_INBAND_FEC", opus_encoder_ctl(opus_, OPUS_SET_INBAND_FEC(1)));
    ctl("opus_encoder_ctl/OPUS_SET_LSB_DEPTH",
        opus_encoder_ctl(opus_, OPUS_SET_LSB_DEPTH(lsbDepth)));
    ctl("opus_encoder_ctl/OPUS_SET_COMPLEXITY",
        opus_encoder_ctl(opus_, OPUS_SET_COMPLEXITY(AudioCodecInfoOpus::complexity().get())));
    // A parameter value of 0 leaves the bit rate to libopus.
    ctl("opus_encoder_ctl/OPUS_SET_BITRATE",
        opus_encoder_ctl(opus_, OPUS_SET_BITRATE(rate == 0 ? OPUS_AUTO : rate)));
  } catch (...) {
    // The destructor does not run when a constructor throws, so the encoder has to be freed here.
    opus_encoder_destroy(opus_);
    throw;
  }
}

AudioEncoderOpus::~AudioEncoderOpus() {
  opus_encoder_destroy(opus_);
}

void AudioEncoderOpus::ctl(const char* what, int result) const {
  if (result != OPUS_OK) throw OpusException(what, result);
}

uint32_t AudioEncoderOpus::frameSize(uint64_t frames, uint32_t rate) {
  // Ordered from longest to shortest, so the first size that fits is the longest. At 48 kHz they
  // are 2880, 1920, 960, 480, 240 and 120: 1919 frames give 960.
  const uint32_t sizes[] = {rate * 2880 / 48000, rate / 25,  rate / 50,
                            rate / 100,          rate / 200, rate / 400};
  for (uint32_t s : sizes)
    if (s <= frames) return s;
  // This can be more than `frames`, so a caller must make sure that it has 2.5 ms of sound.
  return rate / 400;
}

void AudioEncoderOpus::restart(uint64_t position) {
  timestamp_ = timestampAt(position, AudioCodecInfoOpus::kClockRate, capture_.sampleRate);
  converter_->reset();
  // The buffered frames belong before the gap; kept, they would go out under the new timestamp.
  bufFrames_ = 0;
  // A gap counts as a long silence, so the next sound carries the marker.
  silence_ = 2 * uint64_t(encFormat_.sampleRate);
  ctl("opus_encoder_ctl/OPUS_RESET_STATE", opus_encoder_ctl(opus_, OPUS_RESET_STATE));
}

void AudioEncoderOpus::encode(const uint8_t* data, uint32_t count, uint64_t position,
                              uint32_t maxPayload) {
  // A first block at position 0 matches the initial value and so starts without a marker; one at
  // another position restarts.
  if (position != expected_) restart(position);
  expected_ = position + count;

  const uint32_t channels = encFormat_.channels;
  const uint32_t rate = encFormat_.sampleRate;
  int converted = 0;
  const float* in = static_cast<const float*>(converter_->convert(data, int(count), converted));
  if (converted > 0) {
    size_t need = (size_t(bufFrames_) + size_t(converted)) * channels;
    // Resizing keeps the leftover frames at the front; the new ones are appended behind them.
    if (samples_.size() < need) samples_.resize(std::max<size_t>(need, 1000 / sizeof(float)));
    std::memcpy(samples_.data() + size_t(bufFrames_) * channels, in,
                size_t(converted) * channels * sizeof(float));
    bufFrames_ += uint32_t(converted);
  }
  // Never empty, so that libopus gets a real buffer even for a zero size.
  if (out_.size() < std::max<uint32_t>(maxPayload, 1))
    out_.resize(std::max<uint32_t>(maxPayload, 1));

  opus_int32 bitrate = 0;
  ctl("opus_encoder_ctl/OPUS_GET_BITRATE", opus_encoder_ctl(opus_, OPUS_GET_BITRATE(&bitrate)));
  // The clamp keeps the divisor above zero. At 64000 bit/s this is 8000 bytes, so a 160-byte
  // payload holds 160 x 48000 / 8000 = 960 frames, or 20 ms.
  uint64_t bytesPerSecond = std::max<uint64_t>(1, uint64_t(std::max(bitrate, 8)) / 8);
  uint32_t largest = frameSize(uint64_t(maxPayload) * rate / bytesPerSecond, rate);
  // Less than 10 ms waits for the next block, unless the payload has room only for shorter frames.
  uint32_t smallest = std::min(largest, frameSize(rate / 100, rate));

  const uint64_t longSilence = 2 * uint64_t(rate);
  uint32_t i = 0;
  for (;;) {
    // With 1440 frames buffered at 48 kHz and room for 60 ms, the loop sends 960 and then 480.
    uint32_t take = std::min(bufFrames_ - i, largest);
    if (take < smallest || take == 0) break;
    uint32_t n = frameSize(take, rate);
    PLAT_ASSERT_THROW(n <= bufFrames_ - i);
    const float* frames = samples_.data() + size_t(i) * channels;
    opus_int32 len = opus_encode_float(opus_, frames, int(n), out_.data(), opus_int32(maxPayload));
    if (len < 0) throw OpusException("opus_encode_float", int(len));
    bool silent = aud::isSilent(encFormat_, frames, int(n));
    // Silence is still encoded after two seconds, just not sent, so the encoder's state stays
    // continuous. silence_ is updated after this test and so counts the silence before this frame.
    if (!silent || silence_ < longSilence)
      callback_->encoded(!silent && silence_ >= longSilence, uint32_t(timestamp_), int(len),
                         out_.data());
    // Converts to 48 kHz ticks: 160 frames at 16 kHz advance it by 480. It moves on for unsent
    // frames too.
    timestamp_ += n * AudioCodecInfoOpus::kClockRate / rate;
    silence_ = silent ? silence_ + n : 0;
    i += n;
  }
  if (i > 0) {
    // The ranges may overlap, hence memmove.
    std::memmove(samples_.data(), samples_.data() + size_t(i) * channels,
                 size_t(bufFrames_ - i) * channels * sizeof(float));
    bufFrames_ -= i;
  }
}

void AudioEncoderOpus::setLossRate(float loss) {
  // NaN and out-of-range rates from a receiver report land in 0..100.
  int perc = loss > 0 ? int(100 * std::min(loss, 1.0f)) : 0;
  ctl("opus_encoder_ctl/OPUS_SET_PACKET_LOSS_PERC",
      opus_encoder_ctl(opus_, OPUS_SET_PACKET_LOSS_PERC(perc)));
  // NaN fails this comparison as well and selects the automatic signal type.
  ctl("opus_encoder_ctl/OPUS_SET_SIGNAL",
      opus_encoder_ctl(opus_, OPUS_SET_SIGNAL(loss > 0.03f ? OPUS_SIGNAL_MUSIC : OPUS_AUTO)));
}

}  // namespace rtp
