// Appends whole RTCP packets to a caller's buffer. Each writer fills in the
// packet's length field; a full buffer throws rdr::OutStreamFull.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/String.h"
#include "kqcore/base/rdr/FixedMemOutStream.h"
#include "kqcore/libs/rtp/RtcpPacket.h"

namespace rtp {

class RtcpWriter : public rdr::FixedMemOutStream {
 public:
  // The most chunks (SDES) or report blocks (SR, RR) the count field holds.
  static constexpr int kMaxCount = 31;

  RtcpWriter(void* buffer, int size) : rdr::FixedMemOutStream(buffer, size) {}

  // More than kMaxCount blocks throw plat::Exception.
  void writeSr(uint32_t ssrc, uint64_t ntp, uint32_t rtpTimestamp, uint32_t packetCount,
               uint32_t octetCount, int blockCount, const RtcpReportBlock* blocks);
  void writeRr(uint32_t ssrc, int blockCount, const RtcpReportBlock* blocks);
  // Throws plat::Exception for 32 or more chunks or an item text of 256
  // bytes or more, before anything is written.
  void writeSdes(int chunkCount, const RtcpSdesChunk* chunks);
  void writeSdesCname(uint32_t ssrc, const char* cname);
  // A reason (null for none) is cut to 255 bytes.
  void writeBye(uint32_t ssrc, const char* reason);
  void writeXrRrtr(uint32_t ssrc, uint64_t ntp);
  void writeXrDlrr(uint32_t ssrc, uint32_t peerSsrc, uint32_t lrr, uint32_t dlrr);
  // `type` is one of RtcpReader's PAUSE..REFUSED; `parameter` goes out with
  // PAUSED only.
  void writePauseResume(uint32_t senderSsrc, uint32_t targetSsrc, uint8_t type, uint16_t pauseId,
                        uint32_t parameter);
  void writeResumeAck(uint32_t ssrc, uint16_t pauseId);
  // Generic NACK for `seqs`, sorted in sequence order; as many entries as
  // fit. Returns how many of the numbers went out (0: nothing written).
  int writeNack(uint32_t senderSsrc, uint32_t mediaSsrc, int count, const uint16_t* seqs);

 private:
  // The header with a zero length; returns where the body starts.
  uint8_t* beginPacket(uint8_t firstByte, uint8_t packetType);
  // Stores the body's length in words into the header before `body`.
  void endPacket(uint8_t* body);
  void writeReportBlocks(int blockCount, const RtcpReportBlock* blocks);
  void writeU64(uint64_t v);
  // Zero octets up to the next 32-bit boundary counted from `from`.
  void padFrom(const uint8_t* from);
};

}  // namespace rtp
