// One source of an SDP media section, from its "a=ssrc" lines.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/plat/String.h"

namespace rtp {

struct SdpSsrc {
  uint32_t ssrc = 0;
  // Required by the end of the section.
  plat::String cname;
  // Every other attribute given for this source, in full ("msid:...").
  std::vector<plat::String> attributes;
};

}  // namespace rtp
