// A private key read from PEM, for client credentials of a TLS connection,
// convertible into the system's own RSA and EC key objects.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/NonCopyable.h"
#include "kqcore/base/plat/SharedPtr.h"

namespace crypto {
class EcKey;
class RsaPrivateKey;
}  // namespace crypto

namespace ssl {

class SslPrivateKey;
using SslPrivateKeyPtr = plat::SharedPtr<SslPrivateKey>;

enum SslPrivateKeyKind : uint32_t { kPrivateKeyRsa = 0, kPrivateKeyEc = 1, kPrivateKeyOther = 2 };

class SslPrivateKey : plat::NonCopyable {
 public:
  virtual ~SslPrivateKey() = default;
  // PEM (PKCS#1, SEC1 or PKCS#8), optionally protected by `password` (null:
  // none). Null when a password is needed and missing or wrong; any other
  // failure throws SslException 17 with the library's text.
  static SslPrivateKeyPtr create(const char* text, const char* password);

  // New keys owned by the caller; plat::Exception for a key of another kind
  // (and for EC curves other than P-224 to P-521).
  virtual crypto::RsaPrivateKey* toRsaPrivateKey() const = 0;
  virtual crypto::EcKey* toEcKey() const = 0;

  uint32_t keyKind() const noexcept { return kind_; }

 protected:
  SslPrivateKey() = default;
  uint32_t kind_ = kPrivateKeyOther;
};

}  // namespace ssl
