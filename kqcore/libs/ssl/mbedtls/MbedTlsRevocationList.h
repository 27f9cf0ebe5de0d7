// The revocation list over mbed TLS's CRL parser.
#pragma once

#include <mbedtls/x509_crl.h>

#include "kqcore/base/plat/NonCopyable.h"
#include "kqcore/libs/ssl/SslRevocationList.h"

namespace ssl {

// Owns the parsed list. Copying is barred because two objects would free the same mbed TLS memory.
class MbedTlsRevocationList : public SslRevocationList, plat::NonCopyable {
 public:
  MbedTlsRevocationList(int length, const uint8_t* bytes);
  ~MbedTlsRevocationList() override;

  void verify(const SslCertificate& issuer) override;
  void checkCertificate(const SslCertificate& cert) override;

 private:
  mbedtls_x509_crl crl_;
  // Tells an absent next update apart from a real one, since nextUpdate is filled in either way.
  bool hasNextUpdate_ = false;
};

}  // namespace ssl
