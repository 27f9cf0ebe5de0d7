#include "kqcore/base/rdr/InStreamV4.h"

namespace rdr {

void InStreamV4::readFrameHeader(int* length, bool* last, bool) {
  uint8_t buf[2];
  const uint8_t* h = underlying->readBytes(buf, 2);
  *last = (h[0] & 0x80) != 0;
  *length = ((h[0] & 0x7F) << 8) | h[1];
}

}  // namespace rdr
