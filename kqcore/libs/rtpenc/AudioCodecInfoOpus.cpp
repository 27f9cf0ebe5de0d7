/*
 * Describes Opus to SDP: builds the offer, repeats an offered format under a new payload type and
 * judges whether one is usable, next to the settings for the encoder. The format is fixed at 48000
 * Hz and two channels, so the real capture shows only in the fmtp text and the match verdict. The
 * enable setting steers those two but does not keep the format out of an offer.
 */
#include "kqcore/libs/rtpenc/AudioCodecInfoOpus.h"

#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/aud/AudioFormat.h"
#include "kqcore/libs/rtp/SdpMedia.h"

namespace rtp {

namespace {

constexpr const char* kFmtp = "stereo=1;useinbandfec=1;usedtx=1";

// In the order of Enable, whose numbers the parameter's value is compared with.
const char* const kEnableNames[] = {"Never", "IfStereoOrMono", "Always", nullptr};

plat::String fmtpFor(const aud::AudioFormat* capture) {
  if (!capture) return plat::String(kFmtp);
  // Stereo capture at 44100 Hz gives sprop-stereo=1 and sprop-maxcapturerate=48000, as the rate is
  // rounded up to an Opus one.
  return plat::String::format("%s;sprop-stereo=%d;sprop-maxcapturerate=%u", kFmtp,
                              capture->channels > 1 ? 1 : 0,
                              AudioCodecInfoOpus::opusRate(capture->sampleRate));
}

// Made before main runs, so that the command line can set them.
[[maybe_unused]] const bool paramsMade =
    (AudioCodecInfoOpus::enableParam(), AudioCodecInfoOpus::complexity(),
     AudioCodecInfoOpus::bitrate(), true);

}  // namespace

// The local static is built on first call, so paramsMade can reach it during static
// initialization.
plat::IntParameter& AudioCodecInfoOpus::complexityParam() {
  static plat::IntParameter p(
      "_OpusComplexity",
      "The Opus encoder's computational complexity, with 10 representing the highest complexity", 7,
      true, nullptr, 0, 10);
  return p;
}

plat::IntParameter& AudioCodecInfoOpus::bitrateParam() {
  static plat::IntParameter p("_OpusBitrate",
                              "The Opus encoder's target bitrate in bits/s, or 0 to pick a "
                              "transparent-quality bitrate automatically",
                              0, true, nullptr, 0, 510000);
  return p;
}

plat::EnumParameter& AudioCodecInfoOpus::enableParam() {
  static plat::EnumParameter p(
      "_OpusEnable",
      "Offer to encode audio using Opus (Never | IfStereoOrMono | Always); the default is not to "
      "offer Opus for surround sound to avoid downmixing",
      "IfStereoOrMono", kEnableNames, true);
  return p;
}

plat::ThreadSafeParamGetter<int>& AudioCodecInfoOpus::complexity() {
  // Making the getter makes its parameter first, so the parameter is also destroyed after it.
  static plat::ThreadSafeParamGetter<int> g(complexityParam());
  return g;
}

plat::ThreadSafeParamGetter<int>& AudioCodecInfoOpus::bitrate() {
  static plat::ThreadSafeParamGetter<int> g(bitrateParam());
  return g;
}

// Rounds up to the next Opus rate: 11025 gives 12000, and anything above 24000 gives 48000.
uint32_t AudioCodecInfoOpus::opusRate(uint32_t captureRate) {
  for (uint32_t r : {8000u, 12000u, 16000u, 24000u})
    if (captureRate <= r) return r;
  return 48000;
}

void AudioCodecInfoOpus::addFormats(SdpMedia& media, int& nextPayloadType,
                                    const aud::AudioFormat* capture) {
  int enable = enableParam().getValue();
  // Six-channel capture under IfStereoOrMono loses only the sprop part here; the format is still
  // added.
  bool sprop =
      capture && (enable == kAlways || (enable == kIfStereoOrMono && capture->channels <= 2));
  plat::String fmtp = fmtpFor(sprop ? capture : nullptr);
  media.formats.emplace_back(nextPayloadType++, name(), int(kClockRate), "2", fmtp.get());
}

void AudioCodecInfoOpus::addFormat(const MediaFormat& offered, SdpMedia& media,
                                   int& nextPayloadType) {
  media.formats.emplace_back(nextPayloadType++, offered.encodingName.get(), offered.clockRate,
                             offered.encodingParams.get(), kFmtp);
}

bool AudioCodecInfoOpus::acceptFormat(const MediaFormat& offered, MediaFormat* answer,
                                      const aud::AudioFormat* capture, bool* goodMatch) {
  if (!(offered.encodingParams == "2") || offered.clockRate != int(kClockRate)) return false;
  if (answer) answer->fmtp = fmtpFor(capture);
  // Without a capture, `goodMatch` keeps the caller's value. A setting that rules Opus out makes
  // it false, yet the format is still accepted.
  if (capture && goodMatch) {
    int enable = enableParam().getValue();
    *goodMatch = enable == kAlways || (enable == kIfStereoOrMono && capture->channels < 3);
  }
  return true;
}

}  // namespace rtp
