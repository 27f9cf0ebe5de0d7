// What a certificate key's revocation checker takes from the key service
// that made it: the HTTP client and trust manager of OCSP and CRL
// downloads, the shared cache of fetched answers, and CRLs from the
// directory.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/plat/SharedPtr.h"

namespace http {
class HttpClient;
}
namespace ssl {
class RevocationCache;
class SslTrustManager;
}  // namespace ssl

namespace pubKey {

class LdapUri;

class RevocationSources {
 public:
  // The client of OCSP and CRL downloads (it trusts the certificate store);
  // null while there is none, after a failed reload of the stores.
  virtual const plat::SharedPtr<http::HttpClient>& revocationHttpClient() = 0;
  // The trust manager whose verification profile parsed answers take; it
  // lives as long as the client above (null with it).
  virtual ssl::SslTrustManager* revocationTrustManager() = 0;
  // Outlives every checker the service made.
  virtual ssl::RevocationCache& revocationCache() = 0;
  // The values of the location's one attribute under its base DN, with its
  // scope and filter, over the service's connection for the location's
  // scheme, host and port (bound with the location's credentials when it
  // opens one), whose idle timer then starts again. Blocks for at most
  // `timeoutSeconds` per wait; throws plat::Exception.
  virtual std::vector<std::vector<uint8_t>> searchLdapAttribute(const LdapUri& location,
                                                                int timeoutSeconds) = 0;

 protected:
  virtual ~RevocationSources() = default;
};

}  // namespace pubKey
