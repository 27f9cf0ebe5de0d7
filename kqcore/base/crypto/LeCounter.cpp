/*
 * Byte-wise little-endian arithmetic for counters of any length.
 */
#include "kqcore/base/crypto/LeCounter.h"

namespace crypto {

void incrementLe(unsigned char* counter, int len) {
  for (int i = 0; i < len; i++)
    if (++counter[i] != 0) break;
}

void addLe(unsigned char* out, const unsigned char* base, int len, uint64_t v) {
  unsigned carry = 0;
  for (int i = 0; i < len; i++) {
    // ff 00 plus 1: byte 0 sums to 0x100, stores 00 and carries 1, giving 00 01.
    unsigned sum = unsigned(base[i]) + unsigned(v & 0xff) + carry;
    out[i] = static_cast<unsigned char>(sum);
    carry = sum >> 8;
    v >>= 8;
  }
}

}  // namespace crypto
