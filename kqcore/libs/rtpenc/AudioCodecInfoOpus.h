// The SDP side of Opus: one 48 kHz stereo format with the capture's
// channel use and rate as sprop parameters.
#pragma once

#include <cstdint>

#include "kqcore/libs/rtpenc/AudioCodec.h"

namespace plat {
class EnumParameter;
class IntParameter;
template <typename T>
class ThreadSafeParamGetter;
}  // namespace plat

namespace rtp {

class AudioCodecInfoOpus : public AudioCodecInfo {
 public:
  enum Enable { kNever = 0, kIfStereoOrMono = 1, kAlways = 2 };
  // The one RTP clock rate of Opus, whatever rate it codes at.
  static constexpr uint32_t kClockRate = 48000;
  static plat::EnumParameter& enableParam();
  static plat::IntParameter& complexityParam();
  static plat::IntParameter& bitrateParam();
  // The encoders read these on their packetizer's thread.
  static plat::ThreadSafeParamGetter<int>& complexity();
  static plat::ThreadSafeParamGetter<int>& bitrate();
  // The Opus coding rate for a capture rate: 8, 12, 16, 24 or 48 kHz.
  static uint32_t opusRate(uint32_t captureRate);

  const char* name() const override { return "opus"; }
  void addFormats(SdpMedia& media, int& nextPayloadType, const aud::AudioFormat* capture) override;
  void addFormat(const MediaFormat& offered, SdpMedia& media, int& nextPayloadType) override;
  bool acceptFormat(const MediaFormat& offered, MediaFormat* answer,
                    const aud::AudioFormat* capture, bool* goodMatch) override;
};

}  // namespace rtp
