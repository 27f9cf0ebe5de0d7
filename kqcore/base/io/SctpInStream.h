// The receiving half of an SCTP association: payloads of DATA chunks on
// stream 0 in TSN order as a byte stream the association's user reads.
// Early chunks wait in a reassembly queue indexed by TSN; the stream keeps
// the receive window it advertises and decides when to acknowledge.
#pragma once

#include "kqcore/base/io/SctpChunks.h"
#include "kqcore/base/io/SctpStreamCallback.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/rdr/MemIoStream.h"

namespace io {

class SctpInStream : public rdr::MemIoStream, public plat::Timer::Callback {
 public:
  static constexpr uint32_t kInitialWindow = 8388608;
  static constexpr int kDelayedSackMs = 40;

  explicit SctpInStream(SctpStreamCallback* owner);
  ~SctpInStream() override;

  // One DATA chunk; false when it was neither queued, delivered nor
  // ignored. `immediateSack` is set when an acknowledgement should go now.
  bool handleData(SctpChunkView chunk, bool& immediateSack);
  // Once per received packet, after its chunks.
  void scheduleSack(int dataChunks, bool accepted, bool immediate);
  // Adds the pending SACK (or SHUTDOWN) to an outgoing packet in `room`.
  bool piggybackSack(SctpPacketWriter& packet, bool mustFit, int room);
  void writeShutdownChunk(SctpPacketWriter& packet);
  // Drops a pending acknowledgement.
  void cancelSack();

  // Releases read space and reopens the window.
  void setCheckpoint() override;
  void writeState(rdr::OutStream& out) override;
  void readState(rdr::InStream& in) override;
  bool handleTimeout(plat::Timer* timer) override;

  uint32_t rwnd() const { return rwnd_; }
  uint32_t allowance() const { return allowance_; }
  uint32_t nextTsn() const { return nextTsn_; }
  void setNextTsn(uint32_t tsn) { nextTsn_ = tsn; }
  const TsnRangeSet& received() const { return received_; }
  size_t queuedSlots() const { return queue_.size(); }
  int pendingPackets() const { return pendingPackets_; }
  bool sackArmed() const { return sackTimer_.isArmed(); }
  int sackDelay() const { return sackTimer_.getInterval(); }

 private:
  struct Slot {
    SctpDataChunk chunk;
    uint8_t flags = 0;
    // False: a placeholder for a TSN not received yet.
    bool present = false;
  };

  void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  bool deliver(const SctpData& d, bool& immediate);
  void drain();
  bool queueChunk(const SctpData& d, bool& immediate);
  bool sendSack();
  // The SHUTDOWN (in SHUTDOWN-SENT) and SACK chunks, cut to `room`.
  bool writeAck(SctpPacketWriter& packet, bool mustFit, int room);
  void writeSack(SctpPacketWriter& packet, int gaps);
  int packetMtu();

  SctpStreamCallback* owner_;
  uint32_t rwnd_ = kInitialWindow;
  uint32_t allowance_ = kInitialWindow;
  uint32_t nextTsn_ = 0;
  uint16_t nextSsn_ = 0;
  bool expectBegin_ = true;
  plat::CircularVector<Slot> queue_;
  TsnRangeSet received_;
  int pendingPackets_ = 1;
  plat::Timer sackTimer_;
  int logLevel_;
  // Bytes made readable and bytes read at the last checkpoint.
  uint64_t delivered_ = 0;
  uint64_t readAtCheckpoint_ = 0;
};

}  // namespace io
