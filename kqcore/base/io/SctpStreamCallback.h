// What the send and receive streams of an SCTP association need from the
// association that owns them: its state, path MTU, transport, clock, error
// handling and trace.
#pragma once

#include <cstdint>

#include "kqcore/base/io/Dgram.h"
#include "kqcore/base/plat/Time.h"

namespace plat {
class Exception;
}

namespace io {

class Dgram;
class SctpDebug;
class SctpInStream;
class SctpPacketWriter;

enum class SctpState {
  Closed,
  CookieWait,
  CookieEchoed,
  Established,
  ShutdownPending,
  ShutdownSent,
  ShutdownReceived,
  ShutdownAckSent,
};

class SctpStreamCallback {
 public:
  virtual ~SctpStreamCallback() = default;

  virtual SctpState state() = 0;
  // The path MTU in use (not positive: unknown).
  virtual int mtu() = 0;
  // The transport packets go out on.
  virtual Dgram* dgram() = 0;
  // One packet in ranges on dgram(). Those flagged in `stable` (bit i for
  // range i) may be kept by reference: the caller leaves them unchanged
  // until it calls copyQueuedPackets.
  virtual void sendPacket(int count, const rdr::Bytes* ranges, uint64_t /*stable*/) {
    dgram()->send(count, ranges);
  }
  // Packets still waiting take a copy of the bytes they refer to.
  virtual void copyQueuedPackets() {}
  virtual plat::Time now() = 0;
  // Writes the common header addressed to the peer.
  virtual void startPacket(SctpPacketWriter& packet) = 0;
  virtual uint32_t peerTag() = 0;
  virtual SctpDebug& debug() = 0;

  // Fails the association with a send error.
  virtual void transportError(const plat::Exception& e) = 0;
  // Fails the association after too many retransmission time-outs.
  virtual void failTimedOut() = 0;
  // Throws the stored error, if any.
  virtual void rethrowError() = 0;
  virtual void markReadable() = 0;
  virtual void markWritable() = 0;
  // Consecutive time-outs, shared with the heartbeat; reset by every SACK.
  virtual int& errorCount() = 0;
  // The receive stream, for the SACK carried before a packet's first DATA.
  virtual SctpInStream* inStream() = 0;
  // Adds a queued HEARTBEAT to an outgoing DATA packet if one waits and fits.
  virtual void addPendingHeartbeat(SctpPacketWriter&, int /*room*/) {}
};

}  // namespace io
