/*
 * Packs payload length and last-frame bit into one 16-bit header: 5 bytes in a last frame give
 * 0x8005.
 */
#include "kqcore/base/rdr/OutStreamV4.h"

namespace rdr {

void OutStreamV4::writeFrameHeader(int length, bool last, bool) {
  writeU16(uint16_t((last ? 0x8000 : 0) | length));
}

}  // namespace rdr
