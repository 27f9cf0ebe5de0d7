// What the cloud configuration package says about whom the cloud client
// trusts and where it starts: the vendor certificates (the only trust of
// cloud TLS connections and of signed bootstrap configurations), the
// built-in bootstrap configuration, and a checksum of the whole package that
// ties cached data to exactly this package.
//
// Sections read: "vendorCfg.Certificates", a BED map whose "certificates" is
// a sequence of maps each holding one PEM certificate under
// "tvq/PEM-certificate"; and "vendorCfg.BootstrapConfig", an unsigned
// bootstrap configuration.
#pragma once

#include <memory>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/hosted/BootstrapConfig.h"

namespace ssl {
class SslTrustManager;
}

namespace hosted {

extern const char* const kVendorCertificatesSection;     // "vendorCfg.Certificates"
extern const char* const kVendorBootstrapConfigSection;  // "vendorCfg.BootstrapConfig"

// `_PortalUri`: the cloud portal's address, from the built-in configuration.
plat::StringParameter& portalUriParam();

class VendorConfig {
 public:
  // Reads the package in `bytes`. A failure is a HostedException: the
  // built-in bootstrap configuration's own, else one of kind Configuration,
  // code "ConfigPkg". A package that names no vendor certificate and no
  // bootstrap server, as a build without a cloud makes, says so in its
  // message.
  explicit VendorConfig(const plat::MBuf<unsigned char>& bytes);
  ~VendorConfig();
  VendorConfig(const VendorConfig&) = delete;
  VendorConfig& operator=(const VendorConfig&) = delete;

  ssl::SslTrustManager& trustManager() const noexcept { return *trustManager_; }
  const BootstrapConfig& bootstrapConfig() const noexcept { return *bootstrapConfig_; }
  // SHA-1 of the package's sections (PackageReader::checksum).
  const plat::MBuf<unsigned char>& checksum() const noexcept { return checksum_; }

 private:
  void read(const plat::MBuf<unsigned char>& bytes);

  std::unique_ptr<ssl::SslTrustManager> trustManager_;
  std::unique_ptr<BootstrapConfig> bootstrapConfig_;
  plat::MBuf<unsigned char> checksum_;
};

}  // namespace hosted
