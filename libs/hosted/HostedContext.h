// Which cloud to use and as whom, shared by every cloud client of a process:
// the credentials that requests may carry, the business operation
// identifier, the optional TLS client certificate and key, the vendor
// configuration and the bootstrap cache, all read from one cloud
// configuration package.
//
// After construction only the four texts change (setCredentials), and the
// bootstrap cache changes its own state.
#pragma once

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "libs/hosted/BootstrapCache.h"
#include "libs/hosted/HostedRequestContext.h"
#include "libs/hosted/VendorConfig.h"

namespace os {
class PersistentStore;
}

namespace hosted {

extern const char* const kClientCertificateSection;  // "client.certificate"
extern const char* const kClientKeySection;          // "client.key"

class HostedContext : public HostedRequestContext {
 public:
  // Every text may be null; a null business identifier becomes a fresh
  // random UUID. `store` (not owned, may be null) holds the bootstrap cache.
  // A package that cannot be read throws HostedException of kind
  // Configuration, code "ConfigPkg"; a bad cache file is only dropped.
  HostedContext(const char* principalName, const plat::MBuf<unsigned char>& package,
                os::PersistentStore* store, const char* principalPassword,
                const char* principalToken, const char* businessOperationId);
  HostedContext(const HostedContext&) = delete;
  HostedContext& operator=(const HostedContext&) = delete;

  // Replaces each text that differs from the current one; null is a value.
  void setCredentials(const char* principalName, const char* principalPassword,
                      const char* principalToken, const char* businessOperationId);

  const plat::String& principalName() const noexcept { return principalName_; }
  const plat::SecureString& principalPassword() const noexcept { return principalPassword_; }
  const plat::SecureString& principalToken() const noexcept { return principalToken_; }
  const plat::String& businessOperationId() const noexcept { return businessOperationId_; }
  os::PersistentStore* store() const noexcept { return store_; }
  // PEM texts, both empty unless the package carries both sections.
  const plat::MBuf<unsigned char>& clientCertificate() const noexcept { return clientCertificate_; }
  const plat::MBuf<unsigned char>& clientKey() const noexcept { return clientKey_; }
  const plat::SharedPtr<VendorConfig>& vendorConfig() const noexcept { return vendorConfig_; }
  const plat::SharedPtr<BootstrapCache>& bootstrapCache() const noexcept { return bootstrapCache_; }

  // What cloud requests read of it.
  Credentials requestCredentials() const override;
  ssl::SslTrustManager* vendorTrustManager() const override;
  const plat::MBuf<unsigned char>& tlsClientCertificate() const override {
    return clientCertificate_;
  }
  const plat::MBuf<unsigned char>& tlsClientKey() const override { return clientKey_; }

 private:
  void read(const plat::MBuf<unsigned char>& package);

  plat::String principalName_;
  plat::SecureString principalPassword_;
  plat::SecureString principalToken_;
  plat::String businessOperationId_;
  os::PersistentStore* store_;
  plat::MBuf<unsigned char> clientCertificate_;
  plat::MBuf<unsigned char> clientKey_;
  plat::SharedPtr<VendorConfig> vendorConfig_;
  plat::SharedPtr<BootstrapCache> bootstrapCache_;
};

}  // namespace hosted
