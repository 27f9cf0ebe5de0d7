// Writes one RTP packet (the 12-byte fixed header, then the payload) into a
// caller's fixed buffer; a buffer without room throws rdr::OutStreamFull.
#pragma once

#include <cstdint>

#include "kqcore/base/rdr/FixedMemOutStream.h"

namespace rtp {

class RtpWriter : public rdr::FixedMemOutStream {
 public:
  static constexpr int kHeaderSize = 12;

  RtpWriter(void* buffer, int size) : rdr::FixedMemOutStream(buffer, size) {}

  // Version 2 without padding, extension or CSRCs; the payload type keeps
  // its low seven bits.
  void writePacket(bool marker, int payloadType, uint16_t seq, uint32_t timestamp, uint32_t ssrc,
                   int payloadLength, const void* payload);
};

}  // namespace rtp
