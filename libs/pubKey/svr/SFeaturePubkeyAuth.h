// The feature "PubkeyAuth": logons by key or certificate. While enabled the
// method "PublicKey" (3) is registered with the server's authentication
// methods, its verifier being the feature's own system-account verifier,
// and the back-end "Certificate" is available to the `Authentication`
// setting. One module per core warns (status event "LdapErr") when the
// configured flows use the method with an LDAP certificate store but no
// directory library can be used.
#pragma once

#include "libs/pubKey/PubkeyVerifierUnix.h"
#include "libs/score/SFeatureSecurity.h"
#include "libs/score/SModule.h"
#include "libs/smisc/ModuleStatus.h"

namespace kqauth {
class SAuthFactoryMgr;
}

namespace pubKey {

class SModulePubkeyAuth : public score::SModule {
 public:
  SModulePubkeyAuth(score::SModuleMgr* core, kqauth::SAuthFactoryMgr* authMgr);

  void updateStatus(score::SModuleMgr* core) override;

 private:
  smisc::ModuleStatus status_;
  kqauth::SAuthFactoryMgr* authMgr_;
};

class SFeaturePubkeyAuth : public score::SFeatureSecurity {
 public:
  explicit SFeaturePubkeyAuth(score::SFeatureManager* manager);
  ~SFeaturePubkeyAuth() override;

  void onEnabledChanged() override;
  score::SModule* createModule(score::SModuleMgr* core) override;

  PubkeyVerifierUnix& verifier() noexcept { return verifier_; }

 protected:
  void registerFactories() override;

 private:
  PubkeyVerifierUnix verifier_;
};

}  // namespace pubKey
