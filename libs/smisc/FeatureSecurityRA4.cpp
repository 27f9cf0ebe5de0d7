/*
 * Registers a cipher suite factory, bound to the server's RSA key getter, with the cipher registry
 * reached through the feature manager.
 */
#include "libs/smisc/FeatureSecurityRA4.h"

#include "kqcore/libs/rfbsec/SCipherRA4.h"
#include "libs/score/SFeatureManager.h"
#include "libs/smisc/FactoryRegistration.h"

namespace smisc {

rfbsec::SCipherFactoryMgr* cipherRegistry(score::SFeatureManager* manager) {
  // The cast also gives null when the cipher manager is of another type, so one null test covers
  // both cases for the caller.
  return manager ? dynamic_cast<rfbsec::SCipherFactoryMgr*>(manager->getCipherMgr()) : nullptr;
}

FeatureSecurityRA4::FeatureSecurityRA4(score::SFeatureManager* manager,
                                       crypto::RsaPrivateKeyGetter* keys)
    : score::SFeatureSecurity("SecurityRA4", manager), keys_(keys) {}

void FeatureSecurityRA4::registerFactories() {
  // Without the server key the suites could only fail.
  rfbsec::SCipherFactoryMgr* registry = cipherRegistry(getServerManager());
  if (!keys_ || !registry) return;
  ciphers.push_back(makeRegistration<rfbsec::SCipherRA4Factory>(registry, keys_));
}

}  // namespace smisc
