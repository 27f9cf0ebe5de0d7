// Little-endian message counters and nonces (byte 0 least significant), as
// the protected streams and datagrams step them.
#pragma once

#include <cstdint>

namespace crypto {

// Adds 1 to a counter of `len` bytes; it wraps to zero after all ones.
void incrementLe(unsigned char* counter, int len);
// out = base + v over `len` bytes (`out` may be `base`); a carry out of the
// top byte is dropped.
void addLe(unsigned char* out, const unsigned char* base, int len, uint64_t v);

}  // namespace crypto
