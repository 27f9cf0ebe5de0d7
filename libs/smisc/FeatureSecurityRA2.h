// The feature "SecurityRA2": while enabled, the RSA-based types of the
// "RA2" and "RA2ne" families can be offered, signing with the server key
// and checking credentials through the verifier manager.
#pragma once

#include "libs/score/SFeatureSecurity.h"

namespace crypto {
class RsaPrivateKeyGetter;
}

namespace smisc {

class FeatureUserPasswdVerifier;

class FeatureSecurityRA2 : public score::SFeatureSecurity {
 public:
  FeatureSecurityRA2(score::SFeatureManager* manager, crypto::RsaPrivateKeyGetter* keys,
                     FeatureUserPasswdVerifier* verifiers);

 protected:
  void registerFactories() override;

 private:
  crypto::RsaPrivateKeyGetter* keys_;
  FeatureUserPasswdVerifier* verifiers_;
};

}  // namespace smisc
