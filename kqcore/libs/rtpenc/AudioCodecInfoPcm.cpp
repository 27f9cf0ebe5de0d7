/*
 * Offers and judges linear PCM of one bit depth, which also forms the encoding name. An offer
 * starts with the capture's own rate and channels if the depth matches, and 16-bit adds two fixed
 * 48 kHz formats. Acceptance turns on depth and a readable channel count, while rate and channels
 * decide only how good the match is.
 */
#include "kqcore/libs/rtpenc/AudioCodecInfoPcm.h"

#include "kqcore/libs/aud/AudioFormat.h"
#include "kqcore/libs/rtp/SdpMedia.h"

namespace rtp {

AudioCodecInfoPcm::AudioCodecInfoPcm(int depth)
    : depth_(depth), name_(plat::String::format("L%d", depth)) {}

bool AudioCodecInfoPcm::depthMatches(const aud::AudioFormat& capture) const {
  int d = capture.coding == aud::SampleCoding::Float ? 16 : int(capture.depth);
  return d == depth_;
}

void AudioCodecInfoPcm::addUnlessPresent(SdpMedia& media, int& nextPayloadType, int clockRate,
                                         const char* params) const {
  // 16-bit stereo capture at 48000 Hz already yields the fixed stereo format, so the second
  // request is dropped and uses up no payload type.
  for (const MediaFormat& mf : media.formats)
    if (mf.encodingName == name_ && mf.clockRate == clockRate && mf.encodingParams == params)
      return;
  media.formats.emplace_back(nextPayloadType++, name_.get(), clockRate, params, nullptr);
}

void AudioCodecInfoPcm::addFormats(SdpMedia& media, int& nextPayloadType,
                                   const aud::AudioFormat* capture) {
  if (capture && depthMatches(*capture)) {
    aud::AudioFormat std = aud::AudioFormat::withStandardLayout(*capture);
    plat::String params;
    // Mono leaves the count out; acceptFormat reads an absent count as one channel.
    if (std.channels != 1) params = plat::String::format("%u", unsigned(std.channels));
    addUnlessPresent(media, nextPayloadType, int(capture->sampleRate), params.get());
  }
  if (depth_ == 16) {
    addUnlessPresent(media, nextPayloadType, 48000, "2");
    addUnlessPresent(media, nextPayloadType, 48000, nullptr);
  }
}

void AudioCodecInfoPcm::addFormat(const MediaFormat& offered, SdpMedia& media,
                                  int& nextPayloadType) {
  media.formats.emplace_back(nextPayloadType++, offered.encodingName.get(), offered.clockRate,
                             offered.encodingParams.get(), nullptr);
}

bool AudioCodecInfoPcm::acceptFormat(const MediaFormat& offered, MediaFormat* /*answer*/,
                                     const aud::AudioFormat* capture, bool* goodMatch) {
  int channels = 1;
  if (!offered.encodingParams.isNull() && !aud::parseChannelCount(channels, offered.encodingParams))
    return false;
  if (!capture) return true;
  if (!depthMatches(*capture)) return false;
  // For 16-bit stereo capture at 44100 Hz, an offered 48000 Hz stereo format is accepted but is no
  // good match.
  if (goodMatch)
    *goodMatch = offered.clockRate == int(capture->sampleRate) &&
                 channels == int(aud::AudioFormat::withStandardLayout(*capture).channels);
  return true;
}

}  // namespace rtp
