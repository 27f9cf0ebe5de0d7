// Shared by the RTCP tests: packet bytes as hex text, and a report block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kqcore/base/plat/Hex.h"
#include "kqcore/libs/rtp/RtcpPacket.h"

namespace rtp {

using Bytes = std::vector<uint8_t>;

// Hex digits; spaces are ignored.
inline Bytes hexBytes(std::string text) {
  std::erase(text, ' ');
  plat::MBuf<unsigned char> bin = plat::hexToBin(text.c_str());
  return Bytes(bin.data(), bin.data() + bin.length());
}

// Lower-case hex in groups of eight digits, the packets' 32-bit words.
inline std::string hexText(const uint8_t* data, size_t n) {
  plat::String s = plat::binToHex(int(n), data);
  plat::strInsertEvery(s, ' ', 8);
  return s.c_str();
}

inline RtcpReportBlock testBlock() {
  RtcpReportBlock b;
  b.ssrc = 0x0a0b0c0d;
  b.fractionLost = 0x40;
  b.cumulativeLost = -1;
  b.extHighestSeq = 0x00010203;
  b.jitter = 7;
  b.lsr = 0x11112222;
  b.dlsr = 0x00018000;
  return b;
}

}  // namespace rtp
