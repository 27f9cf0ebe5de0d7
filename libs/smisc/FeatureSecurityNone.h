// The feature "SecurityNone": while enabled, the security type None can be
// offered (whether it is depends on the security settings) and the "None"
// verifier accepts empty credentials.
#pragma once

#include "libs/score/SFeatureSecurity.h"

namespace smisc {

class FeatureUserPasswdVerifier;

class FeatureSecurityNone : public score::SFeatureSecurity {
 public:
  // Without a verifier feature only the security type is offered.
  FeatureSecurityNone(score::SFeatureManager* manager, FeatureUserPasswdVerifier* verifiers);

  void onEnabledChanged() override;

 protected:
  void registerFactories() override;

 private:
  FeatureUserPasswdVerifier* verifiers_;
};

}  // namespace smisc
