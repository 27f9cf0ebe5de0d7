// The feature "DuoAuth": owns the second-factor verifier, installs it in the
// interactive-text verifier manager under "Duo" and announces that back end
// for method 2 while enabled; each core's module reports "DuoErr" when a
// flow of `Authentication` names "Duo" but `DuoCredentials` is unusable.
#pragma once

#include "kqcore/base/plat/SharedPtr.h"
#include "libs/intText/InteractiveTextVerifier.h"
#include "libs/score/SFeature.h"
#include "libs/score/SModule.h"
#include "libs/score/StatusDb.h"

namespace kqauth {
class SAuthFactoryMgr;
}

namespace intText {

class SFeatureInteractiveTextVerifier;

class SModuleDuoAuth : public score::SModule {
 public:
  SModuleDuoAuth(score::SModuleMgr* core, kqauth::SAuthFactoryMgr* authMgr);
  // The module's events go with it.
  ~SModuleDuoAuth() override;

  void updateStatus(score::SModuleMgr* core) override;

 private:
  score::SModuleMgr* core_;
  score::StatusDb::Owner events_;
  kqauth::SAuthFactoryMgr* authMgr_;
};

class SFeatureDuoAuth : public score::SFeature {
 public:
  // `interactiveText` null: nothing is installed (a list without it).
  SFeatureDuoAuth(score::SFeatureManager* manager,
                  SFeatureInteractiveTextVerifier* interactiveText);
  ~SFeatureDuoAuth() override;

  void updateModule(score::SModuleMgr* core) override;
  score::SModule* createModule(score::SModuleMgr* core) override;

  const plat::SharedPtr<InteractiveTextVerifier>& getVerifier() const noexcept { return verifier; }

 private:
  SFeatureInteractiveTextVerifier* interactiveText;
  plat::SharedPtr<InteractiveTextVerifier> verifier;
  bool announced = false;
};

}  // namespace intText
