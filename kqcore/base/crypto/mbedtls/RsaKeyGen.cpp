/*
 * Generates RSA keys in time slices. generate clears the key and has generateStep run slice after
 * slice, in a loop or from the timer, until the key is complete and the callback is told. Progress
 * between slices lives in the key's own context: a finished P is kept, while an interrupted prime
 * search starts again from a new random number.
 */
#include <mbedtls/bignum.h>

#include "kqcore/base/crypto/MbedTlsException.h"
#include "kqcore/base/crypto/RandomStream.h"
#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/crypto/Settings.h"
#include "kqcore/base/crypto/mbedtls/RsaKeyImpl.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"

namespace crypto {

namespace {

void rsaKeyGenCheckMpi(int ret) {
  if (ret) throw MbedTlsException("MbedTls error", ret);
}

// Frees its numbers however the scope is left.
struct Mpis {
  mbedtls_mpi g, p1, q1, phi;
  Mpis() {
    mbedtls_mpi_init(&g);
    mbedtls_mpi_init(&p1);
    mbedtls_mpi_init(&q1);
    mbedtls_mpi_init(&phi);
  }
  ~Mpis() {
    mbedtls_mpi_free(&g);
    mbedtls_mpi_free(&p1);
    mbedtls_mpi_free(&q1);
    mbedtls_mpi_free(&phi);
  }
};

}  // namespace

bool bigNumGenPrimeUntil(mbedtls_mpi* x, int bits, plat::Time deadline, rdr::InStream* source) {
  for (;;) {
    rsaKeyGenCheckMpi(mbedtls_mpi_fill_random(x, size_t((bits + 7) / 8), mbedTlsRandom, source));
    int len = int(mbedtls_mpi_bitlen(x));
    // For 1025 bits, 129 random bytes can give a 1032-bit number; shifting it by 8 leaves 1024
    // bits, and setting bit 1024 then makes the size exact.
    if (len > bits) rsaKeyGenCheckMpi(mbedtls_mpi_shift_r(x, size_t(len - bits + 1)));
    rsaKeyGenCheckMpi(mbedtls_mpi_set_bit(x, size_t(bits - 1), 1));
    // Candidates must be odd, and the step of 2 below keeps them so.
    rsaKeyGenCheckMpi(mbedtls_mpi_set_bit(x, 0, 1));
    for (int k = 1;; k++) {
      int ret = mbedtls_mpi_is_prime_ext(x, 40, mbedTlsRandom, source);
      if (ret == 0) return true;
      if (ret != MBEDTLS_ERR_MPI_NOT_ACCEPTABLE) throw MbedTlsException("MbedTls error", ret);
      // The clock is read only at every fifth candidate, so a slice can run somewhat past its
      // deadline.
      if (k % 5 == 0 && plat::getMonoTime() >= deadline) {
        // Zero tells generateUntil that this prime is still to be found.
        rsaKeyGenCheckMpi(mbedtls_mpi_lset(x, 0));
        return false;
      }
      rsaKeyGenCheckMpi(mbedtls_mpi_add_int(x, x, 2));
      // Stepping past the top bit would give a prime of the wrong size.
      if (int(mbedtls_mpi_bitlen(x)) > bits) break;
    }
  }
}

// P gets the larger half of an odd size: 2049 bits split into 1025 and 1024. A P that is already
// there from an earlier slice is not searched again.
bool RsaKeyImpl::generateUntil(int nbits, plat::Time deadline, rdr::InStream* source) {
  if (mbedtls_mpi_cmp_int(&ctx.P, 0) == 0 &&
      !bigNumGenPrimeUntil(&ctx.P, (nbits + 1) / 2, deadline, source))
    return false;
  Mpis t;
  for (;;) {
    if (!bigNumGenPrimeUntil(&ctx.Q, nbits / 2, deadline, source)) return false;
    if (mbedtls_mpi_cmp_mpi(&ctx.P, &ctx.Q) == 0) continue;
    // P is kept as the larger prime, before QP is computed as the inverse of Q modulo P.
    if (mbedtls_mpi_cmp_mpi(&ctx.P, &ctx.Q) < 0) mbedtls_mpi_swap(&ctx.P, &ctx.Q);
    rsaKeyGenCheckMpi(mbedtls_mpi_mul_mpi(&ctx.N, &ctx.P, &ctx.Q));
    if (int(mbedtls_mpi_bitlen(&ctx.N)) == nbits) {
      rsaKeyGenCheckMpi(mbedtls_mpi_sub_int(&t.p1, &ctx.P, 1));
      rsaKeyGenCheckMpi(mbedtls_mpi_sub_int(&t.q1, &ctx.Q, 1));
      rsaKeyGenCheckMpi(mbedtls_mpi_mul_mpi(&t.phi, &t.p1, &t.q1));
      rsaKeyGenCheckMpi(mbedtls_mpi_gcd(&t.g, &ctx.E, &t.phi));
    }
    // Also rejects a product of the wrong size, for which no gcd was taken: g starts at zero, and
    // a value left from an earlier round is not 1, or the loop would have ended there.
    if (mbedtls_mpi_cmp_int(&t.g, 1) != 0) continue;
    rsaKeyGenCheckMpi(mbedtls_mpi_inv_mod(&ctx.D, &ctx.E, &t.phi));
    rsaKeyGenCheckMpi(mbedtls_mpi_mod_mpi(&ctx.DP, &ctx.D, &t.p1));
    rsaKeyGenCheckMpi(mbedtls_mpi_mod_mpi(&ctx.DQ, &ctx.D, &t.q1));
    rsaKeyGenCheckMpi(mbedtls_mpi_inv_mod(&ctx.QP, &ctx.Q, &ctx.P));
    ctx.len = size_t((nbits + 7) / 8);
    return true;
  }
}

void RsaPrivateKey::generate(RsaPrivateKeyReady* cb, bool async) {
  rsaPrivateKeyLog().info("Generating RSA private key");
  RsaPrivateKeyReady* generateCb = generateCb_;
  PLAT_ASSERT(!generateCb && cb);
  generateCb_ = cb;
  clear();
  generateBits_ = rsaModulusBits();
  rsaKeyGenCheckMpi(mbedtls_mpi_lset(&impl_->ctx.E, 65537));
  if (async) {
    timer_.start(0);
  } else {
    // Without async the callback is called before generate returns.
    while (!generateStep()) {
    }
  }
}

bool RsaPrivateKey::generateStep() {
  plat::Time deadline = plat::getMonoTime() + 100000;
  if (!impl_->generateUntil(generateBits_, deadline, nullptr)) return false;
  const int generateBits = generateBits_;
  auto mBits = [this] { return bits(); };
  PLAT_ASSERT(mBits() == generateBits);
  generateBits_ = 0;
  RsaPrivateKeyReady* cb = generateCb_;
  // Cleared before the call, so that the callback may start another generation without tripping
  // the assert in generate.
  generateCb_ = nullptr;
  cb->privateKeyReady(this);
  return true;
}

// Returns true while slices remain and false once the key has been handed over.
bool RsaPrivateKey::handleTimeout(plat::Timer*) {
  return !generateStep();
}

}  // namespace crypto
