// The feature "SecurityNoneCiphers": while enabled, the cipher suites
// without encryption can be offered: SignOnly (over a transport that is
// already secure) and RA4ne_128 (integrity only after authentication).
#pragma once

#include "libs/score/SFeatureSecurity.h"

namespace crypto {
class RsaPrivateKeyGetter;
}

namespace smisc {

class FeatureSecurityNoneCiphers : public score::SFeatureSecurity {
 public:
  FeatureSecurityNoneCiphers(score::SFeatureManager* manager, crypto::RsaPrivateKeyGetter* keys);

 protected:
  void registerFactories() override;

 private:
  crypto::RsaPrivateKeyGetter* keys_;
};

}  // namespace smisc
