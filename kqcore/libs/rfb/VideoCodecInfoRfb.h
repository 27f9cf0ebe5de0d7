// The SDP side of the RFB video codec: encoding name "RFB" at a clock rate
// of 100000, with the server's format parameters.
#pragma once

#include "kqcore/base/plat/String.h"
#include "kqcore/libs/rtp/VideoEncoder.h"

namespace rfb {

inline constexpr const char* videoCodecName = "RFB";
inline constexpr int videoCodecClockRate = 100000;

class VideoCodecInfoRfb : public rtp::VideoCodecInfo {
 public:
  const char* codecName() const override { return videoCodecName; }
  void addFormats(std::vector<rtp::MediaFormat>& formats, int payloadType) override;
  bool matchFormat(const rtp::MediaFormat& remote, rtp::MediaFormat* local) override;
  // "sprop-enc=...;sprop-pf=...;sprop-init-size=..."
  virtual plat::String getFmtp() = 0;

  // Name (case-sensitive), clock rate and no encoding parameters.
  static bool isRfbFormat(const rtp::MediaFormat& format);
};

}  // namespace rfb
