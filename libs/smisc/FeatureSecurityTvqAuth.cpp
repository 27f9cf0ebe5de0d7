/*
 * Ties a password-based security type, its user-and-password verifier and the availability of its
 * back-end to one feature switch. A change of the switch goes to the verifier manager and the
 * back-end table first and then to the base class, while the security type is added separately as
 * a factory registration. The module reads the live settings on every status pass and keeps no
 * copy of them. A second feature only changes a mode of the same shared verifier.
 */
#include "libs/smisc/FeatureSecurityTvqAuth.h"

#include <string>

#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/kqauth/AuthMethod.h"
#include "kqcore/libs/rfbsec/SSecTypeTvqAuth.h"
#include "kqcore/libs/svr/SAuthentication.h"
#include "kqcore/libs/svr/SSecTypeTvqAuthBackend.h"
#include "kqcore/libs/svr/TvqAuthUtil.h"
#include "kqcore/libs/svr/UserPasswdVerifierTvqAuth.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/SModule.h"
#include "libs/score/StatusEvent.h"
#include "libs/smisc/FactoryRegistration.h"
#include "libs/smisc/FeatureUserPasswdVerifier.h"
#include "libs/smisc/ModuleStatus.h"
#include "libs/smisc/SmiscMessages.h"

namespace smisc {

namespace {

[[maybe_unused]] const int registered = registerTranslations();

// Values of this priority and above come from policy: the user cannot
// change them.
constexpr int kPolicyPriority = 11;

class SModuleTvqAuth : public score::SModule {
 public:
  explicit SModuleTvqAuth(score::SModuleMgr* core) : score::SModule(core), status_(core) {}

  void updateStatus(score::SModuleMgr*) override {
    // Each pass starts from nothing, so the early return below leaves no stale state: once neither
    // authentication setting uses the back-end, an earlier PasswordMissing error is gone.
    status_.remove("Dlg/CanChangePassword");
    status_.removeAllEvents();
    if (!svr::authSettingUsesBackend("TvqAuth", svr::authenticationParam().c_str(),
                                     svr::reverseAuthenticationParam().c_str()))
      return;
    // The text is empty, so the node's presence is the signal: a password set at priority 10
    // publishes it, one set at 11 does not.
    if (svr::passwordParam().getPriority() < kPolicyPriority)
      status_.publish("Dlg/CanChangePassword", 0, "");
    if (!svr::tvqAuthPasswordConfigured())
      status_.publishEvent("PasswordMissing", score::StatusEvent::kError,
                           "smisc_securitytvqauth_event_no_password_title",
                           "smisc_securitytvqauth_event_no_password_desc",
                           "smisc_securitytvqauth_event_no_password_sol", 3, "permissions");
  }

  void queryStatus(const char*, Attributes& attributes) override {
    std::string& slot = attributes["haveTvqPasswd"];
    // Looking up the slot creates it empty when absent, so the size test fails and the first query
    // fills it. Later queries write only when the flag has flipped.
    char flag = svr::tvqAuthPasswordConfigured() ? '1' : '0';
    if (slot.size() != 1 || slot[0] != flag) slot = std::string(1, flag);
  }

 private:
  ModuleStatus status_;
};

}  // namespace

FeatureSecurityTvqAuth::FeatureSecurityTvqAuth(score::SFeatureManager* manager,
                                               FeatureUserPasswdVerifier* verifiers)
    : score::SFeatureSecurity("SecurityTvqAuth", manager), verifiers_(verifiers) {}

void FeatureSecurityTvqAuth::onEnabledChanged() {
  // Without a verifier feature there is nowhere to install the verifier, and only the back-end's
  // availability follows the switch.
  if (verifiers_)
    verifiers_->getVerifierMgr().setVerifier(&svr::UserPasswdVerifierTvqAuth::instance(),
                                             isEnabled());
  svr::setAuthMethodAvailability("TvqAuth", kqauth::kAuthUserPasswd, isEnabled());
  score::SFeatureSecurity::onEnabledChanged();
}

void FeatureSecurityTvqAuth::registerFactories() {
  secTypes.push_back(makeRegistration<rfbsec::SSecTypeTvqAuthFactory>(
      getServerManager()->getSecTypeMgr(), &svr::SSecTypeTvqAuthBackend::instance()));
}

score::SModule* FeatureSecurityTvqAuth::createModule(score::SModuleMgr* core) {
  return new SModuleTvqAuth(core);
}

FeatureExtendedTvqAuth::FeatureExtendedTvqAuth(score::SFeatureManager* manager)
    : score::SFeature("ExtendedTvqAuth", manager) {}

void FeatureExtendedTvqAuth::onEnabledChanged() {
  // This is the object that FeatureSecurityTvqAuth installs and removes, so the mode is kept
  // whether or not the verifier is installed at the moment, and the two features may be switched
  // in either order.
  svr::UserPasswdVerifierTvqAuth::instance().setMultiUser(isEnabled());
  score::SFeature::onEnabledChanged();
}

}  // namespace smisc
