// A private key for client credentials of a TLS connection.
#pragma once

#include "kqcore/base/plat/NonCopyable.h"
#include "kqcore/base/plat/SharedPtr.h"

namespace ssl {

class SslPrivateKey;
using SslPrivateKeyPtr = plat::SharedPtr<SslPrivateKey>;

class SslPrivateKey : plat::NonCopyable {
 public:
  virtual ~SslPrivateKey() = default;
  // PEM (PKCS#1, SEC1 or PKCS#8), optionally protected by `password` (null:
  // none); throws SslException 17 with the library's text.
  static SslPrivateKeyPtr fromPem(const char* text, const char* password);

 protected:
  SslPrivateKey() = default;
};

}  // namespace ssl
