// The classic password type (2): a 16-byte random challenge that the viewer
// encrypts with DES under its password.
#pragma once

#include "kqcore/base/plat/String.h"
#include "kqcore/libs/rfbsec/SSecTypeFactory.h"

namespace rfbsec {

class SSecTypeTvqAuth : public rfb::SSecType, public rfb::SecVerifierCallback {
 public:
  static constexpr int kChallengeSize = 16;

  // Where the shared password and the session of a successful check come from.
  class Backend {
   public:
    virtual ~Backend() = default;
    // Null (or empty) when no usable password is configured.
    virtual plat::SecureString getPassword(bool logProblems) = 0;
    virtual std::unique_ptr<kqauth::SSession> createSession() = 0;
  };

  SSecTypeTvqAuth(rfb::SProto* proto, Backend* backend, rfb::SecVerifier* verifier);
  ~SSecTypeTvqAuth() override;
  bool processMsg() override;
  void verified() override;

 private:
  bool checkResponse();

  unsigned char challenge[kChallengeSize] = {};
  unsigned char response[kChallengeSize] = {};
  // 0 not started, 1 waiting for the verifier, 2 ready to challenge,
  // 3 challenge sent.
  int state;
  Backend* backend;
  rfb::SecVerifier* verifier;
};

class SSecTypeTvqAuthFactory : public SSecTypeFactory {
 public:
  SSecTypeTvqAuthFactory(SSecTypeFactoryMgr* mgr, SSecTypeTvqAuth::Backend* backend,
                         rfb::SecVerifier* verifier = nullptr);
  std::unique_ptr<rfb::SSecType> create(int number, rfb::SProto* proto) override;
  // Offered only while a password is configured.
  bool isAvailable(int number, const io::IoFlag& flags) override;

 private:
  SSecTypeTvqAuth::Backend* backend;
  rfb::SecVerifier* verifier;
};

// The classic response to a challenge: each 8-byte half encrypted with DES
// under the first 8 bytes of the wire-form password, zero-padded.
void tvqAuthEncryptChallenge(const char* wirePassword, unsigned char* challenge, int length);

}  // namespace rfbsec
