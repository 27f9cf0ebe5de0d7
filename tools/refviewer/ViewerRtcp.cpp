/*
 * Turns RTCP packets into bytes for the server and the server's datagrams back into records. Each
 * write method appends one packet between begin(), which leaves the length open, and finish(),
 * which fills it in; unwritable arguments are refused before begin(), so a throw leaves the buffer
 * as it was. In the other direction readRtcp() splits a datagram by its headers and readPacket()
 * fills one record from each body. An SR read that way goes to LastSr::heard(), and
 * reportBlockFor() later quotes it in the block that rr() writes.
 */
#include "tools/refviewer/ViewerRtcp.h"

#include "tools/refviewer/PayloadReader.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {

// The returned offset, not 0, marks the packet, because earlier packets of a compound may already
// be in the buffer.
size_t ViewerRtcpWriter::begin(uint8_t first, uint8_t type) {
  size_t start = out.size();
  u8(first);
  u8(type);
  u16(0);
  return start;
}

void ViewerRtcpWriter::finish(size_t start) {
  // The length field counts 32-bit words less one: the 8 bytes of an RR without blocks give 8 / 4
  // - 1 = 1. The division drops a remainder, so a body must be padded to whole words before this
  // call.
  size_t words = (out.size() - start) / 4 - 1;
  out[start + 2] = char(uint8_t(words >> 8));
  out[start + 3] = char(uint8_t(words));
}

void ViewerRtcpWriter::pad4(size_t from) {
  while ((out.size() - from) % 4 != 0) u8(0);
}

void ViewerRtcpWriter::rr(uint32_t ssrc, const std::vector<RtcpReportBlock>& blocks) {
  // The count has five bits in the first octet; 32 would set the padding bit instead.
  if (blocks.size() > 31)
    throw ViewerError(ViewerError::Kind::Unsupported, "RR with more than 31 report blocks");
  size_t start = begin(uint8_t(0x80 | blocks.size()), RtcpPacket::kRr);
  u32(ssrc);
  for (const RtcpReportBlock& b : blocks) {
    u32(b.stats.ssrc);
    u8(b.stats.fractionLost);
    // 24-bit two's complement.
    u8(uint32_t(b.stats.cumulativeLost) >> 16);
    // For a loss of -2 the octet above is 0xFF and these two are 0xFFFE.
    u16(uint32_t(b.stats.cumulativeLost));
    u32(b.stats.extendedHighestSeq);
    u32(b.stats.jitter);
    u32(b.lsr);
    u32(b.dlsr);
  }
  finish(start);
}

void ViewerRtcpWriter::sdesCname(uint32_t ssrc, const std::string& cname) {
  if (cname.size() > 255)
    throw ViewerError(ViewerError::Kind::Unsupported, "SDES CNAME longer than 255 bytes");
  size_t start = begin(0x81, RtcpPacket::kSdes);
  size_t chunk = out.size();
  u32(ssrc);
  u8(1);
  u8(uint32_t(cname.size()));
  out += cname;
  // The item list ends with a zero octet, the chunk on a word boundary.
  u8(0);
  // Counted from the SSRC: "abcde" takes 4 + 2 + 5 + 1 = 12 bytes and needs nothing more, "viewer"
  // takes 13 and gets three more zeros.
  pad4(chunk);
  finish(start);
}

void ViewerRtcpWriter::bye(uint32_t ssrc, const std::string& reason) {
  size_t start = begin(0x81, RtcpPacket::kBye);
  u32(ssrc);
  // An empty reason leaves out its length octet too, so the packet ends after the SSRC.
  if (!reason.empty()) {
    size_t from = out.size();
    std::string text = reason.substr(0, 255);
    u8(uint32_t(text.size()));
    out += text;
    pad4(from);
  }
  finish(start);
}

void ViewerRtcpWriter::nack(uint32_t senderSsrc, uint32_t mediaSsrc,
                            const std::vector<uint32_t>& seqs) {
  if (seqs.empty()) return;
  size_t start = begin(0x81, RtcpPacket::kRtpfb);
  u32(senderSsrc);
  u32(mediaSsrc);
  size_t i = 0;
  while (i < seqs.size()) {
    // The cast drops the cycle count of an extended number: 0x10064 is sent as 100.
    uint16_t pid = uint16_t(seqs[i++]);
    uint16_t blp = 0;
    // Numbers 1..16 after the PID go into its mask; anything else (a
    // repeat included) opens the next entry.
    while (i < seqs.size()) {
      // The distance is taken modulo 65536, so a run may cross the wrap: 2 after PID 65535 is 3.
      // After PID 100, 101 and 103 set bits 0 and 2, mask 5. A number older than the PID comes out
      // large and ends the entry.
      uint16_t d = uint16_t(uint16_t(seqs[i]) - pid);
      if (d < 1 || d > 16) break;
      blp = uint16_t(blp | 1u << (d - 1));
      i++;
    }
    u16(pid);
    u16(blp);
  }
  finish(start);
}

