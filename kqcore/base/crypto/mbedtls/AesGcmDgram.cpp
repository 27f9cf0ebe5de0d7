/*
 * Encrypts and authenticates datagrams with AES-GCM, holding one library context and one nonce per
 * direction. setKey has to run for a direction before protect or unprotect is used on it. Sending
 * keeps a running nonce that moves on by one per datagram, while receiving derives the nonce from
 * the base value and the sequence number it is given, so datagrams can be opened in whatever order
 * they arrive.
 */
#include "kqcore/base/crypto/AesGcmDgram.h"

#include <mbedtls/gcm.h>

#include <cstring>

#include "kqcore/base/crypto/LeCounter.h"
#include "kqcore/base/crypto/MbedTlsException.h"
#include "kqcore/base/plat/Assert.h"

namespace crypto {

namespace {

constexpr int kDgramTagLen = 16;
constexpr int kDgramNonceLen = 12;

void dgramGcmCheck(int ret, const char* call) {
  if (ret) throw MbedTlsException(call, ret);
}

}  // namespace

AesGcmDgram::AesGcmDgram(const plat::SharedPtr<io::Dgram>& inner)
    : TaggedDgram(inner, kDgramTagLen) {
  for (auto*& g : gcm_) {
    g = new mbedtls_gcm_context;
    mbedtls_gcm_init(g);
  }
}

AesGcmDgram::~AesGcmDgram() {
  for (mbedtls_gcm_context* g : gcm_) {
    mbedtls_gcm_free(g);
    delete g;
  }
  plat::secureZero(nonce_, sizeof(nonce_));
  plat::secureZero(carry_, sizeof(carry_));
}

void AesGcmDgram::setKey(const plat::MBuf<unsigned char>& key, const unsigned char nonce[12],
                         int dir) {
  PLAT_ASSERT(dir == DIR_OUT || dir == DIR_IN);
  PLAT_ASSERT(key.length() == 16 || key.length() == 32);
  std::memcpy(nonce_[dir], nonce, kDgramNonceLen);
  // The send nonce starts at the base plus the next sequence number, the same sum that unprotect
  // forms from its own base and sequence.
  if (dir == DIR_OUT) addLe(nonce_[dir], nonce_[dir], kDgramNonceLen, nextSendSequence());
  dgramGcmCheck(
      mbedtls_gcm_setkey(gcm_[dir], MBEDTLS_CIPHER_ID_AES, key.data(), unsigned(key.length()) * 8),
      "mbedtls_gcm_setkey");
  // Set after the library has accepted the key; protect and unprotect assert it.
  keySet[dir] = true;
}

void AesGcmDgram::protect(int count, const rdr::Bytes* ranges, int headerLen,
                          const unsigned char* header, unsigned char* out) {
  PLAT_ASSERT(keySet[DIR_OUT]);
  mbedtls_gcm_context* g = gcm_[DIR_OUT];
  dgramGcmCheck(mbedtls_gcm_starts(g, MBEDTLS_GCM_ENCRYPT, nonce_[DIR_OUT], kDgramNonceLen, header,
                                   size_t(headerLen)),
                "mbedtls_gcm_starts");
  // The library takes whole blocks until the last call of a message: bytes
  // that do not fill one wait in the carry block for the next range.
  excessBytes = 0;
  for (int i = 0; i < count; i++) {
    const unsigned char* p = ranges[i].data;
    size_t len = size_t(ranges[i].length);
    // Top up the carry block first. With ranges of 10 and 30 bytes, 10 wait, 6 complete the block,
    // 16 go straight through, and the last 8 wait for the final update after the loop.
    if (excessBytes > 0) {
      size_t n = 16 - size_t(excessBytes);
      if (n > len) n = len;
      std::memcpy(carry_ + excessBytes, p, n);
      excessBytes += int(n);
      p += n;
      len -= n;
      if (excessBytes == 16) {
        dgramGcmCheck(mbedtls_gcm_update(g, 16, carry_, out), "mbedtls_gcm_update");
        out += 16;
        excessBytes = 0;
      }
    }
    size_t whole = len & ~size_t(15);
    if (whole) {
      dgramGcmCheck(mbedtls_gcm_update(g, whole, p, out), "mbedtls_gcm_update");
      out += whole;
      p += whole;
      len -= whole;
    }
    if (len > 0) {
      PLAT_ASSERT(excessBytes == 0 && len < 16);
      std::memcpy(carry_, p, len);
      excessBytes = int(len);
    }
  }
  if (excessBytes > 0) {
    dgramGcmCheck(mbedtls_gcm_update(g, size_t(excessBytes), carry_, out), "mbedtls_gcm_update");
    out += excessBytes;
  }
  excessBytes = 0;
  plat::secureZero(carry_, sizeof(carry_));
  // By now out has moved past all the ciphertext, so the tag lands directly behind it.
  dgramGcmCheck(mbedtls_gcm_finish(g, out, kDgramTagLen), "mbedtls_gcm_finish");
  incrementLe(nonce_[DIR_OUT], kDgramNonceLen);
}

bool AesGcmDgram::unprotect(int len, const unsigned char* payload, int headerLen,
                            const unsigned char* header, unsigned char* out, int tagLen,
                            const unsigned char* tag, uint64_t sequence) {
  PLAT_ASSERT(keySet[DIR_IN]);
  unsigned char iv[kDgramNonceLen];
  addLe(iv, nonce_[DIR_IN], kDgramNonceLen, sequence);
  unsigned char want[kDgramTagLen];
  // This call computes the tag but does not compare it, and it fills out either way; a caller must
  // drop out when the result is false.
  dgramGcmCheck(
      mbedtls_gcm_crypt_and_tag(gcm_[DIR_IN], MBEDTLS_GCM_DECRYPT, size_t(len), iv, kDgramNonceLen,
                                header, size_t(headerLen), payload, out, kDgramTagLen, want),
      "mbedtls_gcm_crypt_and_tag");
  bool ok = tagLen == kDgramTagLen && plat::constantTimeEqual(want, tag, kDgramTagLen);
  plat::secureZero(want, sizeof(want));
  return ok;
}

}  // namespace crypto
