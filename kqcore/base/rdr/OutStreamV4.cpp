#include "kqcore/base/rdr/OutStreamV4.h"

namespace rdr {

void OutStreamV4::writeFrameHeader(int length, bool last, bool) {
  writeU8(uint8_t((last ? 0x80 : 0) | (length >> 8)));
  writeU8(uint8_t(length & 0xFF));
}

}  // namespace rdr
