/*
 * Adds the RFB video codec to a list of formats and recognises it in the peer's, with getFmtp
 * supplying the local parameters.
 */
#include "kqcore/libs/rfb/VideoCodecInfoRfb.h"

#include <cstring>

namespace rfb {

bool VideoCodecInfoRfb::isRfbFormat(const rtp::MediaFormat& format) {
  return std::strcmp(format.encodingName.c_str(), videoCodecName) == 0 &&
         format.clockRate == videoCodecClockRate && format.encodingParams.isNull();
}

void VideoCodecInfoRfb::addFormats(std::vector<rtp::MediaFormat>& formats, int payloadType) {
  plat::String fmtp = getFmtp();
  formats.emplace_back(payloadType, videoCodecName, videoCodecClockRate, nullptr, fmtp.c_str());
}

bool VideoCodecInfoRfb::matchFormat(const rtp::MediaFormat& remote, rtp::MediaFormat* local) {
  if (!isRfbFormat(remote)) return false;
  // Only the parameters of the local format are replaced; a null pointer asks for the match alone.
  if (local) local->fmtp = getFmtp();
  return true;
}

}  // namespace rfb
