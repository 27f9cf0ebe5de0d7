/*
 * Turns unusable RADIUS settings into a status event in the language of the user interface. An
 * update goes on only with an authentication manager, a flow that names "Radius" and a non-empty
 * problem text, and returns early otherwise.
 */
#include "libs/intText/radius/SModuleRadiusAuth.h"

#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/libs/kqauth/SAuthFactory.h"
#include "kqcore/libs/kqauth/SAuthFlows.h"
#include "libs/intText/radius/RadiusConfig.h"
#include "libs/intText/radius/RadiusMessages.h"
#include "libs/score/SModuleMgr.h"
#include "libs/score/StatusEvent.h"
#include "libs/score/UiComms.h"

namespace intText {

SModuleRadiusAuth::SModuleRadiusAuth(score::SModuleMgr* core, kqauth::SAuthFactoryMgr* authMgr)
    : score::SModule(core), core_(core), events_(core->getEventDb()), authMgr_(authMgr) {
  registerRadiusTranslations();
}

void SModuleRadiusAuth::updateStatus(score::SModuleMgr*) {
  // Cleared ahead of the early returns, so that each of them also withdraws an event published by
  // an earlier update.
  events_.clear();
  if (!authMgr_) return;
  kqauth::SAuthFlows flows;
  authMgr_->getFlows(flows, io::IoFlag());
  if (!kqauth::authFlowsUseBackend(flows, "Radius")) return;
  score::UiComms* ui = core_->getUiComms();
  // In place before the problem text and the translations below are fetched, so that they are
  // looked up under the interface's locale. Without an interface the setter gets null.
  loc::LocaleSetter locale(ui ? ui->getUiLocale() : nullptr);
  plat::String problems = radiusConfigProblems();
  if (problems.empty()) return;
  plat::String description = plat::String::format(
      "%s\n\n%s", LOC_TRANSLATE("intText_radius_event_misconfigured_desc"), problems.c_str());
  score::StatusEvent event("RadiusErr", score::StatusEvent::kError,
                           LOC_TRANSLATE("intText_radius_event_misconfigured_title"), description,
                           LOC_TRANSLATE("intText_radius_event_misconfigured_sol"), 3, "security");
  score::makeStatusEvent(events_, event);
}

}  // namespace intText
