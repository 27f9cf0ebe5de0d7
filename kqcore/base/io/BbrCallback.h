// What a sender and its congestion model exchange: the sender's side
// (BbrCallback), the record kept with every packet sent and one
// acknowledgement sample.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/Time.h"

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr

namespace io {

class BbrCallback {
 public:
  // Sends new data and retransmissions, up to about maxBytes (less than one
  // packet more); returns the bytes sent.
  virtual int32_t sendPackets(plat::Time now, int32_t maxBytes) = 0;
  virtual int32_t maxPacketSize() = 0;
  virtual int32_t bytesInFlight() = 0;
  virtual int32_t dataPending() = 0;
  virtual int32_t retransmitPending() = 0;
  virtual int32_t packetsInFlight() = 0;
  virtual void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
  virtual ~BbrCallback() = default;
};

// Stamped by the model at each transmission of a packet.
struct BbrPacketState {
  int64_t delivered = 0;
  plat::Time deliveredTime = 0;
  plat::Time sentTime = 0;
  int64_t sentBytes = 0;
  int64_t packetNumber = 0;
  uint64_t reserved = 0;
  double sendRate = 0;
  bool appLimited = false;

  // 57 bytes, big-endian; the two time stamps travel as ages at `now`.
  void writeState(rdr::OutStream& os, plat::Time now) const;
  void readState(rdr::InStream& is, plat::Time now);
  bool operator==(const BbrPacketState&) const = default;
};

struct BbrAck {
  plat::Time time = 0;
  // The newest packet this acknowledgement newly delivered; may be null.
  const BbrPacketState* packet = nullptr;
  int32_t lostBytes = 0;
  int32_t ackedBytes = 0;
  int32_t lossBytes = 0;
  int32_t priorInflight = 0;
  // No explicit sample: the largest value.
  int64_t rtt = INT64_MAX;
  // The packet was sent more than once: which copy arrived is unknown, so its
  // send time dates no round trip.
  bool resent = false;
};

}  // namespace io
