// DES block cipher (FIPS 46-3) for the classic password challenge and the
// obfuscated stored passwords. The bits of each key byte are taken least
// significant first, so a key equals standard DES with every key byte
// bit-reversed; parity bits (the most significant ones) are ignored.
#pragma once

#include <cstdint>

namespace plat {

// Sixteen round keys in the order of use; plain data that may be copied.
struct DesSchedule {
  uint32_t k[32];
};

void desSetKeyEncrypt(DesSchedule* ks, const unsigned char key[8]);
void desSetKeyDecrypt(DesSchedule* ks, const unsigned char key[8]);
// One block, encrypting or decrypting as the schedule was made; `out` may be `in`.
void desCryptBlock(const DesSchedule* ks, const unsigned char in[8], unsigned char out[8]);
void desClearSchedule(DesSchedule* ks);
void desSaveSchedule(const DesSchedule* ks, DesSchedule* copy);
void desLoadSchedule(DesSchedule* ks, const DesSchedule* copy);

}  // namespace plat
