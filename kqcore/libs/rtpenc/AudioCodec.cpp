/*
 * Rescales a capture frame position to RTP clock ticks, in 128-bit arithmetic so that the product
 * cannot overflow.
 */
#include "kqcore/libs/rtpenc/AudioCodec.h"

namespace rtp {

uint64_t AudioEncoder::timestampAt(uint64_t position, uint32_t clockRate, uint32_t captureRate) {
  if (captureRate == 0) return 0;
  unsigned __int128 t = (unsigned __int128)position * clockRate / captureRate;
  return t > UINT64_MAX ? UINT64_MAX : uint64_t(t);
}

}  // namespace rtp
