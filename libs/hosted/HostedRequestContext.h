// What a cloud request reads of its cloud context: the credentials, read
// afresh for every request because the cloud account code may change them,
// and the TLS identity and trust of the cloud connections. The cloud context
// implements it; tests give their own.
#pragma once

#include "kqcore/base/plat/MBuf.h"

namespace ssl {
class SslTrustManager;
}

namespace hosted {

class HostedRequestContext {
 public:
  // Every text may be null except the business operation identifier.
  struct Credentials {
    const char* principalName = nullptr;
    const char* principalPassword = nullptr;
    const char* principalToken = nullptr;
    const char* businessOperationId = nullptr;
  };

  virtual ~HostedRequestContext() = default;

  virtual Credentials requestCredentials() const = 0;
  // The only trust of cloud TLS connections: the vendor certificates.
  virtual ssl::SslTrustManager* vendorTrustManager() const = 0;
  // PEM texts of the TLS client identity; either may be empty (no identity).
  virtual const plat::MBuf<unsigned char>& tlsClientCertificate() const = 0;
  virtual const plat::MBuf<unsigned char>& tlsClientKey() const = 0;
};

}  // namespace hosted
