// Splits a received RTCP datagram into one record per packet. A datagram is
// valid only when every packet in it parsed; the reader never throws.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/plat/String.h"
#include "kqcore/libs/rtp/RtcpPacket.h"

namespace rdr {
class InStream;
}

namespace rtp {

class RtcpReader {
 public:
  // The PAUSE/RESUME message types.
  enum PauseResumeType : uint8_t { PAUSE = 0, RESUME = 1, PAUSED = 2, REFUSED = 3 };
  // "PAUSE", "RESUME", "PAUSED", "PAUSE_REFUSED", else "UNKNOWN".
  static const char* pauseResumeName(unsigned type);

  struct XrBlock {
    uint8_t blockType = 0;
    uint32_t subBlockCount = 0;
    // Receiver reference time (type 4).
    uint64_t ntp = 0;
    // The first sub-block of a DLRR block (type 5).
    uint32_t ssrc = 0;
    uint32_t lrr = 0;
    uint32_t dlrr = 0;
  };

  struct Record {
    uint8_t packetType = 0;
    // The low five bits of the first byte.
    uint8_t count = 0;
    uint32_t senderSsrc = 0;
    uint32_t mediaSsrc = 0;
    // SR sender info.
    uint64_t ntp = 0;
    uint32_t rtpTimestamp = 0;
    uint32_t packetCount = 0;
    uint32_t octetCount = 0;
    std::vector<RtcpReportBlock> reportBlocks;
    std::vector<RtcpSdesChunk> sdesChunks;
    std::vector<uint32_t> byeSsrcs;
    // Null when the BYE gave none.
    plat::String byeReason;
    uint32_t appName = 0;
    uint16_t appValue = 0;
    uint8_t pauseResume = 0;
    uint32_t targetSsrc = 0;
    uint16_t pauseId = 0;
    uint32_t pausedParam = 0;
    // In sequence order across the wrap; repeats kept.
    std::vector<uint16_t> nackSeqs;
    std::vector<uint32_t> firSsrcs;
    std::vector<XrBlock> xrBlocks;
  };

  // `sdesItems` false: SDES chunks are checked and keep their SSRCs, but not
  // their items, whose texts would cost an allocation each.
  explicit RtcpReader(bool sdesItems = true) : sdesItems_(sdesItems) { records_.reserve(8); }

  // Replaces the records with those of the datagram. The records' lists keep
  // their storage for later datagrams, so that reading the same kinds of
  // packet again allocates nothing.
  void read(int length, const uint8_t* bytes);
  bool valid() const noexcept { return valid_; }
  // The packets read so far, also the ones of an invalid datagram.
  const std::vector<Record>& records() const noexcept { return records_; }

 private:
  // False when the packet is malformed; reading past its end throws.
  bool parsePacket(rdr::InStream& in, Record& r);
  // A cleared record at the end of the list, made from a spare one when
  // there is one.
  Record& nextRecord();
  static void readReportBlocks(rdr::InStream& in, int count, Record& r);
  static void readSdes(rdr::InStream& in, Record& r, bool items);
  static void readBye(rdr::InStream& in, Record& r);
  static bool readApp(rdr::InStream& in, Record& r);
  static bool readRtpfb(rdr::InStream& in, Record& r);
  static void readPsfb(rdr::InStream& in, Record& r);
  static bool readXr(rdr::InStream& in, Record& r);

  std::vector<Record> records_;
  // Earlier datagrams' records, kept for their lists' storage.
  std::vector<Record> spare_;
  bool sdesItems_;
  bool valid_ = false;
};

}  // namespace rtp
