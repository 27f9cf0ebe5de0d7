/*
 * Appends the header fields in wire order, then the payload, through the fixed-memory stream's
 * writers.
 */
#include "kqcore/libs/rtp/RtpWriter.h"

namespace rtp {

void RtpWriter::writePacket(bool marker, int payloadType, uint16_t seq, uint32_t timestamp,
                            uint32_t ssrc, int payloadLength, const void* payload) {
  writeU8(0x80);
  // The mask keeps the type out of the marker bit: 96 with the marker gives 0xe0.
  writeU8(uint8_t((marker ? 0x80 : 0) | (payloadType & 0x7f)));
  writeU16(seq);
  writeU32(timestamp);
  writeU32(ssrc);
  writeBytes(payload, payloadLength);
}

}  // namespace rtp
