/*
 * Registers the factories of the two unencrypted suites with the RA4 cipher registry, each with
 * the server key getter.
 */
#include "libs/smisc/FeatureSecurityNoneCiphers.h"

#include "kqcore/libs/rfbsec/SCipherRA4.h"
#include "kqcore/libs/rfbsec/SCipherSignOnly.h"
#include "libs/score/SFeatureManager.h"
#include "libs/smisc/FactoryRegistration.h"
#include "libs/smisc/FeatureSecurityRA4.h"

namespace smisc {

FeatureSecurityNoneCiphers::FeatureSecurityNoneCiphers(score::SFeatureManager* manager,
                                                       crypto::RsaPrivateKeyGetter* keys)
    : score::SFeatureSecurity("SecurityNoneCiphers", manager), keys_(keys) {}

void FeatureSecurityNoneCiphers::registerFactories() {
  rfbsec::SCipherFactoryMgr* registry = cipherRegistry(getServerManager());
  // With either one missing nothing is registered: the feature can still be enabled, but
  // contributes no suites.
  if (!keys_ || !registry) return;
  ciphers.push_back(makeRegistration<rfbsec::SCipherSignOnlyFactory>(registry, keys_));
  ciphers.push_back(makeRegistration<rfbsec::SCipherRA4neFactory>(registry, keys_));
}

}  // namespace smisc
