/*
 * Computes MD5 and HMAC-MD5 with mbed TLS. Md5 keeps the library context behind an untyped pointer
 * and runs start, update and finish on it. HmacMd5 turns the key into two 64-byte pads once, then
 * uses a single Md5 twice per message: first for the inner hash, then for the outer hash over that
 * result. After final, reset has to come before the next message.
 */
#include <mbedtls/md5.h>

#include <cstring>

#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/plat/Assert.h"

namespace crypto {

namespace {
mbedtls_md5_context* ctxOf(void* p) {
  return static_cast<mbedtls_md5_context*>(p);
}
}  // namespace

Md5::Md5() : ctx_(new mbedtls_md5_context) {
  mbedtls_md5_init(ctxOf(ctx_));
  reset();
}

Md5::~Md5() {
  mbedtls_md5_free(ctxOf(ctx_));
  plat::secureZero(ctx_, sizeof(mbedtls_md5_context));
  delete ctxOf(ctx_);
}

void Md5::reset() {
  int ret = mbedtls_md5_starts_ret(ctxOf(ctx_));
  PLAT_ASSERT(ret == 0);
}

void Md5::update(int len, const void* data) {
  if (len <= 0) return;
  int ret =
      mbedtls_md5_update_ret(ctxOf(ctx_), static_cast<const unsigned char*>(data), size_t(len));
  PLAT_ASSERT(ret == 0);
}

void Md5::final(void* out, int bufSize) {
  PLAT_ASSERT(bufSize >= 16);
  int ret = mbedtls_md5_finish_ret(ctxOf(ctx_), static_cast<unsigned char*>(out));
  PLAT_ASSERT(ret == 0);
}

HmacMd5::HmacMd5(int keyLen, const void* key) {
  unsigned char padded[64];
  std::memset(padded, 0, sizeof(padded));
  // A key longer than the 64-byte block is replaced by its 16-byte digest, and the remaining 48
  // bytes of padded stay zero.
  if (keyLen > 64) {
    Md5 keyMd5;
    keyMd5.update(keyLen, key);
    keyMd5.final(padded, sizeof(padded));
  } else if (keyLen > 0) {
    std::memcpy(padded, key, size_t(keyLen));
  }
  for (int i = 0; i < 64; i++) {
    opad_[i] = padded[i] ^ 0x5c;
    ipad_[i] = padded[i] ^ 0x36;
  }
  plat::secureZero(padded, sizeof(padded));
  reset();
}

HmacMd5::~HmacMd5() {
  plat::secureZero(ipad_, sizeof(ipad_));
  plat::secureZero(opad_, sizeof(opad_));
}

void HmacMd5::reset() {
  md5_.reset();
  md5_.update(64, ipad_);
}

void HmacMd5::final(void* out, int bufSize) {
  PLAT_ASSERT(bufSize >= 16);
  unsigned char inner[16];
  md5_.final(inner, sizeof(inner));
  // The outer hash reuses the same context, so the inner digest must be taken out before this
  // reset.
  md5_.reset();
  md5_.update(64, opad_);
  md5_.update(16, inner);
  plat::secureZero(inner, sizeof(inner));
  md5_.final(out, bufSize);
}

}  // namespace crypto