void ViewerRtcpWriter::fir(uint32_t senderSsrc, uint32_t mediaSsrc, uint8_t seqNr) {
  size_t start = begin(0x84, RtcpPacket::kPsfb);
  u32(senderSsrc);
  u32(mediaSsrc);
  u32(mediaSsrc);
  u8(seqNr);
  u8(0);
  u16(0);
  finish(start);
}

void ViewerRtcpWriter::pauseResume(uint32_t senderSsrc, uint32_t targetSsrc, PauseKind kind,
                                   uint16_t pauseId) {
  if (kind != PauseKind::Pause && kind != PauseKind::Resume)
    throw ViewerError(ViewerError::Kind::Unsupported, "the viewer only requests PAUSE or RESUME");
  size_t start = begin(0x89, RtcpPacket::kRtpfb);
  u32(senderSsrc);
  // The media SSRC stays 0 and the stream is named in the entry; readPacket() demands the same
  // zero of the server's notices.
  u32(0);
  u32(targetSsrc);
  u8(uint32_t(kind) << 4);
  u8(0);
  u16(pauseId);
  finish(start);
}

namespace {

void readBlocks(PayloadReader& r, RtcpPacket& p) {
  for (int i = 0; i < p.count; i++) {
    RtcpReportBlock b;
    b.stats.ssrc = r.u32();
    b.stats.fractionLost = r.u8();
    // The octets FF FF FF make 0x00FFFFFF; shifted up by 8 and arithmetically back down, that is
    // -1.
    uint32_t lost = uint32_t(r.u8()) << 16;
    lost |= r.u16();
    // Sign-extended from 24 bits.
    b.stats.cumulativeLost = int32_t(lost << 8) >> 8;
    b.stats.extendedHighestSeq = r.u32();
    b.stats.jitter = r.u32();
    b.lsr = r.u32();
    b.dlsr = r.u32();
    p.blocks.push_back(b);
  }
}

void readSdes(PayloadReader& r, RtcpPacket& p) {
  for (int c = 0; c < p.count; c++) {
    // Taken before the SSRC is read, since the padding after the item list is measured from the
    // start of the chunk.
    size_t chunkLeft = r.left();
    uint32_t ssrc = r.u32();
    if (c == 0) p.ssrc = ssrc;
    for (;;) {
      uint8_t item = r.u8();
      if (item == 0) break;
      std::string text = r.string8();
      // Other items and later chunks are still read, but only to step over them.
      if (item == 1 && c == 0) p.cname = text;
    }
    while ((chunkLeft - r.left()) % 4 != 0) r.u8();
  }
}

// Expects type and count to be set from the header and the reader to end where the padding begins.
// Bytes left over after the last field, such as the zeros behind a BYE reason, are not refused.
void readPacket(PayloadReader& r, RtcpPacket& p) {
  switch (p.type) {
    case RtcpPacket::kSr:
      p.ssrc = r.u32();
      p.ntp = r.u64();
      p.rtpTimestamp = r.u32();
      p.packetCount = r.u32();
      p.octetCount = r.u32();
      readBlocks(r, p);
      break;
    case RtcpPacket::kRr:
      p.ssrc = r.u32();
      readBlocks(r, p);
      break;
    case RtcpPacket::kSdes:
      readSdes(r, p);
      break;
    case RtcpPacket::kBye:
      for (int i = 0; i < p.count; i++) p.byeSsrcs.push_back(r.u32());
      if (!p.byeSsrcs.empty()) p.ssrc = p.byeSsrcs[0];
      if (!r.atEnd()) p.reason = r.string8();
      break;
    case RtcpPacket::kApp:
      p.ssrc = r.u32();
      if (p.count != 0 || r.bytes(4) != "RFB6")
        protocolError("RTCP APP packet other than the resume acknowledgement");
      p.pauseId = r.u16();
      r.u16();
      break;
    case RtcpPacket::kRtpfb: {
      p.ssrc = r.u32();
      uint32_t media = r.u32();
      if (p.count != 9 || media != 0)
        protocolError("RTCP transport feedback of format %d from the server", p.count);
      p.targetSsrc = r.u32();
      uint8_t kind = r.u8() >> 4;
      uint8_t words = r.u8();
      p.pauseId = r.u16();
      if (kind != uint8_t(PauseKind::Paused) && kind != uint8_t(PauseKind::Refused))
        protocolError("RTCP pause request of kind %d from the server", kind);
      p.pauseKind = PauseKind(kind);
      if (p.pauseKind == PauseKind::Paused) {
        if (words < 1) protocolError("RTCP PAUSED without its sequence number");
        p.pausedSeq = r.u32();
        // The sequence number was the first of the counted words, so only the rest is skipped
        // below.
        words--;
      }
      r.bytes(size_t(words) * 4);
      break;
    }
    case RtcpPacket::kXr:
      p.ssrc = r.u32();
      // Several blocks may follow each other; each overwrites the fields, so the last block's
      // first sub-block stays.
      while (!r.atEnd()) {
        uint8_t blockType = r.u8();
        r.u8();
        uint16_t words = r.u16();
        if (blockType != 5 || words == 0 || words % 3 != 0)
          protocolError("RTCP XR block of type %d and %d words from the server", blockType, words);
        p.dlrrSsrc = r.u32();
        p.lrr = r.u32();
        p.dlrr = r.u32();
        r.bytes(size_t(words - 3) * 4);
      }
      break;
    // Payload-specific feedback (206) ends up here as well: the viewer writes FIR but accepts
    // none.
    default:
      protocolError("RTCP packet of type %d from the server", p.type);
  }
}

}  // namespace

