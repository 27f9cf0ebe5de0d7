// The RA2 family of security types (RA2, RA2ne, RA2r in 128- and 256-bit
// forms): the RA2 key exchange, an authentication step over the protected
// streams, an optional re-key, then either the protection stays or (the
// "ne" numbers) the connection returns to its plain streams.
#pragma once

#include <memory>

#include "kqcore/base/rfb/ConnClose.h"

#include "kqcore/libs/rfbsec/SSecTypeFactory.h"
#include "kqcore/libs/rfbsec/SSecTypeUserPasswd.h"
#include "kqcore/libs/rfbsec/SecTypeRA2.h"

namespace crypto {
class RsaPrivateKeyGetter;
}

namespace rfbsec {

// The common part; a subclass provides the authentication step.
class SSecTypeRA2Base : public rfb::SSecType {
 public:
  SSecTypeRA2Base(int number, rfb::SProto* proto, crypto::RsaPrivateKeyGetter* keys,
                  rfb::SecVerifier* verifier);
  ~SSecTypeRA2Base() override;
  void getPeerPublicKey(int* length, const uint8_t** data) override;
  bool processMsg() override;
  void unserialize(rdr::InStream& is) override;
  void serialize(rdr::OutStream& os) override;

  bool inDoneState() const { return !sm.stateFn; }
  // True for the numbers that re-key after authentication (RA2r, SSOr).
  static bool rekeysAfterAuth(int number);

 protected:
  using State = bool (SSecTypeRA2Base::*)();
  bool setState(State s) {
    sm.stateFn = s;
    return true;
  }
  // The subclass's step over the protected streams; a ConnClose it throws
  // is held back until the phase completes.
  virtual bool authenticate() = 0;

  SecTypeRA2 kx;

 private:
  bool keyExchange();
  bool runAuthentication();
  bool rekeySend();
  bool rekeyReceive();
  bool complete();
  void installStreams(rdr::InStream* in, rdr::OutStream* out);

  rdr::StateMachine<SSecTypeRA2Base> sm;
  rdr::InStream* plainIn = nullptr;
  rdr::InStream* currentIn;
  rdr::OutStream* plainOut = nullptr;
  rdr::OutStream* currentOut;
  std::unique_ptr<rfb::ConnClose> deferredClose;
};

// RA2 with the user-and-password step.
class SSecTypeRA2 : public SSecTypeRA2Base {
 public:
  SSecTypeRA2(int number, rfb::SProto* proto, kqauth::UserPasswdVerifier* verifier,
              crypto::RsaPrivateKeyGetter* keys, rfb::SecVerifier* secVerifier);
  void unserialize(rdr::InStream& is) override;

 protected:
  bool authenticate() override;

 private:
  SSecTypeUserPasswd userPasswd;
};

// Factories of RSA-based families; built without numbers, a subclass
// registers its families.
class SSecTypeFactoryRA2Base : public SSecTypeFactory {
 public:
  SSecTypeFactoryRA2Base(SSecTypeFactoryMgr* mgr, crypto::RsaPrivateKeyGetter* keys,
                         rfb::SecVerifier* verifier);

 protected:
  // Registers every number of the families named, in their order.
  void registerNumbers(const char* families);

  crypto::RsaPrivateKeyGetter* keys;
  rfb::SecVerifier* verifier;
};

class SSecTypeRA2Factory : public SSecTypeFactoryRA2Base {
 public:
  // Registers 13, 133, 5, 129 (family "RA2"), then 6, 130 ("RA2ne").
  SSecTypeRA2Factory(SSecTypeFactoryMgr* mgr, kqauth::UserPasswdVerifier* userPasswd,
                     crypto::RsaPrivateKeyGetter* keys, rfb::SecVerifier* verifier = nullptr);
  std::unique_ptr<rfb::SSecType> create(int number, rfb::SProto* proto) override;
  void registerFamilies();

 private:
  kqauth::UserPasswdVerifier* userPasswd;
};

}  // namespace rfbsec
