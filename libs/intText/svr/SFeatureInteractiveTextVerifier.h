// The feature "InteractiveTextVerifier": owns the interactive-text verifier
// manager and, while enabled, offers authentication method 2 bound to it.
// The features of the back ends install their verifiers in it:
//   feature->verifierMgr().registerVerifier("InteractiveSystemAuth", v, on);
#pragma once

#include "libs/intText/svr/InteractiveTextVerifierMgr.h"
#include "libs/score/SFeatureSecurity.h"

namespace intText {

class SFeatureInteractiveTextVerifier : public score::SFeatureSecurity {
 public:
  explicit SFeatureInteractiveTextVerifier(score::SFeatureManager* manager);
  // The manager lets go of every verifier before the factory goes.
  ~SFeatureInteractiveTextVerifier() override;

  InteractiveTextVerifierMgr& verifierMgr() noexcept { return verifierMgr_; }

 protected:
  void registerFactories() override;

 private:
  InteractiveTextVerifierMgr verifierMgr_;
};

}  // namespace intText