// All or nothing: a bad packet late in a compound throws, and the records read before it are lost
// to the caller.
std::vector<RtcpPacket> readRtcp(const std::string& datagram) {
  std::vector<RtcpPacket> packets;
  size_t pos = 0;
  if (datagram.empty()) protocolError("empty RTCP datagram");
  while (pos < datagram.size()) {
    if (datagram.size() - pos < 4) protocolError("RTCP datagram ends inside a packet header");
    uint8_t first = uint8_t(datagram[pos]);
    // A length of 2 means 12 bytes. The size is at least 4 even for length 0, so the loop always
    // moves on.
    size_t size = 4 + 4 * ((size_t(uint8_t(datagram[pos + 2])) << 8) | uint8_t(datagram[pos + 3]));
    if (size > datagram.size() - pos) protocolError("RTCP packet reaches past its datagram");
    if ((first & 0xC0) != 0x80) protocolError("RTCP packet of version %d", first >> 6);
    size_t body = size;
    if (first & 0x20) {
      // The last octet counts the padding, itself included.
      size_t pad = uint8_t(datagram[pos + size - 1]);
      // Padding must leave some of the body: of 12 bytes, 4 may be padding, 8 may not.
      if (pad == 0 || pad >= size - 4) protocolError("RTCP padding of %zu bytes does not fit", pad);
      body -= pad;
    }
    RtcpPacket p;
    p.type = uint8_t(datagram[pos + 1]);
    p.count = first & 0x1F;
    // The reader gets this packet's body alone, so a short packet cannot borrow bytes from the
    // next one.
    std::string bytes = datagram.substr(pos + 4, body - 4);
    PayloadReader r(bytes, "RTCP");
    readPacket(r, p);
    packets.push_back(std::move(p));
    pos += size;
  }
  return packets;
}

void LastSr::heard(const RtcpPacket& sr, int64_t nowMs) {
  // NTP time 0x0102030405060708 is kept as 0x03040506. The type is not checked here; the caller
  // must pass an SR.
  ntp = uint32_t(sr.ntp >> 16);
  ms = nowMs;
}

RtcpReportBlock reportBlockFor(RtpReceiver& receiver, uint32_t ssrc, const LastSr& sr,
                               int64_t nowMs) {
  RtcpReportBlock block;
  block.stats = receiver.report(ssrc);
  // Before the first SR both fields stay 0.
  if (sr.ms >= 0) {
    block.lsr = sr.ntp;
    // Multiplying first keeps the fraction: 500 ms become 500 * 65536 / 1000 = 32768. Both times
    // must come from the same clock.
    block.dlsr = uint32_t((nowMs - sr.ms) * 65536 / 1000);
  }
  return block;
}

}  // namespace refviewer
