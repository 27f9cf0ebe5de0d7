/*
 * Converts captured blocks to big-endian PCM and sends them at once in runs that fit the payload,
 * with nothing buffered here between calls. A silent run is withheld when the run before it was
 * silent too, and the first sound after silence carries the marker.
 */
#include "kqcore/libs/rtpenc/AudioEncoderPcm.h"

#include <algorithm>

#include "kqcore/base/plat/Assert.h"

namespace rtp {

AudioEncoderPcm::AudioEncoderPcm(Callback* callback, const MediaFormat& format,
                                 const aud::AudioFormat& capture, int depth)
    : AudioEncoder(callback, format),
      capture_(capture),
      outFormat_(capture),
      depth_(depth),
      channels_(format.encodingParams.isNull()
                    ? 1
                    : aud::parseChannelCountOrThrow(format.encodingParams)) {
  // A clock rate the viewer made up must not reach the converter.
  if (format.clockRate < 1) {
    plat::ExceptionFmt e("Bad clock rate %d for %s", format.clockRate, format.encodingName.c_str());
    e.setType("BadAudioCodec");
    throw e;
  }
  outFormat_.sampleRate = uint32_t(format.clockRate);
  outFormat_.setChannels(channels_);
  outFormat_.depth = uint32_t(depth);
  outFormat_.coding = aud::SampleCoding::IntBigEndian;
  converter_ = std::make_unique<aud::AudioConverter>(capture_, outFormat_);
}

void AudioEncoderPcm::encode(const uint8_t* data, uint32_t count, uint64_t position,
                             uint32_t maxPayload) {
  if (position != expected_) {
    timestamp_ = timestampAt(position, outFormat_.sampleRate, capture_.sampleRate);
    converter_->reset();
    // Makes sound after a gap carry the marker and keeps silence after it from being sent.
    prevSilent_ = true;
  }
  expected_ = position + count;
  int converted = 0;
  const uint8_t* out =
      static_cast<const uint8_t*>(converter_->convert(data, int(count), converted));

  const uint32_t frameBytes = uint32_t(channels_) * uint32_t(depth_ / 8);
  // Whole frames only: stereo L24 has 6 bytes a frame, so 1200 bytes hold 200. Zero would keep the
  // loop below from advancing.
  const uint32_t ticksPerPkt = maxPayload / frameBytes;
  PLAT_ASSERT_THROW(ticksPerPkt > 0);
  for (uint32_t i = 0; i < uint32_t(std::max(converted, 0));) {
    uint32_t n = std::min(ticksPerPkt, uint32_t(converted) - i);
    const uint8_t* run = out + size_t(i) * frameBytes;
    bool silent = aud::isSilent(outFormat_, run, int(n));
    if (!(silent && prevSilent_))
      callback_->encoded(!silent && prevSilent_, uint32_t(timestamp_), int(n * frameBytes), run);
    prevSilent_ = silent;
    // Counts withheld runs too, so the receiver sees the silence as a gap in time.
    timestamp_ += n;
    i += n;
  }
}

}  // namespace rtp
