// "TvqAuth": the classic device passwords, one shared password per built-in
// account ("user", "admin", "viewonly", "inputonly").
#pragma once

#include "kqcore/libs/kqauth/UserPasswdVerifier.h"

namespace svr {

class UserPasswdVerifierTvqAuth : public kqauth::UserPasswdVerifier {
 public:
  explicit UserPasswdVerifierTvqAuth(bool multiUser) : multiUser(multiUser) {}
  // The multi-user instance the server uses.
  static UserPasswdVerifierTvqAuth& instance();

  const char* getName() override { return "TvqAuth"; }
  // With more than one account configured.
  bool needsUserName(kqauth::SConn* conn) override;
  bool needsPassword(kqauth::SConn*) override { return true; }
  std::unique_ptr<kqauth::SSession> verify(kqauth::SConn* conn, const char* user,
                                           const char* passwd) override;
  bool isMultiUser() const { return multiUser; }
  // Off: only the empty login (`Password`) is known.
  void setMultiUser(bool on) noexcept { multiUser = on; }

 private:
  bool multiUser;
};

}  // namespace svr
