/*
 * Turns buffered bytes into pairs of hex digits written straight into the target's window.
 */
#include "kqcore/base/rdr/HexOutStream.h"

namespace rdr {

HexOutStream::HexOutStream(OutStream* target_, int bufferSize)
    : BufferedOutStream(bufferSize, -1), target(target_) {}

// The order matters: the base flush first pushes buffered bytes into the target as digits, which
// the target then sends on.
void HexOutStream::flush() {
  BufferedOutStream::flush();
  target->flush();
}

int HexOutStream::writeData(const uint8_t* data, int length, bool) {
  static const char digits[] = "0123456789abcdef";
  int n;
  // Each byte needs two places, so 5 free places take 2 bytes; the count returned may be below
  // `length`.
  int space = target->nSpace();
  if (space / 2 >= length)
    n = length;
  else if (space < 2)
    n = target->overrun(2, length);
  else
    n = space / 2;
  uint8_t* out = target->getPtr();
  for (int i = 0; i < n; i++) {
    *out++ = uint8_t(digits[data[i] >> 4]);
    *out++ = uint8_t(digits[data[i] & 0xF]);
  }
  target->setptr(out);
  return n;
}

}  // namespace rdr
