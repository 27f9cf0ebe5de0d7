// The feature "SecurityRA4": while enabled, the RA4 cipher suites (RA4_128,
// RA4_256, RA4b_256) of protocols 5.0 and 6.0 can be offered, keyed with
// the server's RSA key.
#pragma once

#include "libs/score/SFeatureSecurity.h"

namespace crypto {
class RsaPrivateKeyGetter;
}
namespace rfbsec {
class SCipherFactoryMgr;
}
namespace score {
class SFeatureManager;
}

namespace smisc {

class FeatureSecurityRA4 : public score::SFeatureSecurity {
 public:
  FeatureSecurityRA4(score::SFeatureManager* manager, crypto::RsaPrivateKeyGetter* keys);

 protected:
  void registerFactories() override;

 private:
  crypto::RsaPrivateKeyGetter* keys_;
};

// The feature manager's cipher registry, or null.
rfbsec::SCipherFactoryMgr* cipherRegistry(score::SFeatureManager* manager);

}  // namespace smisc
