// One "a=rtcp-fb" entry of an SDP media section and the feedback matching
// that offers and answers use.
#pragma once

#include <vector>

#include "kqcore/base/plat/String.h"

namespace rtp {

struct SdpRtcpFb {
  SdpRtcpFb(int payloadType, const char* type, const char* subtype, const char* parameters);

  // -1 stands for "*", every payload type.
  int payloadType;
  plat::String type;
  plat::String subtype;
  // The rest of the line after the subtype.
  plat::String parameters;
};

// Equal payload types (or, unless strict, "*" in `first`) and equal texts.
bool rtcpFbMatch(const SdpRtcpFb& first, const SdpRtcpFb& second, bool strict);

// The entries of `b` that an entry of `a` matches, then those of `a` that an
// entry of `b` matches, each once.
std::vector<SdpRtcpFb> rtcpFbCommon(const std::vector<SdpRtcpFb>& a,
                                    const std::vector<SdpRtcpFb>& b);

}  // namespace rtp
