/*
 * Writes RTCP packets back to back into a buffer. A packet starts with a header whose length is
 * zero, its body follows, and the length is patched in last through the pointer to the body's
 * start, so beginPacket and endPacket must come in pairs around each body. Counts and SDES item
 * lengths are checked before the first octet, so a throw from those checks leaves no partial
 * packet.
 */
#include "kqcore/libs/rtp/RtcpWriter.h"

#include <algorithm>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/libs/rtp/RtcpReader.h"

namespace rtp {

namespace {

void checkBlockCount(int blockCount) {
  // The count field has five bits; more blocks would be read as other data.
  if (blockCount < 0 || blockCount > RtcpWriter::kMaxCount)
    throw plat::Exception("RTCP report block maximum exceeded");
}

}  // namespace

uint8_t* RtcpWriter::beginPacket(uint8_t firstByte, uint8_t packetType) {
  writeU8(firstByte);
  writeU8(packetType);
  writeU16(0);
  return ptr;
}

// The field counts the 32-bit words after the header: an RR with one block has a body of 28 octets
// and gets 7. The division drops a remainder, so a body must be padded to a multiple of four
// first.
void RtcpWriter::endPacket(uint8_t* body) {
  unsigned words = unsigned(ptr - body) / 4;
  body[-2] = uint8_t(words >> 8);
  body[-1] = uint8_t(words);
}

void RtcpWriter::writeU64(uint64_t v) {
  writeU32(uint32_t(v >> 32));
  writeU32(uint32_t(v));
}

void RtcpWriter::padFrom(const uint8_t* from) {
  while ((ptr - from) % 4) writeU8(0);
}

void RtcpWriter::writeReportBlocks(int blockCount, const RtcpReportBlock* blocks) {
  for (int i = 0; i < blockCount; i++) {
    const RtcpReportBlock& b = blocks[i];
    // Without the clamp, a loss of 8388608 would be masked to 0x800000, which reads back as
    // -8388608.
    int32_t lost =
        std::clamp(b.cumulativeLost, RtcpReportBlock::kMinLost, RtcpReportBlock::kMaxLost);
    writeU32(b.ssrc);
    writeU32(uint32_t(b.fractionLost) << 24 | (uint32_t(lost) & 0xFFFFFF));
    writeU32(b.extHighestSeq);
    writeU32(b.jitter);
    writeU32(b.lsr);
    writeU32(b.dlsr);
  }
}

void RtcpWriter::writeSr(uint32_t ssrc, uint64_t ntp, uint32_t rtpTimestamp, uint32_t packetCount,
                         uint32_t octetCount, int blockCount, const RtcpReportBlock* blocks) {
  checkBlockCount(blockCount);
  uint8_t* body = beginPacket(uint8_t(0x80 | blockCount), kRtcpSr);
  writeU32(ssrc);
  writeU64(ntp);
  writeU32(rtpTimestamp);
  writeU32(packetCount);
  writeU32(octetCount);
  writeReportBlocks(blockCount, blocks);
  endPacket(body);
}

void RtcpWriter::writeRr(uint32_t ssrc, int blockCount, const RtcpReportBlock* blocks) {
  checkBlockCount(blockCount);
  uint8_t* body = beginPacket(uint8_t(0x80 | blockCount), kRtcpRr);
  writeU32(ssrc);
  writeReportBlocks(blockCount, blocks);
  endPacket(body);
}

void RtcpWriter::writeSdes(int chunkCount, const RtcpSdesChunk* chunks) {
  if (chunkCount < 0 || chunkCount > kMaxCount)
    throw plat::Exception("SDES SSRC/CSRC chunk maximum exceeded");
  for (int i = 0; i < chunkCount; i++)
    for (const RtcpSdesItem& item : chunks[i].items)
      if (item.text.length() > 255) throw plat::Exception("SDES item data length exceeded");
  uint8_t* body = beginPacket(uint8_t(0x80 | chunkCount), kRtcpSdes);
  for (int i = 0; i < chunkCount; i++) {
    const uint8_t* chunkStart = ptr;
    writeU32(chunks[i].ssrc);
    for (const RtcpSdesItem& item : chunks[i].items) {
      int len = item.text.length();
      writeU8(item.type);
      writeU8(uint8_t(len));
      writeBytes(item.text.c_str(), len);
    }
    // The zero that ends the item list is written even when the items end on a word boundary: an
    // SSRC and the item "ab" fill 8 octets, and four zeros follow.
    writeU8(0);
    padFrom(chunkStart);
  }
  endPacket(body);
}

void RtcpWriter::writeSdesCname(uint32_t ssrc, const char* cname) {
  RtcpSdesChunk chunk;
  chunk.ssrc = ssrc;
  chunk.items.push_back({kRtcpSdesCname, plat::String(cname)});
  writeSdes(1, &chunk);
}

void RtcpWriter::writeBye(uint32_t ssrc, const char* reason) {
  // One SSRC and no padding bit: the reason's alignment octets are part of
  // the packet, not RTCP padding.
  uint8_t* body = beginPacket(0x81, kRtcpBye);
  writeU32(ssrc);
  if (reason) {
    const uint8_t* reasonStart = ptr;
    writeString8(reason);
    padFrom(reasonStart);
  }
  endPacket(body);
}

void RtcpWriter::writeXrRrtr(uint32_t ssrc, uint64_t ntp) {
  uint8_t* body = beginPacket(0x80, kRtcpXr);
  writeU32(ssrc);
  writeU8(kRtcpXrRrtr);
  writeU8(0);
  // Two words follow the block header: the 8-octet timestamp.
  writeU16(2);
  writeU64(ntp);
  endPacket(body);
}

void RtcpWriter::writeXrDlrr(uint32_t ssrc, uint32_t peerSsrc, uint32_t lrr, uint32_t dlrr) {
  uint8_t* body = beginPacket(0x80, kRtcpXr);
  writeU32(ssrc);
  writeU8(kRtcpXrDlrr);
  writeU8(0);
  writeU16(3);
  writeU32(peerSsrc);
  writeU32(lrr);
  writeU32(dlrr);
  endPacket(body);
}

void RtcpWriter::writePauseResume(uint32_t senderSsrc, uint32_t targetSsrc, uint8_t type,
                                  uint16_t pauseId, uint32_t parameter) {
  bool paused = type == RtcpReader::PAUSED;
  uint8_t* body = beginPacket(0x80 | kRtcpFmtPauseResume, kRtcpRtpfb);
  writeU32(senderSsrc);
  // The media source stays zero, as the reader refuses any other value here; the target goes into
  // the entry instead.
  writeU32(0);
  writeU32(targetSsrc);
  // PAUSED with id 10 starts its entry with 20 01 00 0a: the type in the high four bits, then the
  // parameter's length in words.
  writeU8(uint8_t(type << 4));
  writeU8(paused ? 1 : 0);
  writeU16(pauseId);
  if (paused) writeU32(parameter);
  endPacket(body);
}

void RtcpWriter::writeResumeAck(uint32_t ssrc, uint16_t pauseId) {
  uint8_t* body = beginPacket(0x80, kRtcpApp);
  writeU32(ssrc);
  writeU32(kRtcpAppName);
  writeU16(pauseId);
  writeU16(0);
  endPacket(body);
}

// Returns how many sequence numbers were written, not how many entries. It is below count when
// space runs out, and the caller can go on from there.
int RtcpWriter::writeNack(uint32_t senderSsrc, uint32_t mediaSsrc, int count,
                          const uint16_t* seqs) {
  // A NACK without an entry is malformed: send none at all.
  if (count <= 0 || spaceAvailable() < 16) return 0;
  uint8_t* body = beginPacket(0x80 | kRtcpFmtNack, kRtcpRtpfb);
  writeU32(senderSsrc);
  writeU32(mediaSsrc);
  int used = 0;
  while (used < count && spaceAvailable() >= 4) {
    uint16_t pid = seqs[used++];
    uint16_t blp = 0;
    while (used < count) {
      // The distance wraps, so 0 after 65535 is 1. A repeat, or a number more than 16 ahead,
      // starts a new entry; {10, 12} becomes PID 10 with BLP 0x0002.
      uint16_t d = uint16_t(seqs[used] - pid);
      if (d < 1 || d > 16) break;
      blp |= uint16_t(1u << (d - 1));
      used++;
    }
    writeU16(pid);
    writeU16(blp);
  }
  endPacket(body);
  return used;
}

}  // namespace rtp
