/*
 * Registers one factory for the RSA-based security types, joining the server key with the verifier
 * manager.
 */
#include "libs/smisc/FeatureSecurityRA2.h"

#include "kqcore/libs/rfbsec/SSecTypeRA2.h"
#include "libs/score/SFeatureManager.h"
#include "libs/smisc/FactoryRegistration.h"
#include "libs/smisc/FeatureUserPasswdVerifier.h"

namespace smisc {

// Both pointers may be null; the feature can then still be created and enabled, but
// registerFactories() adds no type.
FeatureSecurityRA2::FeatureSecurityRA2(score::SFeatureManager* manager,
                                       crypto::RsaPrivateKeyGetter* keys,
                                       FeatureUserPasswdVerifier* verifiers)
    : score::SFeatureSecurity("SecurityRA2", manager), keys_(keys), verifiers_(verifiers) {}

void FeatureSecurityRA2::registerFactories() {
  // Without the key or the verifiers the types could only fail.
  if (!keys_ || !verifiers_) return;
  secTypes.push_back(makeRegistration<rfbsec::SSecTypeRA2Factory>(
      getServerManager()->getSecTypeMgr(), &verifiers_->getVerifierMgr(), keys_));
}

}  // namespace smisc
