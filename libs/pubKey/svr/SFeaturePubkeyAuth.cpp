#include "libs/pubKey/svr/SFeaturePubkeyAuth.h"

#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/kqauth/AuthMethod.h"
#include "kqcore/libs/kqauth/SAuthFactory.h"
#include "kqcore/libs/kqauth/SAuthFlows.h"
#include "kqcore/libs/svr/SAuthentication.h"
#include "libs/pubKey/LdapSettings.h"
#include "libs/pubKey/PubKeyMessages.h"
#include "libs/pubKey/PubkeysLdapService.h"
#include "libs/pubKey/SAuthPubkey.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/StatusEvent.h"
#include "libs/smisc/FactoryRegistration.h"

namespace pubKey {

namespace {

[[maybe_unused]] const int featureRegistered = (registerPubKeyMessages(), 0);

constexpr const char* kBackend = "Certificate";

}  // namespace

SModulePubkeyAuth::SModulePubkeyAuth(score::SModuleMgr* core, kqauth::SAuthFactoryMgr* authMgr)
    : score::SModule(core), status_(core), authMgr_(authMgr) {}

void SModulePubkeyAuth::updateStatus(score::SModuleMgr*) {
  status_.removeAllEvents();
  if (!authMgr_) return;
  kqauth::SAuthFlows flows;
  authMgr_->getFlows(flows, io::IoFlag{});
  if (!kqauth::authFlowsUseMethod(flows, kqauth::kAuthPublicKey)) return;
  if (ldapCertificateUserStoreParam().getValue().empty()) return;
  if (findLdapLibrary()) return;
  status_.publishEvent("LdapErr", score::StatusEvent::kWarning,
                       "pubKey_event_err_notconfigured_title",
                       "pubKey_event_err_notconfigured_desc", "pubKey_event_err_notconfigured_sol",
                       4, "PubkeyOnlineEventId");
}

SFeaturePubkeyAuth::SFeaturePubkeyAuth(score::SFeatureManager* manager)
    : score::SFeatureSecurity("PubkeyAuth", manager) {
  PubkeysLdapService::setActiveDirectoryDefaults();
}

SFeaturePubkeyAuth::~SFeaturePubkeyAuth() {
  // The factory goes before the verifier it points at.
  svr::setAuthMethodAvailability(kBackend, kqauth::kAuthPublicKey, false);
  auths.clear();
}

void SFeaturePubkeyAuth::onEnabledChanged() {
  score::SFeatureSecurity::onEnabledChanged();
  svr::setAuthMethodAvailability(kBackend, kqauth::kAuthPublicKey, isEnabled());
}

void SFeaturePubkeyAuth::registerFactories() {
  auths.push_back(
      smisc::makeRegistration<SAuthPubkeyFactory>(getServerManager()->getAuthMgr(), &verifier_));
}

score::SModule* SFeaturePubkeyAuth::createModule(score::SModuleMgr* core) {
  return new SModulePubkeyAuth(core, getServerManager()->getAuthMgr());
}

}  // namespace pubKey
