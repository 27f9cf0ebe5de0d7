/*
 * Turns the bytes of a configuration package into a trust manager, a bootstrap configuration and a
 * checksum. The constructor leaves the work to read, which loads the certificates, then the
 * bootstrap section, and then copies two of its parameters into process-wide settings. A
 * certificate that cannot be loaded is logged and skipped, while a plat::Exception from the other
 * steps ends the construction as a HostedException.
 */
#include "libs/hosted/VendorConfig.h"

#include "kqcore/base/kqutil/TestFeatures.h"
#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/libs/ssl/SslCertLookup.h"
#include "kqcore/libs/ssl/SslCertificate.h"
#include "kqcore/libs/ssl/SslTrustManager.h"
#include "libs/hosted/HostedException.h"
#include "libs/hosted/PackageReader.h"

namespace hosted {

const char* const kVendorCertificatesSection = "vendorCfg.Certificates";
const char* const kVendorBootstrapConfigSection = "vendorCfg.BootstrapConfig";

plat::StringParameter& portalUriParam() {
  // Created on the first call, so code that runs during static initialisation can use it whatever
  // the order of the source files.
  static plat::StringParameter param("_PortalUri", "", "");
  return param;
}

namespace {

plat::LogSrc vlog("VendorConfig");

// Registered at start-up so that it is listed and settable.
[[maybe_unused]] const plat::StringParameter& registered = portalUriParam();

// True when the package's bootstrap configuration names no bootstrap server
// and no Discovery service: together with no certificate, the package a
// build without a cloud makes.
bool namesNoServer(const PackageReader& package) {
  // A section that is missing or cannot be read counts as "may name a server", so the caller then
  // reports the general certificate error.
  if (!package.has(kVendorBootstrapConfigSection)) return false;
  try {
    BootstrapConfig config(package.get(kVendorBootstrapConfigSection), nullptr, nullptr, false);
    return config.bootstrapUris().empty() && config.discoveryUris().empty();
  } catch (plat::Exception&) {
    return false;
  }
}

}  // namespace

VendorConfig::VendorConfig(const plat::MBuf<unsigned char>& bytes) {
  vlog.debug("Reading VendorConfig from configData");
  try {
    read(bytes);
  } catch (HostedException&) {
    // Passed on as it is, since the handler below would replace its kind and code with
    // Configuration and ConfigPkg.
    throw;
  } catch (plat::Exception& e) {
    vlog.error("Unable to read VendorConfig: %s", e.str());
    throw HostedException(HostedException::kConfiguration, kCodeConfigPkg, e.str());
  }
}

VendorConfig::~VendorConfig() = default;

void VendorConfig::read(const plat::MBuf<unsigned char>& bytes) {
  PackageReader package(bytes.length(), bytes.data());

  auto lookup = std::make_unique<ssl::SslCertLookupCustom>();
  // Taken before the move: the trust manager owns the lookup from then on, and the certificates
  // are added through this reference.
  ssl::SslCertLookupCustom& certs = *lookup;
  trustManager_ = ssl::SslTrustManager::create(std::move(lookup));

  const plat::MBuf<unsigned char>& certSection = package.get(kVendorCertificatesSection);
  BedReader reader(certSection.length(), certSection.data());
  BedPtr top = decodeBed(reader, nullptr, true);
  const BedSeq& list = top->asMap().get("certificates").asSeq();
  int added = 0;
  for (size_t i = 0; i < list.value.size(); i++) {
    // Stands outside the try block, so an entry that is not a map ends the whole read, whereas a
    // missing text or a bad certificate costs only that entry.
    const BedMap& entry = list.value[i]->asMap();
    ssl::SslCertificatePtr cert;
    try {
      cert = ssl::SslCertificate::fromPem(entry.get("tvq/PEM-certificate").asString().value);
      certs.addCertificate(cert);
      added++;
    } catch (plat::Exception& e) {
      // Set only when parsing succeeded, so a failure to add can name the subject and a failure to
      // parse only the index.
      if (cert)
        vlog.error("Error in Certificate \"%s\": %s", cert->subjectName().c_str(), e.str());
      else
        vlog.error("Error in Certificate \"%d\": %s", int(i), e.str());
    }
  }
  // One usable certificate is enough to go on.
  if (added == 0) {
    if (list.value.empty() && namesNoServer(package))
      throw HostedException(
          HostedException::kConfiguration, kCodeConfigPkg,
          "The cloud is unavailable: no cloud is configured (the cloud configuration package names "
          "no vendor certificate and no bootstrap server)");
    throw plat::Exception(0, "Could not load any certificates from VendorConfig");
  }

  bootstrapConfig_ = std::make_unique<BootstrapConfig>(package.get(kVendorBootstrapConfigSection),
                                                       nullptr, nullptr, false);
  const plat::StringMap& params = bootstrapConfig_->parameters();
  auto website = params.find("enterprise/website-uri");
  // An absent or empty parameter leaves the current setting untouched; the same goes for the
  // portal below.
  if (website != params.end() && !website->second.empty())
    plat::Configuration::global().set("_ProductUri", website->second, plat::kPriorityDefault);
  auto portal = params.find("enterprise/portal-uri");
  if (portal != params.end() && !portal->second.empty())
    portalUriParam().setParam(portal->second, kqutil::testFeaturesEnabled()
                                                  ? plat::kPriorityDefault
                                                  : plat::kPriorityPolicyFile);
  checksum_ = package.checksum();
}

}  // namespace hosted
