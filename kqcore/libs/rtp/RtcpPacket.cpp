/*
 * Scales ticks of 1/10000000 s in 128 bits, so the product cannot wrap; non-positive times give 0.
 */
#include "kqcore/libs/rtp/RtcpPacket.h"

namespace rtp {

uint64_t ntpFromTime(plat::Time t) {
  if (t <= 0) return 0;
  unsigned __int128 v = static_cast<unsigned __int128>(t) * 4294967295u / 10000000u;
  if (v >> 64) return ~uint64_t(0);
  return uint64_t(v);
}

}  // namespace rtp
