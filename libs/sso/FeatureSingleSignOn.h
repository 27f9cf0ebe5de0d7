// The feature "SingleSignOn": while enabled, authentication method 4 is
// available and the SSO security types and method 4 are registered over the
// process's Kerberos acceptor factory. Its module warns the desktop user
// ("SsoErr") when single sign-on is configured but the GSSAPI library path
// is not usable.
#pragma once

#include "libs/score/SFeatureSecurity.h"
#include "libs/score/SModule.h"
#include "libs/smisc/ModuleStatus.h"

namespace kqauth {
class SAuthFactoryMgr;
}
namespace rfbsec {
class SSecTypeFactoryMgr;
}
namespace smisc {
class FeatureRsaKey;
class FeatureUserPasswdVerifier;
}  // namespace smisc

namespace sso {

class FeatureSingleSignOn : public score::SFeatureSecurity {
 public:
  FeatureSingleSignOn(score::SFeatureManager* manager, smisc::FeatureRsaKey* rsaKey,
                      smisc::FeatureUserPasswdVerifier* verifiers);

  void onEnabledChanged() override;
  score::SModule* createModule(score::SModuleMgr* core) override;

 protected:
  void registerFactories() override;

 private:
  smisc::FeatureRsaKey* rsaKey_;
  smisc::FeatureUserPasswdVerifier* verifiers_;
};

class SModuleSingleSignOn : public score::SModule {
 public:
  SModuleSingleSignOn(score::SModuleMgr* core, rfbsec::SSecTypeFactoryMgr* secTypes,
                      kqauth::SAuthFactoryMgr* authMethods);
  void updateStatus(score::SModuleMgr* core) override;

  // Whether the configured types or flows use single sign-on (method 4 or
  // the family "SSO"; "SSOne" alone does not count).
  static bool ssoConfigured(rfbsec::SSecTypeFactoryMgr* secTypes,
                            kqauth::SAuthFactoryMgr* authMethods);

 private:
  smisc::ModuleStatus status_;
  rfbsec::SSecTypeFactoryMgr* secTypes_;
  kqauth::SAuthFactoryMgr* authMethods_;
};

}  // namespace sso
