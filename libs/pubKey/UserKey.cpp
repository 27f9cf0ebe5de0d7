#include "libs/pubKey/UserKey.h"

#include "kqcore/base/plat/Exception.h"
#include "kqcore/libs/ssl/SslCertificate.h"

namespace pubKey {

void UserKey::setFromCertificate(const ssl::SslCertificate& cert) {
  rsa.reset();
  ec.reset();
  if (cert.keyType() == ssl::kKeyRsa)
    rsa.reset(cert.rsaPublicKey());
  else if (cert.keyType() == ssl::kKeyEc)
    ec.reset(cert.ecPublicKey());
  else
    throw plat::Exception("Unsupported certificate key type");
}

void UserKey::reset() {
  user = plat::String();
  rsa.reset();
  ec.reset();
}

}  // namespace pubKey
