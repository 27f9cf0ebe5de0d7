// "GuestAuth": the guest account (`GuestUserName`, optionally protected by
// `GuestPassword`). Guest sessions always ask the desktop user, and a guest
// without a password never skips that question.
#pragma once

#include "kqcore/libs/kqauth/UserPasswdVerifier.h"

namespace svr {

class UserPasswdVerifierGuestAuth : public kqauth::UserPasswdVerifier {
 public:
  static UserPasswdVerifierGuestAuth& instance();

  const char* getName() override { return "GuestAuth"; }
  bool needsUserName(kqauth::SConn*) override { return true; }
  bool needsPassword(kqauth::SConn* conn) override;
  std::unique_ptr<kqauth::SSession> verify(kqauth::SConn* conn, const char* user,
                                           const char* passwd) override;
};

}  // namespace svr
