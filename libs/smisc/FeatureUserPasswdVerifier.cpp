/*
 * Offers the user-and-password authentication method and reports the security settings as status
 * texts and events. The factory is bound to the verifier manager held by the feature, so verifiers
 * that other features install there later are reached through the same pointer. The module reads
 * the global parameters on each pass and publishes or removes each event to match, so a corrected
 * setting clears its warning on the next pass.
 */
#include "libs/smisc/FeatureUserPasswdVerifier.h"

#include <memory>
#include <string>

#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/kqauth/AuthMethod.h"
#include "kqcore/libs/kqauth/SAuthUserPasswd.h"
#include "kqcore/libs/svr/SAuthentication.h"
#include "kqcore/libs/svr/SEncryption.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/SModule.h"
#include "libs/score/SModuleMgr.h"
#include "libs/score/StatusEvent.h"
#include "libs/smisc/FactoryRegistration.h"
#include "libs/smisc/ModuleStatus.h"
#include "libs/smisc/SmiscMessages.h"

namespace smisc {

namespace {

[[maybe_unused]] int translations = registerTranslations();

class SModuleUserPasswdVerifier : public score::SModule {
 public:
  explicit SModuleUserPasswdVerifier(score::SModuleMgr* core)
      : score::SModule(core), status_(core) {}

  void updateStatus(score::SModuleMgr*) override {
    const char* enc = svr::encryptionParam().c_str();
    const char* secTypes = svr::securityTypesParam().c_str();
    const char* auth = svr::authenticationParam().c_str();
    // The security types are named only when they were set by hand: with "None" the text becomes
    // "Encryption: AlwaysOn (SecurityTypes=None)".
    plat::String encText =
        svr::isAutoSecurityTypes(secTypes)
            ? plat::String::format("Encryption: %s", enc)
            : plat::String::format("Encryption: %s (SecurityTypes=%s)", enc, secTypes);
    status_.publish("Dgn/Server/Enc", 4, encText);
    status_.publish("Dgn/Server/Auth", 5, plat::String::format("Authentication: %s", auth));
    // The lenient parse leaves out back-ends that are not available:
    // "InteractiveSystemAuth,SystemAuth" shows as "SystemAuth" when only the latter is there. The
    // raw setting remains visible in the Auth text above.
    status_.publish("Dlg/Authentication", 0,
                    svr::authFlowsToString(svr::parseAuthentication(auth, false)));

    // One flow without authentication is enough, so "SystemAuth,None" raises the warning just as
    // "None" does.
    if (svr::authFlowsAllowNone(auth))
      status_.publishEvent("PasswordEmpty", score::StatusEvent::kWarning,
                           "smisc_upv_event_no_auth_title", "smisc_upv_event_no_auth_desc",
                           "smisc_upv_event_no_auth_sol", 3, "security");
    else
      status_.removeEvent("PasswordEmpty");

    try {
      // The strict parse is run for its exception alone and its result is dropped. The event is
      // removed only when the parse did not throw; otherwise control goes straight to the handler,
      // which publishes it.
      svr::parseAuthentication(auth, true);
      status_.removeEvent("BadAuth");
    } catch (plat::Exception&) {
      status_.publishEvent("BadAuth", score::StatusEvent::kError, "smisc_upv_event_bad_auth",
                           "smisc_upv_event_bad_auth_desc", "smisc_upv_event_bad_auth_sol", 3,
                           "security");
    }
  }

 private:
  ModuleStatus status_;
};

}  // namespace

FeatureUserPasswdVerifier::FeatureUserPasswdVerifier(score::SFeatureManager* manager)
    : score::SFeatureSecurity("UserPasswdVerifier", manager) {}

void FeatureUserPasswdVerifier::registerFactories() {
  auths.push_back(makeRegistration<kqauth::SAuthUserPasswdFactory>(getServerManager()->getAuthMgr(),
                                                                   &verifiers_));
}

score::SModule* FeatureUserPasswdVerifier::createModule(score::SModuleMgr* core) {
  return new SModuleUserPasswdVerifier(core);
}

}  // namespace smisc
