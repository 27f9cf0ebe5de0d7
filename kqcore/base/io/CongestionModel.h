// The congestion model as the SCTP send stream drives it: the operations of
// the BBR model that the stream calls, so that the stream can be built and
// tested before (and independently of) the model itself.
#pragma once

#include <cstdint>

#include "kqcore/base/io/BbrCallback.h"

namespace io {

class CongestionModel {
 public:
  virtual ~CongestionModel() = default;

  // initialRtt below 1: none; maxRate in bytes per second, -1 unlimited.
  virtual void init(int64_t initialRtt, int64_t maxRate) = 0;
  virtual void onPacketSent(BbrPacketState& record, plat::Time now, int32_t size) = 0;
  virtual void onAck(const BbrAck& ack) = 0;
  virtual void onDataReady(plat::Time now) = 0;
  virtual void sendIfOverdue(plat::Time now) = 0;
  virtual void trySend(plat::Time now) = 0;
  virtual void enterFastRecovery(int32_t newlyAcked) = 0;
  virtual void onFastRecoveryRound() = 0;
  virtual void exitRecovery() = 0;
  virtual void onRetransmitTimeout(int32_t lostBytes) = 0;
  virtual int32_t recoveryRoundPackets() = 0;
  // The send limit in bytes.
  virtual int32_t cwnd() const = 0;
  // Bottleneck bandwidth estimate, bytes per 100 ns.
  virtual double btlBw() const = 0;
  virtual void writeState(rdr::OutStream& os, plat::Time now) const = 0;
  virtual void readState(rdr::InStream& is, plat::Time now) = 0;
};

}  // namespace io
