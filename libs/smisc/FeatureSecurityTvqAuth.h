// The feature "SecurityTvqAuth": while enabled, the classic password type
// (2) can be offered (only while `Password` is set), the "TvqAuth" verifier
// checks the built-in passwords and the back-end "TvqAuth" is available;
// its module shows whether the password can be changed and warns when the
// configured scheme has no password.
#pragma once

#include "libs/score/SFeatureSecurity.h"

namespace smisc {

class FeatureUserPasswdVerifier;

class FeatureSecurityTvqAuth : public score::SFeatureSecurity {
 public:
  FeatureSecurityTvqAuth(score::SFeatureManager* manager, FeatureUserPasswdVerifier* verifiers);

  void onEnabledChanged() override;
  score::SModule* createModule(score::SModuleMgr* core) override;

 protected:
  void registerFactories() override;

 private:
  FeatureUserPasswdVerifier* verifiers_;
};

// "ExtendedTvqAuth": while enabled the "TvqAuth" verifier also knows the
// accounts "user", "admin", "viewonly" and "inputonly".
class FeatureExtendedTvqAuth : public score::SFeature {
 public:
  explicit FeatureExtendedTvqAuth(score::SFeatureManager* manager);

  void onEnabledChanged() override;
};

}  // namespace smisc
