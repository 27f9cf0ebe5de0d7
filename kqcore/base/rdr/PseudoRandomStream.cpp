/*
 * Serves bytes from an 8-byte window that overrun refills with one 32-bit output of each
 * generator, low byte first. Both generators share the seed and differ by their increment.
 */
#include "kqcore/base/rdr/PseudoRandomStream.h"

namespace rdr {

uint32_t PseudoRandomStream::Pcg32::next() {
  uint64_t old = state;
  state = old * 0x5851F42D4C957F2DULL + (increment | 1);
  uint32_t x = uint32_t(((old >> 18) ^ old) >> 27);
  unsigned rot = unsigned(old >> 59);
  // The mask turns a shift by 32 into 0 when rot is 0; shifting a 32-bit value by its full width
  // is undefined.
  return (x >> rot) | (x << ((32 - rot) & 31));
}

void PseudoRandomStream::Pcg32::seed(uint64_t s, uint64_t inc) {
  state = 0;
  increment = inc;
  next();
  state += s;
  next();
}

PseudoRandomStream::PseudoRandomStream(uint64_t seed, bool fixedStreams) {
  gen1.seed(seed, fixedStreams ? 1 : (uint64_t(reinterpret_cast<uintptr_t>(&gen1)) | 1));
  gen2.seed(seed, fixedStreams ? 3 : (uint64_t(reinterpret_cast<uintptr_t>(&gen2)) | 1));
  rewindable = false;
  ptr = end = checkpointPtr = window;
}

bool PseudoRandomStream::overrun(int itemSize) {
  // Only consumed bytes count towards the position; an unread tail is dropped.
  offset = addPos(offset, int(ptr - window));
  ptr = end = checkpointPtr = window;
  // Larger items get nothing, so check reports the buffer size exceeded.
  if (itemSize > 8) return true;
  uint32_t a = gen1.next();
  uint32_t b = gen2.next();
  for (int i = 0; i < 4; i++) {
    window[i] = uint8_t(a >> (8 * i));
    window[4 + i] = uint8_t(b >> (8 * i));
  }
  end = window + 8;
  return true;
}

}  // namespace rdr
