/*
 * Parses an RTP header by moving a position past the CSRC list and the extension and checking it
 * against the length after each step. `valid` is set last, so an early return may leave other
 * fields filled in.
 */
#include "kqcore/libs/rtp/RtpPacket.h"

namespace rtp {

namespace {

uint32_t be16(const uint8_t* p) {
  return uint32_t(p[0]) << 8 | p[1];
}

uint32_t be32(const uint8_t* p) {
  return be16(p) << 16 | be16(p + 2);
}

}  // namespace

RtpPacket RtpPacket::parse(int length, const uint8_t* bytes) {
  RtpPacket p;
  if (length < kHeaderSize || length > kMaxSize || (bytes[0] >> 6) != 2) return p;
  p.ssrc = be32(bytes + 8);
  if (p.ssrc == 0) return p;
  p.marker = bytes[1] >> 7;
  p.payloadType = bytes[1] & 0x7f;
  p.seq = uint16_t(be16(bytes + 2));
  p.timestamp = be32(bytes + 4);
  int pos = kHeaderSize;
  p.csrcLength = (bytes[0] & 0x0f) * 4;
  p.csrcs = bytes + pos;
  pos += p.csrcLength;
  if (pos > length) return p;
  if (bytes[0] & 0x10) {
    if (pos + 4 > length) return p;
    // The field counts 32-bit words behind the extension's own header: 2 means 8 bytes, and `pos`
    // moves on by 12.
    p.extensionLength = int(be16(bytes + pos + 2)) * 4;
    p.extension = bytes + pos + 4;
    pos += 4 + p.extensionLength;
    if (pos > length) return p;
  }
  int end = length;
  if (bytes[0] & 0x20) {
    int padding = bytes[length - 1];
    // Padding may use up the whole payload but not reach into the header: of 20 bytes, 20 leave an
    // empty payload and 21 are refused.
    if (end - padding < pos) return p;
    end -= padding;
  }
  p.payload = bytes + pos;
  p.payloadLength = end - pos;
  p.valid = true;
  return p;
}

}  // namespace rtp
