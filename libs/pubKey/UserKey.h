// The key a viewer presents in a signature message: its user name and an RSA
// or an elliptic-curve public key.
#pragma once

#include "kqcore/base/crypto/EcKey.h"
#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"

namespace ssl {
class SslCertificate;
}

namespace pubKey {

struct UserKey {
  // The public key of a certificate; keys other than RSA and EC throw
  // plat::Exception.
  void setFromCertificate(const ssl::SslCertificate& cert);
  void reset();

  plat::String user;
  plat::SharedPtr<crypto::RsaPublicKey> rsa;
  plat::SharedPtr<crypto::EcKey> ec;
};

}  // namespace pubKey
