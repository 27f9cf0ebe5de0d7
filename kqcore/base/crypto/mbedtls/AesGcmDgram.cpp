#include "kqcore/base/crypto/AesGcmDgram.h"

#include <mbedtls/gcm.h>

#include <cstring>

#include "kqcore/base/crypto/LeCounter.h"
#include "kqcore/base/crypto/MbedTlsException.h"
#include "kqcore/base/plat/Assert.h"

namespace crypto {

namespace {

constexpr int kTagLen = 16;
constexpr int kNonceLen = 12;

void gcmCheck(int ret, const char* call) {
  if (ret) throw MbedTlsException(call, ret);
}

}  // namespace

AesGcmDgram::AesGcmDgram(const plat::SharedPtr<io::Dgram>& inner) : TaggedDgram(inner, kTagLen) {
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
  std::memcpy(nonce_[dir], nonce, kNonceLen);
  if (dir == DIR_OUT) addLe(nonce_[dir], nonce_[dir], kNonceLen, nextSendSequence());
  gcmCheck(
      mbedtls_gcm_setkey(gcm_[dir], MBEDTLS_CIPHER_ID_AES, key.data(), unsigned(key.length()) * 8),
      "mbedtls_gcm_setkey");
  keySet[dir] = true;
}

void AesGcmDgram::protect(int count, const rdr::Bytes* ranges, int headerLen,
                          const unsigned char* header, unsigned char* out) {
  PLAT_ASSERT(keySet[DIR_OUT]);
  mbedtls_gcm_context* g = gcm_[DIR_OUT];
  gcmCheck(mbedtls_gcm_starts(g, MBEDTLS_GCM_ENCRYPT, nonce_[DIR_OUT], kNonceLen, header,
                              size_t(headerLen)),
           "mbedtls_gcm_starts");
  // The library takes whole blocks until the last call of a message: bytes
  // that do not fill one wait in the carry block for the next range.
  excessBytes = 0;
  for (int i = 0; i < count; i++) {
    const unsigned char* p = ranges[i].data;
    size_t len = size_t(ranges[i].length);
    if (excessBytes > 0) {
      size_t n = 16 - size_t(excessBytes);
      if (n > len) n = len;
      std::memcpy(carry_ + excessBytes, p, n);
      excessBytes += int(n);
      p += n;
      len -= n;
      if (excessBytes == 16) {
        gcmCheck(mbedtls_gcm_update(g, 16, carry_, out), "mbedtls_gcm_update");
        out += 16;
        excessBytes = 0;
      }
    }
    size_t whole = len & ~size_t(15);
    if (whole) {
      gcmCheck(mbedtls_gcm_update(g, whole, p, out), "mbedtls_gcm_update");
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
    gcmCheck(mbedtls_gcm_update(g, size_t(excessBytes), carry_, out), "mbedtls_gcm_update");
    out += excessBytes;
  }
  excessBytes = 0;
  plat::secureZero(carry_, sizeof(carry_));
  gcmCheck(mbedtls_gcm_finish(g, out, kTagLen), "mbedtls_gcm_finish");
  incrementLe(nonce_[DIR_OUT], kNonceLen);
}

bool AesGcmDgram::unprotect(int len, const unsigned char* payload, int headerLen,
                            const unsigned char* header, unsigned char* out, int tagLen,
                            const unsigned char* tag, uint64_t sequence) {
  PLAT_ASSERT(keySet[DIR_IN]);
  unsigned char iv[kNonceLen];
  addLe(iv, nonce_[DIR_IN], kNonceLen, sequence);
  unsigned char want[kTagLen];
  gcmCheck(mbedtls_gcm_crypt_and_tag(gcm_[DIR_IN], MBEDTLS_GCM_DECRYPT, size_t(len), iv, kNonceLen,
                                     header, size_t(headerLen), payload, out, kTagLen, want),
           "mbedtls_gcm_crypt_and_tag");
  bool ok = tagLen == kTagLen && plat::constantTimeEqual(want, tag, kTagLen);
  plat::secureZero(want, sizeof(want));
  return ok;
}

}  // namespace crypto
