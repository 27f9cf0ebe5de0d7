// The user-and-password step that the RA2 types run over their protected
// streams: a u8 credential mask, then (unless it is 0) the U8-length user
// name and password.
#pragma once

#include "kqcore/base/plat/String.h"
#include "kqcore/base/rdr/StateMachine.h"
#include "kqcore/libs/rfb/SSecType.h"

#include "kqcore/libs/kqauth/UserPasswdVerifier.h"

namespace kqauth {
class SConn;
}  // namespace kqauth

namespace rfbsec {

// The check may finish later: the connection's messages wait meanwhile,
// and other connections go on.
class SSecTypeUserPasswd : public rfb::SSecType, public kqauth::UserPasswdVerifyCallback {
 public:
  SSecTypeUserPasswd(int number, rfb::SProto* proto, kqauth::UserPasswdVerifier* verifier);
  ~SSecTypeUserPasswd() override;
  bool processMsg() override;
  void unserialize(rdr::InStream&) override;
  void serialize(rdr::OutStream&) override;

  // The mask byte for a verifier's needs.
  static int credentialMask(bool needsUserName, bool needsPassword);

 private:
  bool sendMask();
  bool readCredentials();
  bool verify();
  kqauth::SConn* authConn();
  void verifyDone() override;

  kqauth::UserPasswdVerifier* verifier;
  rdr::StateMachine<SSecTypeUserPasswd> sm;
  plat::SecureString user;
  plat::SecureString passwd;
  std::unique_ptr<kqauth::PendingVerify> pending;
  bool answered = false;
};

}  // namespace rfbsec
