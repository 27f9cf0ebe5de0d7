// The trust manager over mbed TLS's chain verification.
//
// This mbed TLS build has neither the trusted-CA callback nor a replaceable
// clock, so: the trust anchors for a chain are gathered from the lookup
// before the verification (the issuer of every certificate in the chain,
// exactly what the callback would have been asked for), and the verify
// callback judges each certificate's validity period by verifyClockNow(),
// replacing the library's own judgement against the real time.
#pragma once

#include <mbedtls/x509_crt.h>

#include "kqcore/libs/ssl/SslTrustManager.h"

namespace ssl {

class MbedTlsTrustManager : public SslTrustManager {
 public:
  explicit MbedTlsTrustManager(std::unique_ptr<SslCertLookup> lookup);

  SslCertChain validate(const SslCertificatePtr& leaf, const SslCertChain* intermediates,
                        plat::Time time) override;

  const mbedtls_x509_crt_profile* profile() const;

  // Verifies a parsed chain (leaf first, linked through next) with anchors
  // from the lookup; with `cn` the library's name check too. Empties the
  // collected chain first. Returns the library's result and sets *flags. A
  // failing lookup is logged ("ssl error: %s") and makes the result the
  // library's fatal error.
  int verifyChain(mbedtls_x509_crt* chain, const char* cn, uint32_t* flags);

  static int verifyCallback(void* ctx, mbedtls_x509_crt* crt, int depth, uint32_t* flags);

  // Moves the collected chain out, completed with completeChain.
  SslCertChain takeChain();
  // Appends issuers from the lookup until a self-issued certificate, a
  // missing issuer or 8 certificates.
  void completeChain(SslCertChain& chain);

  [[noreturn]] static void throwVerifyError(uint32_t flags, const SslCertChain& chain);

 private:
  void logFailure(const mbedtls_x509_crt* crt, uint32_t flags);

  SslCertChain collected_;
  int depth_ = -1;
};

// True when the profile does not allow the hash, the key type, or the key.
bool profileRejectsMd(const mbedtls_x509_crt_profile& profile, int md);
bool profileRejectsPk(const mbedtls_x509_crt_profile& profile, int pkType);
bool profileRejectsKey(const mbedtls_x509_crt_profile& profile, int pkType,
                       const mbedtls_pk_context* key);

}  // namespace ssl
