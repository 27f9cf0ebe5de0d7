// The feature "RadiusAuth": while enabled it installs the RADIUS verifier in
// the interactive-text verifier manager under "Radius", makes the back end
// "Radius" of method 2 available, and gives every server core a module that
// reports unusable RADIUS settings ("RadiusErr") while a flow names it.
#pragma once

#include "kqcore/base/plat/SharedPtr.h"
#include "libs/score/SFeature.h"

namespace intText {

class InteractiveTextVerifier;
class SFeatureInteractiveTextVerifier;

class SFeatureRadiusAuth : public score::SFeature {
 public:
  SFeatureRadiusAuth(score::SFeatureManager* manager,
                     SFeatureInteractiveTextVerifier* interactiveText);
  ~SFeatureRadiusAuth() override;

  // The default of `RadiusPrompt` in the language chosen at start-up.
  void initPass3() override;
  void updateModule(score::SModuleMgr* core) override;
  score::SModule* createModule(score::SModuleMgr* core) override;

  const plat::SharedPtr<InteractiveTextVerifier>& getVerifier() const noexcept { return verifier; }

 private:
  SFeatureInteractiveTextVerifier* interactiveText;
  plat::SharedPtr<InteractiveTextVerifier> verifier;
};

}  // namespace intText
