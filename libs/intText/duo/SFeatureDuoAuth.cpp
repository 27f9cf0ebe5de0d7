#include "libs/intText/duo/SFeatureDuoAuth.h"

#include "kqcore/base/io/Io.h"
#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/kqauth/SAuthFactory.h"
#include "kqcore/libs/kqauth/SAuthFlows.h"
#include "kqcore/libs/svr/SAuthentication.h"
#include "libs/intText/duo/DuoApi.h"
#include "libs/intText/duo/DuoMessages.h"
#include "libs/intText/duo/InteractiveTextVerifierDuo.h"
#include "libs/intText/svr/SFeatureInteractiveTextVerifier.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/SModuleMgr.h"
#include "libs/score/StatusEvent.h"
#include "libs/score/UiComms.h"

namespace intText {

namespace {

[[maybe_unused]] const int duoFeatureRegistered = (registerDuoMessages(), 0);

const char kBackend[] = "Duo";
constexpr uint32_t kInteractiveTextMethod = 2;

}  // namespace

SModuleDuoAuth::SModuleDuoAuth(score::SModuleMgr* core, kqauth::SAuthFactoryMgr* authMgr)
    : score::SModule(core), core_(core), events_(core->getEventDb()), authMgr_(authMgr) {}

SModuleDuoAuth::~SModuleDuoAuth() {
  events_.clear();
}

void SModuleDuoAuth::updateStatus(score::SModuleMgr*) {
  events_.clear();
  if (!authMgr_) return;
  kqauth::SAuthFlows flows;
  authMgr_->getFlows(flows, io::IoFlag());
  if (!kqauth::authFlowsUseBackend(flows, kBackend)) return;
  if (duoKeysUsable(duoCredentialsParam().getValue().c_str())) return;
  score::UiComms* ui = core_->getUiComms();
  loc::LocaleSetter locale(ui ? ui->getUiLocale() : nullptr);
  score::StatusEvent event("DuoErr", score::StatusEvent::kError,
                           LOC_TRANSLATE("intText_duo_event_notconfigured_title"),
                           LOC_TRANSLATE("intText_duo_event_notconfigured_desc"),
                           LOC_TRANSLATE("intText_duo_event_notconfigured_sol"), 3, "security");
  score::makeStatusEvent(events_, event);
}

SFeatureDuoAuth::SFeatureDuoAuth(score::SFeatureManager* manager,
                                 SFeatureInteractiveTextVerifier* interactiveText_)
    : score::SFeature("DuoAuth", manager),
      interactiveText(interactiveText_),
      verifier(new InteractiveTextVerifierDuo) {}

SFeatureDuoAuth::~SFeatureDuoAuth() {
  // The interactive-text feature came first and has gone already, emptying
  // its manager: only the back-end name is left to withdraw.
  if (announced) svr::setAuthMethodAvailability(kBackend, kInteractiveTextMethod, false);
  verifier.reset();
}

void SFeatureDuoAuth::updateModule(score::SModuleMgr* core) {
  score::SFeature::updateModule(core);
  bool on = isEnabled();
  if (interactiveText) interactiveText->verifierMgr().registerVerifier(kBackend, verifier, on);
  svr::setAuthMethodAvailability(kBackend, kInteractiveTextMethod, on);
  announced = on;
}

score::SModule* SFeatureDuoAuth::createModule(score::SModuleMgr* core) {
  return new SModuleDuoAuth(core, getServerManager()->getAuthMgr());
}

}  // namespace intText
