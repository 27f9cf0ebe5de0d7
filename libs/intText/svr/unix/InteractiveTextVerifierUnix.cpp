/*
 * Binds the PAM dialogue to system accounts: it picks the channel for the conversations and makes
 * a UnixSession for an accepted user. Dialogues share the process-wide check from getPamCheck, so
 * none of them owns or deletes it.
 */
#include "libs/intText/svr/unix/InteractiveTextVerifierUnix.h"

#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/sysauth/unix/UnixSession.h"
#include "kqcore/libs/sysauth/unix/UserPasswdCheck.h"
#include "libs/intText/svr/unix/ItcPamIpc.h"
#include "libs/intText/svr/unix/ItcPamViaHelper.h"

namespace intText {

const plat::SharedPtr<InteractiveTextVerifier>& InteractiveTextVerifierUnix::shared() {
  static const plat::SharedPtr<InteractiveTextVerifier> verifier(new InteractiveTextVerifierUnix);
  return verifier;
}

InteractiveTextCheck* InteractiveTextVerifierUnix::createCheck(kqauth::SConn*, bool* ownsCheck) {
  *ownsCheck = false;
  return getPamCheck();
}

std::unique_ptr<kqauth::SSession> InteractiveTextVerifierUnix::createSession(const char* user) {
  return std::make_unique<sysauth::UnixSession>(user, "InteractiveSystemAuth");
}

InteractiveTextCheck* getPamCheck() {
  InteractiveTextCheck* check;
  if (io::MsgIpc* root = sysauth::getRootHelperIpc()) {
    // The empty name and the true only fill the constructor; both are overwritten below before the
    // check is returned.
    static ItcPamIpc viaRoot(root, "", true);
    check = &viaRoot;
  } else {
    static ItcPamViaHelper viaHelper;
    check = &viaHelper;
  }
  // Both kinds of check use these settings only when a conversation starts, so one under way is
  // unaffected.
  check->setServiceName(sysauth::pamApplicationNameParam().c_str());
  check->setAccountCheck(sysauth::pamAccountCheckParam());
  return check;
}

}  // namespace intText
