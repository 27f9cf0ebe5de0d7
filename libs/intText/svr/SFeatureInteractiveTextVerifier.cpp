/*
 * Hands out a method factory built around this feature's own verifier manager.
 */
#include "libs/intText/svr/SFeatureInteractiveTextVerifier.h"

#include "libs/intText/SAuthInteractiveText.h"
#include "libs/score/FactoryRegistration.h"
#include "libs/score/SFeatureManager.h"

namespace intText {

SFeatureInteractiveTextVerifier::SFeatureInteractiveTextVerifier(score::SFeatureManager* manager)
    : score::SFeatureSecurity("InteractiveTextVerifier", manager) {}

SFeatureInteractiveTextVerifier::~SFeatureInteractiveTextVerifier() {
  verifierMgr_.clear();
}

void SFeatureInteractiveTextVerifier::registerFactories() {
  // The factory gets the manager's address, so verifiers registered after this call are found too.
  auths.push_back(score::makeRegistration<SAuthInteractiveTextFactory>(
      getServerManager()->getAuthMgr(), &verifierMgr_));
}

}  // namespace intText
