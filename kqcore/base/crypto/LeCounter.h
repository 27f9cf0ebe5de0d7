// Little-endian message counters and nonces (byte 0 least significant), as
// the protected streams and datagrams step them.
#pragma once

#include <cstdint>
#include <cstring>

#include "kqcore/base/plat/String.h"
#include "kqcore/base/rdr/InStream.h"

namespace crypto {

// Adds 1 to a counter of `len` bytes; it wraps to zero after all ones.
void incrementLe(unsigned char* counter, int len);
// out = base + v over `len` bytes (`out` may be `base`); a carry out of the
// top byte is dropped.
void addLe(unsigned char* out, const unsigned char* base, int len, uint64_t v);

// Reads a 16-byte counter and then, with `readRest`, the state behind it in a
// stream's hand-over record; the counter is replaced only once `readRest`
// has succeeded.
template <typename ReadRest>
void unserializeCounterThen(rdr::InStream& is, unsigned char counter[16], ReadRest&& readRest) {
  unsigned char counterIn[16];
  const uint8_t* p = is.readBytes(counterIn, 16);
  if (p != counterIn) std::memcpy(counterIn, p, 16);
  readRest();
  std::memcpy(counter, counterIn, 16);
  plat::secureZero(counterIn, sizeof(counterIn));
}

}  // namespace crypto
