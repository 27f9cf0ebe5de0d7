// The AES key schedule of an mbed TLS context as it moves with a live
// connection to another process on the same host: rounds (u32), the offset
// of the round keys in the key buffer in 32-bit words (u16) and the raw key
// buffer (272 bytes, host byte order).
#pragma once

#include <mbedtls/aes.h>

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr

namespace crypto {

constexpr int kAesScheduleBytes = 4 + 2 + 272;

void aesSerialize(rdr::OutStream& os, const mbedtls_aes_context* ctx);
// Reads a schedule written by aesSerialize into `ctx` (initialised). The
// values are checked before any of them is used: rounds other than 10, 12 or
// 14 (0 is a context that was never keyed) or round keys reaching past the
// key buffer throw plat::Exception; `ctx` is then unchanged.
void aesUnserialize(rdr::InStream& is, mbedtls_aes_context* ctx);

// Rounds for a key of `keyBits` (128, 192 or 256).
inline int aesRoundsFor(int keyBits) {
  return 10 + (keyBits - 128) / 32;
}

}  // namespace crypto
