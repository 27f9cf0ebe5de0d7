// The method "UserPasswd": the viewer sends a user name and a password in
// two 256-byte fields and a verifier decides.
#pragma once

#include <memory>

#include "kqcore/base/plat/String.h"
#include "kqcore/libs/kqauth/SAuth.h"
#include "kqcore/libs/kqauth/SAuthFactory.h"
#include "kqcore/libs/kqauth/UserPasswdVerifier.h"

namespace kqauth {

class UserPasswdVerifier;

// A check that answers later holds the connection's messages until then.
class SAuthUserPasswd : public SAuth, private UserPasswdVerifyCallback {
 public:
  static constexpr int kFieldSize = 256;
  SAuthUserPasswd(SConn* conn, UserPasswdVerifier* verifier);
  bool processMsg() override;

 private:
  void verifyDone() override;

  UserPasswdVerifier* verifier;
  std::unique_ptr<PendingVerify> pending;
  bool answered = false;
  plat::SecureString user;
};

class SAuthUserPasswdFactory : public SAuthFactory {
 public:
  SAuthUserPasswdFactory(SAuthFactoryMgr* mgr, UserPasswdVerifier* verifier);
  std::unique_ptr<SAuth> create(int method, SConn* conn, int dataLength,
                                const uint8_t* data) override;
  // u8 user name wanted, u8 password wanted.
  bool writeRequestData(int method, SConn* conn, rdr::OutStream& out) override;

 private:
  UserPasswdVerifier* verifier;
};

}  // namespace kqauth
