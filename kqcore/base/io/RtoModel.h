// Retransmission time-out from round-trip samples (RFC 6298), with the
// smoothing gains scaled by the time since the previous sample, so that a
// burst of samples within one round trip moves the estimate no more than
// one sample per round trip would. A value object.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/Time.h"

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr

namespace io {

class RtoModel {
 public:
  void init(int32_t initialMs, int32_t minimumMs, int32_t maximumMs, int32_t k);
  // `now` monotonic; `rtt` in 100-ns units.
  void addSample(plat::Time now, int64_t rtt);
  // Doubles the time-out up to the maximum.
  void backOff();

  // 48 bytes, big-endian. The time of the last sample travels as its age
  // at `now` (monotonic clocks of two processes do not agree), and is
  // rebased on the reader's `now`.
  void writeState(rdr::OutStream& os, plat::Time now) const;
  void readState(rdr::InStream& is, plat::Time now);

  bool operator==(const RtoModel& other) const = default;

  int32_t initial = 0;
  int32_t minimum = 0;
  int32_t maximum = 0;
  int32_t k = 0;
  double rto = 0;
  double srtt = 0;
  double rttvar = 0;
  // 0: no sample yet.
  plat::Time lastSample = 0;
};

}  // namespace io
