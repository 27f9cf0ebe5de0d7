// The server feature "CloudAccess": while the server is joined to a cloud
// team, every core listens for brokered viewers at the Rendezvous service
// (SModuleCloudAccess), and the RA4 pre-shared-key suites those viewers use
// are offered. It is switched on and off with the join feature.
#pragma once

#include <memory>
#include <vector>

#include "kqcore/base/crypto/RsaPrivateKeyStore.h"
#include "libs/score/Feature.h"
#include "libs/score/SFeatureSecurity.h"

namespace hosted {
class RfbOfferCallback;
}
namespace smisc {
class FeatureRsaKey;
}

namespace hostedremoteaccess {

class SFeatureCloudJoin;
class SModuleCloudAccess;

class SFeatureCloudAccess : public score::SFeatureSecurity, private feature::Feature::Observer {
 public:
  SFeatureCloudAccess(score::SFeatureManager* manager, SFeatureCloudJoin* join,
                      smisc::FeatureRsaKey* rsaKey);
  ~SFeatureCloudAccess() override;

  bool isEnabled() override;
  score::SModule* createModule(score::SModuleMgr* core) override;

  // Whether the UdpRelay feature is enabled; every module follows.
  void setUdpRelay(bool enable);
  bool udpRelay() const noexcept { return udpRelay_; }

  SFeatureCloudJoin* joinFeature() const noexcept { return join_; }
  hosted::RfbOfferCallback& offerCallback() noexcept { return *offers_; }
  void moduleAdded(SModuleCloudAccess* module, bool add);

 protected:
  void registerFactories() override;

 private:
  // The key feature's public key while that feature exists: the manager
  // deletes it before this one, and the offer callback still cancels then.
  class PublicKeys : public crypto::RsaPublicKeyGetter {
   public:
    explicit PublicKeys(SFeatureCloudAccess* owner) : owner_(owner) {}
    void requestPublicKey(crypto::RsaPublicKeyReady* cb) override;
    void cancelPublicKeyRequest(crypto::RsaPublicKeyReady* cb) override;

   private:
    SFeatureCloudAccess* owner_;
  };

  void featureChanged(feature::Feature* feature) override;
  smisc::FeatureRsaKey* liveRsaKey() const;

  SFeatureCloudJoin* join_;
  smisc::FeatureRsaKey* rsaKey_;
  plat::String rsaKeyName_;
  PublicKeys publicKeys_{this};
  std::unique_ptr<hosted::RfbOfferCallback> offers_;
  bool udpRelay_ = false;
  std::vector<SModuleCloudAccess*> modules_;
};

// "UdpRelay": a switch without a module that lets the cloud access modules
// offer connections through a TURN relay.
class SFeatureUdpRelay : public score::SFeature {
 public:
  SFeatureUdpRelay(score::SFeatureManager* manager, SFeatureCloudAccess* access);
  void onEnabledChanged() override;

 private:
  SFeatureCloudAccess* access_;
};

}  // namespace hostedremoteaccess
