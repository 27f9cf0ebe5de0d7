/*
 * Parses a compound RTCP buffer into one record per packet, checking each packet's length and
 * padding before its body. valid_ turns true once the whole buffer has parsed; after a failure it
 * stays false, while the records made so far, even a half-filled one, remain. Old records move to
 * spare_ on the next read, so that their vectors' storage is used again.
 */
#include "kqcore/libs/rtp/RtcpReader.h"

#include <algorithm>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/MemInStream.h"

namespace rtp {

namespace {

// Two statements fix the order of the reads, since the operands of | may be evaluated in either
// order.
uint64_t readU64(rdr::InStream& in) {
  uint64_t high = in.readU32();
  return high << 32 | in.readU32();
}

// Callers pass a length read from a single byte, so it is at most 255 and fits buf.
plat::String readText(rdr::InStream& in, int length) {
  uint8_t buf[255];
  const uint8_t* p = in.readBytes(buf, length);
  return plat::strDup(reinterpret_cast<const char*>(p), length);
}

// Sequence order across the wrap, measured from one of the numbers. Ordering
// two numbers by their signed 16-bit difference is not a consistent order
// once a peer's numbers spread over more than half the space, and sorting by
// it is then undefined; this one always is, and agrees with it whenever the
// numbers lie within half the space.
void sortSeqs(std::vector<uint16_t>& seqs) {
  if (seqs.empty()) return;
  // With 65534 first, 65535 and 1 lie at offsets 1 and 3, giving the order 65534, 65535, 1.
  uint16_t pivot = seqs[0];
  std::sort(seqs.begin(), seqs.end(), [pivot](uint16_t a, uint16_t b) {
    return int16_t(uint16_t(a - pivot)) < int16_t(uint16_t(b - pivot));
  });
}

}  // namespace

const char* RtcpReader::pauseResumeName(unsigned type) {
  static const char* const names[] = {"PAUSE", "RESUME", "PAUSED", "PAUSE_REFUSED"};
  return type < 4 ? names[type] : "UNKNOWN";
}

void RtcpReader::read(int length, const uint8_t* bytes) {
  for (Record& r : records_) spare_.push_back(std::move(r));
  records_.clear();
  valid_ = false;
  if (length <= 0 || !bytes) return;
  int offset = 0;
  while (offset < length) {
    if (length - offset < 4) return;
    const uint8_t* p = bytes + offset;
    int words = p[2] << 8 | p[3];
    // The length field counts 32-bit words after the first one: 6 means 28 bytes.
    int size = 4 + 4 * words;
    if (size > length - offset) return;
    int parsed = size;
    if (p[0] & 0x20) {
      // The last byte tells how many bytes to drop. At least one byte must remain after the 4-byte
      // header: with words = 2, padding of 7 passes and 8 fails.
      int padding = p[size - 1];
      if (words == 0 || padding >= 4 * words) return;
      parsed -= padding;
    }
    Record& r = nextRecord();
    // The stream ends before the padding, so the loops that run until atEnd don't take padding for
    // entries.
    rdr::MemInStream in(p, parsed);
    try {
      if (!parsePacket(in, r)) return;
    } catch (const plat::Exception&) {
      // Read past the packet's end.
      return;
    }
    // Steps by the full size, padding included, to reach the next header.
    offset += size;
  }
  valid_ = true;
}

RtcpReader::Record& RtcpReader::nextRecord() {
  if (spare_.empty()) return records_.emplace_back();
  Record& r = records_.emplace_back(std::move(spare_.back()));
  spare_.pop_back();
  // Resets every field to its default but keeps the vectors' capacity: each old vector is emptied
  // and swapped into the fresh record, which then replaces the old one.
  Record fresh;
  auto keepStorage = [](auto& into, auto& from) {
    from.clear();
    into.swap(from);
  };
  keepStorage(fresh.reportBlocks, r.reportBlocks);
  keepStorage(fresh.sdesChunks, r.sdesChunks);
  keepStorage(fresh.byeSsrcs, r.byeSsrcs);
  keepStorage(fresh.nackSeqs, r.nackSeqs);
  keepStorage(fresh.firSsrcs, r.firSsrcs);
  keepStorage(fresh.xrBlocks, r.xrBlocks);
  r = std::move(fresh);
  return r;
}

bool RtcpReader::parsePacket(rdr::InStream& in, Record& r) {
  uint8_t first = in.readU8();
  // The top two bits must hold version 2.
  if ((first & 0xC0) != 0x80) return false;
  r.count = first & 0x1F;
  r.packetType = in.readU8();
  // The length field, already checked by read().
  in.skip(2);
  switch (r.packetType) {
    case kRtcpSr:
      r.senderSsrc = in.readU32();
      r.ntp = readU64(in);
      r.rtpTimestamp = in.readU32();
      r.packetCount = in.readU32();
      r.octetCount = in.readU32();
      readReportBlocks(in, r.count, r);
      return true;
    case kRtcpRr:
      r.senderSsrc = in.readU32();
      readReportBlocks(in, r.count, r);
      return true;
    case kRtcpSdes:
      readSdes(in, r, sdesItems_);
      return true;
    case kRtcpBye:
      readBye(in, r);
      return true;
    case kRtcpApp:
      return readApp(in, r);
    case kRtcpRtpfb:
      return readRtpfb(in, r);
    case kRtcpPsfb:
      readPsfb(in, r);
      return true;
    case kRtcpXr:
      return readXr(in, r);
    default:
      // Carried as its type alone; the router reports it.
      return true;
  }
}

void RtcpReader::readReportBlocks(rdr::InStream& in, int count, Record& r) {
  for (int i = 0; i < count; i++) {
    RtcpReportBlock& b = r.reportBlocks.emplace_back();
    b.ssrc = in.readU32();
    // For example, 0x05FFFFFE gives fractionLost 5 and cumulativeLost -2.
    uint32_t loss = in.readU32();
    b.fractionLost = uint8_t(loss >> 24);
    // 24-bit two's complement.
    b.cumulativeLost = int32_t(loss << 8) >> 8;
    b.extHighestSeq = in.readU32();
    b.jitter = in.readU32();
    b.lsr = in.readU32();
    b.dlsr = in.readU32();
  }
}

// Without items the texts are skipped, but the chunks and their SSRCs are still recorded.
void RtcpReader::readSdes(rdr::InStream& in, Record& r, bool items) {
  for (int i = 0; i < r.count; i++) {
    int chunkStart = in.pos();
    RtcpSdesChunk& chunk = r.sdesChunks.emplace_back();
    chunk.ssrc = in.readU32();
    // A zero type byte ends the chunk's item list.
    while (uint8_t type = in.readU8()) {
      int len = in.readU8();
      if (items)
        chunk.items.push_back({type, readText(in, len)});
      else
        in.skip(len);
    }
    // Chunks are padded to 4 bytes from their own start: after 13 bytes 3 are skipped, and the
    // outer % 4 turns a would-be 4 into 0.
    in.skip((4 - (in.pos() - chunkStart) % 4) % 4);
  }
}

void RtcpReader::readBye(rdr::InStream& in, Record& r) {
  for (int i = 0; i < r.count; i++) r.byeSsrcs.push_back(in.readU32());
  // The reason is optional: a packet that ends after its SSRCs has none.
  if (!in.atEnd()) r.byeReason = readText(in, in.readU8());
}

bool RtcpReader::readApp(rdr::InStream& in, Record& r) {
  r.senderSsrc = in.readU32();
  r.appName = in.readU32();
  // An APP packet of another name or subtype fails the whole read, not just this record.
  if (r.count != 0 || r.appName != kRtcpAppName) return false;
  r.appValue = in.readU16();
  return true;
}

bool RtcpReader::readRtpfb(rdr::InStream& in, Record& r) {
  r.senderSsrc = in.readU32();
  r.mediaSsrc = in.readU32();
  if (r.count == kRtcpFmtPauseResume) {
    if (r.mediaSsrc != 0) return false;
    r.targetSsrc = in.readU32();
    // The type is in the high four bits; the low four are dropped.
    r.pauseResume = in.readU8() >> 4;
    int paramWords = in.readU8();
    r.pauseId = in.readU16();
    // PAUSED needs one parameter word, which is read here and taken off the count, so that the
    // skip below covers just the rest.
    if (r.pauseResume == PAUSED) {
      if (paramWords < 1) return false;
      r.pausedParam = in.readU32();
      paramWords--;
    }
    in.skip(4 * paramWords);
  } else if (r.count == kRtcpFmtNack) {
    while (!in.atEnd()) {
      uint16_t pid = in.readU16();
      uint16_t blp = in.readU16();
      r.nackSeqs.push_back(pid);
      // Bit d - 1 of blp stands for pid + d: pid 100 with blp 5 gives 100, 101 and 103. The cast
      // wraps 65536 to 0. Duplicates are kept.
      for (int d = 1; d <= 16; d++)
        if (blp & (1u << (d - 1))) r.nackSeqs.push_back(uint16_t(pid + d));
    }
    sortSeqs(r.nackSeqs);
  }
  return true;
}

void RtcpReader::readPsfb(rdr::InStream& in, Record& r) {
  r.senderSsrc = in.readU32();
  r.mediaSsrc = in.readU32();
  // Other formats keep just the two SSRCs, and their remaining bytes go unread.
  if (r.count != kRtcpFmtFir) return;
  while (!in.atEnd()) {
    r.firSsrcs.push_back(in.readU32());
    // A FIR entry has 8 bytes; the 4 after the SSRC are not kept.
    in.skip(4);
  }
}

bool RtcpReader::readXr(rdr::InStream& in, Record& r) {
  r.senderSsrc = in.readU32();
  while (!in.atEnd()) {
    XrBlock& b = r.xrBlocks.emplace_back();
    b.blockType = in.readU8();
    in.skip(1);
    int words = in.readU16();
    if (b.blockType == kRtcpXrRrtr) {
      if (words != 2) return false;
      b.ntp = readU64(in);
    } else if (b.blockType == kRtcpXrDlrr) {
      // A sub-block is three words. Only the first is stored, though all are counted: words = 6
      // gives subBlockCount 2 and skips the last 12 bytes.
      if (words % 3) return false;
      b.subBlockCount = uint32_t(words / 3);
      if (b.subBlockCount > 0) {
        b.ssrc = in.readU32();
        b.lrr = in.readU32();
        b.dlrr = in.readU32();
        words -= 3;
      }
      in.skip(4 * words);
    } else {
      // Blocks of other types leave a record of their type, and parsing goes on behind them.
      in.skip(4 * words);
    }
  }
  return true;
}

}  // namespace rtp
