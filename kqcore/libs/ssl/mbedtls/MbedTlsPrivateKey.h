// The private key over mbed TLS's public-key context.
#pragma once

#include <mbedtls/pk.h>

#include "kqcore/libs/ssl/SslPrivateKey.h"

namespace ssl {

class MbedTlsPrivateKey : public SslPrivateKey {
 public:
  MbedTlsPrivateKey(const char* pem, const char* password);
  ~MbedTlsPrivateKey() override;

  mbedtls_pk_context* pk() noexcept { return &pk_; }

 private:
  mbedtls_pk_context pk_;
};

}  // namespace ssl
