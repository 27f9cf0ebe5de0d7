// The feature "UserPasswdVerifier": owns the verifier manager that the
// user-and-password checks of every security type and method go through,
// and while enabled offers the authentication method UserPasswd bound to it;
// its module shows the encryption and authentication settings in the status
// and warns when they leave the server unprotected or name an unavailable
// back-end.
#pragma once

#include "kqcore/libs/kqauth/UserPasswdVerifier.h"
#include "libs/score/SFeatureSecurity.h"

namespace smisc {

class FeatureUserPasswdVerifier : public score::SFeatureSecurity {
 public:
  explicit FeatureUserPasswdVerifier(score::SFeatureManager* manager);

  kqauth::UserPasswdVerifierMgr& getVerifierMgr() noexcept { return verifiers_; }
  score::SModule* createModule(score::SModuleMgr* core) override;

 protected:
  void registerFactories() override;

 private:
  kqauth::UserPasswdVerifierMgr verifiers_;
};

}  // namespace smisc
