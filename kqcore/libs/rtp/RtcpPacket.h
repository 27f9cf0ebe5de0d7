// What the RTCP writer and reader share: packet types, the report block and
// SDES chunk records, and the NTP form of the monotonic clock.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Time.h"

namespace rtp {

enum RtcpPacketType : uint8_t {
  kRtcpSr = 200,
  kRtcpRr = 201,
  kRtcpSdes = 202,
  kRtcpBye = 203,
  kRtcpApp = 204,
  kRtcpRtpfb = 205,
  kRtcpPsfb = 206,
  kRtcpXr = 207,
};

// Feedback formats (the count field of RTPFB and PSFB packets).
constexpr uint8_t kRtcpFmtNack = 1;
constexpr uint8_t kRtcpFmtPauseResume = 9;
constexpr uint8_t kRtcpFmtFir = 4;
// XR block types.
constexpr uint8_t kRtcpXrRrtr = 4;
constexpr uint8_t kRtcpXrDlrr = 5;
// SDES item type of the canonical name.
constexpr uint8_t kRtcpSdesCname = 1;
// The name of our own APP packet, the resume acknowledgement: "RFB6".
constexpr uint32_t kRtcpAppName = 0x52464236;

// One reported source. The wire form carries the cumulative loss in 24 bits.
struct RtcpReportBlock {
  static constexpr int32_t kMaxLost = 8388607;
  static constexpr int32_t kMinLost = -8388608;

  uint32_t ssrc = 0;
  uint32_t extHighestSeq = 0;
  uint32_t jitter = 0;
  // Middle 32 bits of the last SR's NTP timestamp.
  uint32_t lsr = 0;
  // Delay since that SR in 1/65536 s.
  uint32_t dlsr = 0;
  uint8_t fractionLost = 0;
  int32_t cumulativeLost = 0;
};

struct RtcpSdesItem {
  uint8_t type = 0;
  plat::String text;
};

struct RtcpSdesChunk {
  uint32_t ssrc = 0;
  std::vector<RtcpSdesItem> items;
};

// The monotonic time `t` as a 64-bit NTP value (32-bit seconds and
// fraction): t * (2^32 - 1) / 10^7, all ones once the seconds overflow. Not
// a wall-clock time; sender and round-trip arithmetic use the same form.
uint64_t ntpFromTime(plat::Time t);

}  // namespace rtp
