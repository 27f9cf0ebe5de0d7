// The private key over mbed TLS's public-key context.
#pragma once

#include <mbedtls/pk.h>

#include "kqcore/libs/ssl/SslPrivateKey.h"

namespace ssl {

class MbedTlsPrivateKey : public SslPrivateKey {
 public:
  // Throws SslException 17; its type is "BadPassword" when a password is
  // missing or wrong.
  MbedTlsPrivateKey(const char* pem, const char* password);
  ~MbedTlsPrivateKey() override;

  crypto::RsaPrivateKey* toRsaPrivateKey() const override;
  crypto::EcKey* toEcKey() const override;

  mbedtls_pk_context* pk() noexcept { return &pk_; }

 private:
  mbedtls_pk_context pk_;
};

}  // namespace ssl
