// The security type None (1): no exchange; an optional verifier may check
// the connection before the anonymous session is made.
#pragma once

#include "kqcore/libs/rfbsec/SSecTypeFactory.h"

namespace kqauth {
class SSessionNoneFactory;
}

namespace rfbsec {

class SSecTypeNone : public rfb::SSecType, public rfb::SecVerifierCallback {
 public:
  SSecTypeNone(rfb::SProto* proto, kqauth::SSessionNoneFactory* sessions,
               rfb::SecVerifier* verifier);
  bool processMsg() override;
  void verified() override;

 private:
  kqauth::SSessionNoneFactory* sessions;
  rfb::SecVerifier* verifier;
  // 0 not started, 1 waiting for the verifier, 2 verified.
  int state;
};

class SSecTypeNoneFactory : public SSecTypeFactory {
 public:
  SSecTypeNoneFactory(SSecTypeFactoryMgr* mgr, kqauth::SSessionNoneFactory* sessions,
                      rfb::SecVerifier* verifier = nullptr);
  std::unique_ptr<rfb::SSecType> create(int number, rfb::SProto* proto) override;

 private:
  kqauth::SSessionNoneFactory* sessions;
  rfb::SecVerifier* verifier;
};

}  // namespace rfbsec
