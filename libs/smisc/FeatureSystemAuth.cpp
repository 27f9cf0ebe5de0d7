/*
 * Makes system accounts usable for login by installing two Unix verifiers and announcing their
 * back-ends. Enabling, disabling and destruction all go through apply, which remembers what it
 * last did in applied_. The verifiers are shared objects of the process; this feature only adds
 * them to managers owned by other features and takes them out again.
 */
#include "libs/smisc/FeatureSystemAuth.h"

#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/svr/SAuthentication.h"
#include "kqcore/libs/sysauth/unix/UnixSession.h"
#include "libs/intText/svr/SFeatureInteractiveTextVerifier.h"
#include "libs/intText/svr/unix/InteractiveTextVerifierUnix.h"
#include "libs/smisc/FeatureUserPasswdVerifier.h"

namespace smisc {

FeatureSystemAuth::FeatureSystemAuth(score::SFeatureManager* manager,
                                     FeatureUserPasswdVerifier* verifiers,
                                     intText::SFeatureInteractiveTextVerifier* interactive)
    : score::SFeature("SystemAuth", manager), verifiers_(verifiers), interactive_(interactive) {
  // Default priority keeps this a mere fallback for the setting.
  svr::authenticationParam().setParam("SystemAuth", plat::kPriorityDefault);
}

FeatureSystemAuth::~FeatureSystemAuth() {
  // The verifier features may already be gone (features go in the order
  // they came); the back-ends must not outlive this one.
  verifiers_ = nullptr;
  interactive_ = nullptr;
  apply(false);
}

void FeatureSystemAuth::onEnabledChanged() {
  apply(isEnabled());
  score::SFeature::onEnabledChanged();
}

SModuleSystemAuth::SModuleSystemAuth(score::SModuleMgr* core)
    : score::SModule(core), info_(core->getInfoDb()) {}

score::SModule* FeatureSystemAuth::createModule(score::SModuleMgr* core) {
  return new SModuleSystemAuth(core);
}

void FeatureSystemAuth::apply(bool on) {
  // Makes repeated calls harmless: a second enable does nothing, and neither does the destructor
  // after a disable.
  if (on == applied_) return;
  applied_ = on;
  if (verifiers_)
    verifiers_->getVerifierMgr().setVerifier(&sysauth::UserPasswdVerifierUnix::instance(), on);
  // The number is the method reported for the back-end while it is available: 1 here, 2 for the
  // interactive one below. Both are announced even when the verifier features are null.
  svr::setAuthMethodAvailability("SystemAuth", 1, on);
  if (interactive_)
    interactive_->verifierMgr().registerVerifier(
        "InteractiveSystemAuth", intText::InteractiveTextVerifierUnix::shared(), on);
  svr::setAuthMethodAvailability("InteractiveSystemAuth", 2, on);
}

}  // namespace smisc
