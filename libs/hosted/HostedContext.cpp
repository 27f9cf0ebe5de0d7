/*
 * Builds from one configuration package the state that cloud requests read. The constructor makes
 * the vendor configuration first; read() then opens the same bytes for the client identity and
 * makes the bootstrap cache on top of the vendor configuration. Afterwards setCredentials may
 * replace the texts, and requestCredentials gathers them for a request.
 */
#include "libs/hosted/HostedContext.h"

#include "kqcore/base/plat/Uuid.h"
#include "libs/hosted/BuiltinCloudConfig.h"
#include "libs/hosted/HostedException.h"
#include "libs/hosted/PackageReader.h"

namespace hosted {

const char* const kClientCertificateSection = "client.certificate";
const char* const kClientKeySection = "client.key";

namespace {

// Before main, so that the package is there for whoever loads it.
[[maybe_unused]] const bool builtin = (registerBuiltinCloudConfig(), true);

// Null and empty are different values here. An equal text is not assigned again, so the current
// buffer stays where it is; null over null changes nothing either.
template <typename S>
void replaceIfDifferent(S& current, const char* text) {
  if (current.isNull() != !text || (text && !(current == text))) current = S(text);
}

}  // namespace

HostedContext::HostedContext(const char* principalName, const plat::MBuf<unsigned char>& package,
                             os::PersistentStore* store, const char* principalPassword,
                             const char* principalToken, const char* businessOperationId)
    : principalName_(principalName),
      principalPassword_(principalPassword),
      principalToken_(principalToken),
      businessOperationId_(businessOperationId),
      store_(store) {
  // Has to come before read(), which passes vendorConfig_ to the cache. It stands outside the try,
  // so the conversion below covers only what read() throws.
  vendorConfig_.reset(new VendorConfig(package));
  try {
    read(package);
  } catch (HostedException&) {
    // Passed on as it is, ahead of the general handler, to keep its own kind and code.
    throw;
  } catch (plat::Exception& e) {
    throw HostedException(HostedException::kConfiguration, kCodeConfigPkg, e.str());
  }
}

void HostedContext::read(const plat::MBuf<unsigned char>& bytes) {
  PackageReader package(bytes.length(), bytes.data());
  // Only null asks for a fresh identifier. This runs during construction alone: a null given to
  // setCredentials later stays null.
  if (businessOperationId_.isNull()) {
    plat::Uuid id;
    plat::Uuid::generate(id);
    businessOperationId_ = id.toString(true);
  }
  if (package.has(kClientCertificateSection) && package.has(kClientKeySection)) {
    const plat::MBuf<unsigned char>& cert = package.get(kClientCertificateSection);
    const plat::MBuf<unsigned char>& key = package.get(kClientKeySection);
    // Buffers of the context's own, since the local `package` ends with this call. The last
    // argument turns on wiping.
    clientCertificate_ = plat::MBuf<unsigned char>(cert.data(), cert.length(), true);
    clientKey_ = plat::MBuf<unsigned char>(key.data(), key.length(), true);
  }
  bootstrapCache_.reset(new BootstrapCache(store_, vendorConfig_.get()));
}

// Gathered afresh on each call, so a request made after setCredentials gets the new texts.
HostedRequestContext::Credentials HostedContext::requestCredentials() const {
  Credentials c;
  c.principalName = principalName_.get();
  c.principalPassword = principalPassword_.get();
  c.principalToken = principalToken_.get();
  c.businessOperationId = businessOperationId_.c_str();
  return c;
}

ssl::SslTrustManager* HostedContext::vendorTrustManager() const {
  // HostedSslFactory answers a null result with an exception, so no connection is made without a
  // trust manager.
  return vendorConfig_ ? &vendorConfig_->trustManager() : nullptr;
}

void HostedContext::setCredentials(const char* principalName, const char* principalPassword,
                                   const char* principalToken, const char* businessOperationId) {
  replaceIfDifferent(principalName_, principalName);
  replaceIfDifferent(principalPassword_, principalPassword);
  replaceIfDifferent(principalToken_, principalToken);
  replaceIfDifferent(businessOperationId_, businessOperationId);
}

}  // namespace hosted
