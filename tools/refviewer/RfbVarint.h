// The variable-length integers of the RTP video payload: little-endian
// groups of 7 bits, bit 7 set while another byte follows, at most 3 bytes
// for 16-bit and 5 for 32-bit values. Signed values are two's complement,
// sign-extended from bit 6 of the last byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace refviewer {

// Reads one value of `bits` (16 or 32) from p, advancing it; `used` gets
// the number of bytes. Throws ViewerError (Protocol) when the bytes end
// early, when the last allowed byte still has bit 7 set, or when that byte
// holds bits beyond the type (not 0 above an unsigned type, not copies of
// the sign bit above a signed one).
uint32_t readVarUnsigned(const uint8_t*& p, const uint8_t* end, int bits, size_t* used = nullptr);
int32_t readVarSigned(const uint8_t*& p, const uint8_t* end, int bits);

}  // namespace refviewer
