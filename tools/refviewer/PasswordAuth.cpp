/*
 * Builds a DES key from the password and encrypts the challenge block by block in place. An error
 * stops the loop, and the exception waits until the context is freed and the key cleared.
 */
#include "tools/refviewer/PasswordAuth.h"

#include <mbedtls/des.h>

#include <cstring>
#include <stdexcept>

namespace refviewer {

namespace {

// Mirrors the bits: 0x61 (01100001) becomes 0x86 (10000110).
uint8_t reverseBits(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; i++)
    if (b & (1 << i)) r |= uint8_t(0x80 >> i);
  return r;
}

}  // namespace

void encryptPasswordChallenge(const std::string& password, uint8_t* challenge) {
  unsigned char key[8] = {};
  for (size_t i = 0; i < 8 && i < password.size() && password[i]; i++)
    key[i] = reverseBits(uint8_t(password[i]));
  mbedtls_des_context ctx;
  mbedtls_des_init(&ctx);
  int ret = mbedtls_des_setkey_enc(&ctx, key);
  for (int i = 0; ret == 0 && i < kPasswordChallengeSize; i += 8)
    ret = mbedtls_des_crypt_ecb(&ctx, challenge + i, challenge + i);
  mbedtls_des_free(&ctx);
  memset(key, 0, sizeof key);
  if (ret != 0) throw std::runtime_error("DES failed");
}

}  // namespace refviewer
