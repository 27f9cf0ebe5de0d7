/*
 * Ties access without credentials to one switch: the verifier is set here directly, the security
 * type is registered through the base class.
 */
#include "libs/smisc/FeatureSecurityNone.h"

#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/rfbsec/SSecTypeNone.h"
#include "libs/score/SFeatureManager.h"
#include "libs/smisc/FactoryRegistration.h"
#include "libs/smisc/FeatureUserPasswdVerifier.h"

namespace smisc {

FeatureSecurityNone::FeatureSecurityNone(score::SFeatureManager* manager,
                                         FeatureUserPasswdVerifier* verifiers)
    : score::SFeatureSecurity("SecurityNone", manager), verifiers_(verifiers) {}

void FeatureSecurityNone::onEnabledChanged() {
  // Runs on disabling too: isEnabled() is passed along, so switching the feature off also
  // withdraws the verifier.
  if (verifiers_)
    verifiers_->getVerifierMgr().setVerifier(&kqauth::UserPasswdVerifierNone::instance(),
                                             isEnabled());
  score::SFeatureSecurity::onEnabledChanged();
}

void FeatureSecurityNone::registerFactories() {
  secTypes.push_back(makeRegistration<rfbsec::SSecTypeNoneFactory>(
      getServerManager()->getSecTypeMgr(), &kqauth::SSessionAnonFactory::instance()));
}

}  // namespace smisc
