// A received RTP packet's fixed header, parsed in place: the pointers refer
// to the datagram, which lives only during the call that hands it over.
#pragma once

#include <cstdint>

namespace rtp {

struct RtpPacket {
  // RTP packets never exceed this.
  static constexpr int kMaxSize = 1500;
  static constexpr int kHeaderSize = 12;

  // Valid only with 12..1500 bytes, version 2, a non-zero SSRC, and a CSRC
  // list, header extension and padding that fit.
  static RtpPacket parse(int length, const uint8_t* bytes);

  bool valid = false;
  uint8_t marker = 0;
  uint8_t payloadType = 0;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  int csrcLength = 0;
  const uint8_t* csrcs = nullptr;
  // Behind the extension's 4-byte header.
  int extensionLength = 0;
  const uint8_t* extension = nullptr;
  // Without the padding.
  int payloadLength = 0;
  const uint8_t* payload = nullptr;
};

}  // namespace rtp
