/*
 * Ties the RADIUS verifier to the enabled state of the feature. The constructor creates the
 * verifier and registers the translations, which initPass3 needs for its lookup. updateModule then
 * passes the current state on to two places, the interactive-text verifier manager and the table
 * of available authentication methods, and the destructor withdraws only the second.
 */
#include "libs/intText/radius/SFeatureRadiusAuth.h"

#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/svr/SAuthentication.h"
#include "libs/intText/radius/InteractiveTextVerifierRadius.h"
#include "libs/intText/radius/RadiusMessages.h"
#include "libs/intText/radius/RadiusParams.h"
#include "libs/intText/radius/SModuleRadiusAuth.h"
#include "libs/intText/svr/SFeatureInteractiveTextVerifier.h"
#include "libs/score/SFeatureManager.h"

namespace intText {

namespace {

constexpr const char* kBackend = "Radius";
constexpr int kInteractiveTextMethod = 2;

}  // namespace

SFeatureRadiusAuth::SFeatureRadiusAuth(score::SFeatureManager* manager,
                                       SFeatureInteractiveTextVerifier* interactiveText)
    : score::SFeature("RadiusAuth", manager),
      interactiveText(interactiveText),
      verifier(new InteractiveTextVerifierRadius) {
  registerRadiusTranslations();
}

SFeatureRadiusAuth::~SFeatureRadiusAuth() {
  // The back end goes with the feature; the interactive-text feature may
  // already be gone (features go in the order they came).
  svr::setAuthMethodAvailability(kBackend, kInteractiveTextMethod, false);
  verifier = plat::SharedPtr<InteractiveTextVerifier>();
}

void SFeatureRadiusAuth::initPass3() {
  // The text is looked up during the call, so calling again under another locale replaces the
  // default with that language's prompt.
  radiusPromptParam().setParam(LOC_TRANSLATE("intText_radius_prompt_password"),
                               plat::kPriorityDefault);
}

void SFeatureRadiusAuth::updateModule(score::SModuleMgr* core) {
  score::SFeature::updateModule(core);
  bool on = isEnabled();
  // With `on` false the same call removes the name, so enabling and disabling share one path.
  // Without an interactive-text feature only the availability below changes.
  if (interactiveText) interactiveText->verifierMgr().registerVerifier(kBackend, verifier, on);
  svr::setAuthMethodAvailability(kBackend, kInteractiveTextMethod, on);
}

score::SModule* SFeatureRadiusAuth::createModule(score::SModuleMgr* core) {
  return new SModuleRadiusAuth(core, getServerManager()->getAuthMgr());
}

}  // namespace intText
