#include "kqcore/base/crypto/RsaFixedDecrypt.h"

#include <cstdint>

#include "kqcore/base/crypto/MbedTlsException.h"
#include "kqcore/base/crypto/RandomStream.h"
#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/crypto/mbedtls/RsaKeyImpl.h"

namespace crypto {

namespace {

// 1 when b is zero, else 0, without a branch on b.
uint32_t isZero(uint32_t b) {
  return (b - 1) >> 31 & ((~b) >> 31);
}

}  // namespace

void decryptFixedLengthPkcs1(const RsaPrivateKey& key, int cipherLen, const unsigned char* cipher,
                             int msgLen, plat::MBuf<unsigned char>& out) {
  mbedtls_rsa_context& ctx = key.impl().ctx;
  const int k = int(ctx.len);
  if (k == 0) throw MbedTlsException("RSA key missing", 0);
  if (cipherLen != k)
    throw MbedTlsException("RSA decrypt/check error: bad length %d (should be %d)", cipherLen, k);
  if (msgLen < 1 || msgLen + 11 > k) throw MbedTlsException("RSA message length %d", msgLen);

  // The replacement is drawn every time, so that both outcomes do the same work.
  plat::MBuf<unsigned char> fallback(msgLen, true);
  {
    RandomStream rs;
    const uint8_t* p = rs.readBytes(fallback.data(), msgLen);
    for (int i = 0; i < msgLen && p != fallback.data(); i++) fallback[i] = p[i];
  }
  plat::MBuf<unsigned char> em(k, true);
  // Fails only for a ciphertext not below the modulus, which the peer knows.
  uint32_t bad = mbedtls_rsa_private(&ctx, mbedTlsRandom, nullptr, cipher, em.data()) != 0;

  // 00 02, at least eight non-zero padding bytes, 00, then the message.
  const int sep = k - msgLen - 1;
  bad |= em[0];
  bad |= uint32_t(em[1]) ^ 2;
  for (int i = 2; i < sep; i++) bad |= isZero(em[i]);
  bad |= em[sep];
  uint32_t mask = 0u - (isZero(bad) ^ 1u);  // all ones when bad
  out.setWipe(true);
  out.assign(nullptr, 0, msgLen);
  for (int i = 0; i < msgLen; i++)
    out[i] = uint8_t((em[sep + 1 + i] & ~mask) | (fallback[i] & mask));
}

}  // namespace crypto
