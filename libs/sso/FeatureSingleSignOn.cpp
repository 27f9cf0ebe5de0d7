/*
 * Connects single sign-on to the server's security types and authentication methods, and reports
 * when it cannot work. The feature registers both kinds of factory over one shared acceptor
 * factory and keeps the method's availability in step with its enabled state. The module it
 * creates compares the configured types and flows with the state of the GSSAPI library on each
 * status update, and publishes or withdraws a warning.
 */
#include "libs/sso/FeatureSingleSignOn.h"

#include <vector>

#include "kqcore/libs/kqauth/AuthMethod.h"
#include "kqcore/libs/kqauth/SAuthFactory.h"
#include "kqcore/libs/kqauth/SAuthFlows.h"
#include "kqcore/libs/rfb/SecTypes.h"
#include "kqcore/libs/rfbsec/SSecTypeFactory.h"
#include "kqcore/libs/svr/SAuthentication.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/StatusEvent.h"
#include "libs/smisc/FactoryRegistration.h"
#include "libs/smisc/FeatureRsaKey.h"
#include "libs/smisc/FeatureUserPasswdVerifier.h"
#include "libs/sso/AcceptorGss.h"
#include "libs/sso/SAuthSSO.h"
#include "libs/sso/SSecTypeSSO.h"
#include "libs/sso/SsoMessages.h"
#include "libs/sso/unix/GssApi.h"

namespace sso {

namespace {

[[maybe_unused]] const int registered = registerSsoMessages();

}  // namespace

FeatureSingleSignOn::FeatureSingleSignOn(score::SFeatureManager* manager,
                                         smisc::FeatureRsaKey* rsaKey,
                                         smisc::FeatureUserPasswdVerifier* verifiers)
    : score::SFeatureSecurity("SingleSignOn", manager), rsaKey_(rsaKey), verifiers_(verifiers) {}

void FeatureSingleSignOn::onEnabledChanged() {
  // Availability changes before the base class reacts, so whatever the base does in response
  // already finds the new state.
  svr::setAuthMethodAvailability("SingleSignOn", kqauth::kAuthSingleSignOn, isEnabled());
  score::SFeatureSecurity::onEnabledChanged();
}

void FeatureSingleSignOn::registerFactories() {
  score::SFeatureManager* m = getServerManager();
  AcceptorFactory* acceptors = &AcceptorFactoryGss::instance();
  // The verifiers are optional: without that feature the factory receives a null manager. The
  // acceptor factory lives as long as the process, so both registrations can hold its plain
  // pointer.
  secTypes.push_back(smisc::makeRegistration<SSecTypeSSOFactory>(
      m->getSecTypeMgr(), acceptors, verifiers_ ? &verifiers_->getVerifierMgr() : nullptr,
      static_cast<crypto::RsaPrivateKeyGetter*>(rsaKey_)));
  auths.push_back(smisc::makeRegistration<SAuthSSOFactory>(m->getAuthMgr(), acceptors));
}

score::SModule* FeatureSingleSignOn::createModule(score::SModuleMgr* core) {
  score::SFeatureManager* m = getServerManager();
  return new SModuleSingleSignOn(core, m->getSecTypeMgr(), m->getAuthMgr());
}

SModuleSingleSignOn::SModuleSingleSignOn(score::SModuleMgr* core,
                                         rfbsec::SSecTypeFactoryMgr* secTypes,
                                         kqauth::SAuthFactoryMgr* authMethods)
    : score::SModule(core), status_(core), secTypes_(secTypes), authMethods_(authMethods) {}

// Either source is enough on its own, and a null manager is skipped. A flow that uses the method
// settles the question before the security types are looked at.
bool SModuleSingleSignOn::ssoConfigured(rfbsec::SSecTypeFactoryMgr* secTypes,
                                        kqauth::SAuthFactoryMgr* authMethods) {
  io::IoFlag none;
  if (authMethods) {
    kqauth::SAuthFlows flows;
    authMethods->getFlows(flows, none);
    if (kqauth::authFlowsUseMethod(flows, kqauth::kAuthSingleSignOn)) return true;
  }
  if (secTypes) {
    std::vector<int> types, sso;
    secTypes->getSecTypes(types, nullptr, none);
    // The family name is expanded to its type numbers and intersected with the configured ones.
    // Types 5 and 14 match through 14; 12 and 132 do not match, as 132 is outside the family.
    rfb::parseSecTypeList("SSO", sso);
    for (int t : types)
      for (int s : sso)
        if (t == s) return true;
  }
  return false;
}

void SModuleSingleSignOn::updateStatus(score::SModuleMgr*) {
  // Clearing first withdraws an earlier warning once its cause is gone, and keeps repeated updates
  // from piling up events.
  status_.removeAllEvents();
  // The library is checked only when single sign-on is configured; a server that does not use it
  // gets no warning about a missing library.
  if (!ssoConfigured(secTypes_, authMethods_) || GssApi::isAvailable()) return;
  status_.publishEvent("SsoErr", score::StatusEvent::kWarning, "sso_event_err_notconfigured_title",
                       "sso_event_err_notconfigured_desc", "sso_event_err_notconfigured_sol", 4,
                       "SsoOnlineEventId");
}

}  // namespace sso
