// The SDP side of linear PCM ("L16", "L24"): the capture's own rate and
// channels, and for L16 the 48 kHz stereo and mono formats.
#pragma once

#include "kqcore/base/plat/String.h"
#include "kqcore/libs/rtpenc/AudioCodec.h"

namespace rtp {

class AudioCodecInfoPcm : public AudioCodecInfo {
 public:
  // `depth` 16 or 24.
  explicit AudioCodecInfoPcm(int depth);

  int depth() const noexcept { return depth_; }
  const char* name() const override { return name_.get(); }
  void addFormats(SdpMedia& media, int& nextPayloadType, const aud::AudioFormat* capture) override;
  void addFormat(const MediaFormat& offered, SdpMedia& media, int& nextPayloadType) override;
  bool acceptFormat(const MediaFormat& offered, MediaFormat* answer,
                    const aud::AudioFormat* capture, bool* goodMatch) override;

 private:
  // Float capture counts as 16-bit.
  bool depthMatches(const aud::AudioFormat& capture) const;
  void addUnlessPresent(SdpMedia& media, int& nextPayloadType, int clockRate,
                        const char* params) const;

  int depth_;
  plat::String name_;
};

}  // namespace rtp
