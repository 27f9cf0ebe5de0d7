// "InteractiveSystemAuth": a system account through a whole PAM
// conversation, so that modules asking more than a password (one-time
// codes, password changes, notices) can talk to the viewer. The
// conversation runs in the root coprocess when the server has one, else in
// a `ktvqpamhelper` per conversation.
#pragma once

#include "kqcore/base/plat/SharedPtr.h"
#include "libs/intText/svr/unix/InteractiveTextVerifierItc.h"

namespace intText {

class InteractiveTextVerifierUnix : public InteractiveTextVerifierItc {
 public:
  // The one verifier of the process, which the system-authentication
  // feature installs and removes.
  static const plat::SharedPtr<InteractiveTextVerifier>& shared();

 protected:
  InteractiveTextCheck* createCheck(kqauth::SConn* conn, bool* ownsCheck) override;
  std::unique_ptr<kqauth::SSession> createSession(const char* user) override;
};

// The process-wide check: over the root coprocess's channel when there is
// one, else through helpers; refreshed with the current `PamApplicationName`
// and `PamAccountCheck`, so that a change applies to the next conversation.
InteractiveTextCheck* getPamCheck();

}  // namespace intText
