// The single sign-on security types of protocols 3.8 and 4.1 (SSO, SSOne,
// SSOr in 128- and 256-bit forms): the RA2 key exchange, then inside the
// protected streams an SSO version, the viewer's packages and GSSAPI tokens
// through an acceptor per package; when none succeeds, a user name and
// password checked by the verifiers.
#pragma once

#include <memory>
#include <vector>

#include "kqcore/base/plat/String.h"
#include "kqcore/base/rdr/ByteReader.h"
#include "kqcore/base/rdr/StateMachine.h"
#include "kqcore/libs/rfbsec/SSecTypeRA2.h"
#include "libs/sso/Acceptor.h"

namespace kqauth {
class UserPasswdVerifier;
}

namespace sso {

class SSecTypeSSO : public rfbsec::SSecTypeRA2Base {
 public:
  static constexpr uint32_t kMaxPackages = 1023;

  SSecTypeSSO(int number, rfb::SProto* proto, crypto::RsaPrivateKeyGetter* keys,
              AcceptorFactory* acceptors, kqauth::UserPasswdVerifier* verifiers);
  ~SSecTypeSSO() override;
  void unserialize(rdr::InStream& is) override;
  void serialize(rdr::OutStream& os) override;

 protected:
  bool authenticate() override;

 private:
  using Step = rdr::StateMachine<SSecTypeSSO>;
  kqauth::SConn* authConn();
  rdr::InStream* in();
  rdr::OutStream* out();

  bool sendVersion();
  bool readVersion();
  bool readCount();
  bool readPackage();
  bool nextAttempt();
  bool readTokenLength();
  bool readToken();
  bool requestFallback();
  bool readCredentials();
  // The attempt's outcome for one complete token; true when it succeeded.
  bool handleToken(const uint8_t* token, int length);

  Step step_;
  uint32_t remaining_ = 0;
  std::vector<plat::String> serverPackages_;
  std::vector<plat::String> candidates_;
  rdr::ByteReader tokenReader_;
  int tokenLength_ = 0;
  std::unique_ptr<Acceptor> acceptor_;
  AcceptorFactory* acceptors_;
  kqauth::UserPasswdVerifier* verifiers_;
};

// Registers under 14, 134, 11, 131 ("SSO") and 12, 132 ("SSOne").
class SSecTypeSSOFactory : public rfbsec::SSecTypeFactoryRA2Base {
 public:
  SSecTypeSSOFactory(rfbsec::SSecTypeFactoryMgr* mgr, AcceptorFactory* acceptors,
                     kqauth::UserPasswdVerifier* verifiers, crypto::RsaPrivateKeyGetter* keys,
                     rfb::SecVerifier* verifier = nullptr);
  std::unique_ptr<rfb::SSecType> create(int number, rfb::SProto* proto) override;

 private:
  kqauth::UserPasswdVerifier* verifiers_;
  AcceptorFactory* acceptors_;
};

// True for the exceptions that refuse outright (no further package).
bool isOutrightRefusal(const plat::Exception& e);
// "[type] text" of an exception.
plat::String displayText(const plat::Exception& e);

}  // namespace sso
