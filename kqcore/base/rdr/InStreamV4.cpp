/*
 * Takes one header apart: 0x8005 means the last frame, with 5 payload bytes.
 */
#include "kqcore/base/rdr/InStreamV4.h"

namespace rdr {

void InStreamV4::readFrameHeader(int* length, bool* last, bool) {
  uint16_t h = underlying->readU16();
  *last = (h & 0x8000) != 0;
  *length = h & 0x7FFF;
}

}  // namespace rdr
