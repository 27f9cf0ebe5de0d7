// The method "UserPasswd": the viewer sends a user name and a password in
// two 256-byte fields and a verifier decides.
#pragma once

#include "kqcore/libs/kqauth/SAuth.h"
#include "kqcore/libs/kqauth/SAuthFactory.h"

namespace kqauth {

class UserPasswdVerifier;

class SAuthUserPasswd : public SAuth {
 public:
  static constexpr int kFieldSize = 256;
  SAuthUserPasswd(SConn* conn, UserPasswdVerifier* verifier);
  bool processMsg() override;

 private:
  UserPasswdVerifier* verifier;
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
