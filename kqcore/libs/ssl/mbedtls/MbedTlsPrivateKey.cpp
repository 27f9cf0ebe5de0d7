#include "kqcore/libs/ssl/mbedtls/MbedTlsPrivateKey.h"

#include <mbedtls/error.h>

#include <cstring>

#include "kqcore/libs/ssl/SslException.h"

namespace ssl {

SslPrivateKeyPtr SslPrivateKey::fromPem(const char* text, const char* password) {
  return SslPrivateKeyPtr(new MbedTlsPrivateKey(text, password));
}

MbedTlsPrivateKey::MbedTlsPrivateKey(const char* pem, const char* password) {
  mbedtls_pk_init(&pk_);
  int ret = mbedtls_pk_parse_key(&pk_, reinterpret_cast<const unsigned char*>(pem), strlen(pem) + 1,
                                 reinterpret_cast<const unsigned char*>(password),
                                 password ? strlen(password) : 0);
  if (ret != 0) {
    mbedtls_pk_free(&pk_);
    char text[200];
    mbedtls_strerror(ret, text, sizeof(text));
    throw SslException(kInvalidKey, text);
  }
}

MbedTlsPrivateKey::~MbedTlsPrivateKey() {
  mbedtls_pk_free(&pk_);
}

}  // namespace ssl
