/*
 * Offers cloud access as a server security feature that is enabled only while the join feature is
 * too. It creates the per-core modules, registers the RA4 pre-shared-key ciphers and lends the
 * offer callback a public key. Changes of the join feature arrive through an observer, and the
 * relay switch is passed on to the modules that have registered themselves.
 */
#include "libs/hostedremoteaccess/SFeatureCloudAccess.h"

#include <algorithm>

#include "kqcore/base/plat/Exception.h"

#include "kqcore/libs/rfbsec/SCipherRA4.h"
#include "libs/hosted/RfbOfferCallback.h"
#include "libs/hostedremoteaccess/SFeatureCloudJoin.h"
#include "libs/hostedremoteaccess/SModuleCloudAccess.h"
#include "libs/score/FactoryRegistration.h"
#include "libs/score/SFeatureManager.h"
#include "libs/smisc/FeatureRsaKey.h"
#include "libs/smisc/FeatureSecurityRA4.h"

namespace hostedremoteaccess {

// The key feature's name is copied now because the feature may be gone when it is looked up later.
SFeatureCloudAccess::SFeatureCloudAccess(score::SFeatureManager* manager, SFeatureCloudJoin* join,
                                         smisc::FeatureRsaKey* rsaKey)
    : score::SFeatureSecurity("CloudAccess", manager),
      join_(join),
      rsaKey_(rsaKey),
      rsaKeyName_(rsaKey ? rsaKey->getName() : nullptr),
      offers_(std::make_unique<hosted::RfbOfferCallback>(&publicKeys_)) {
  join_->registerObserver(this, true);
}

SFeatureCloudAccess::~SFeatureCloudAccess() {
  // The manager deletes the features in list order: the join feature may
  // be gone already.
  if (getManager()->findFeature("CloudJoin") == join_) join_->registerObserver(this, false);
}

// The stored pointer is only compared and never followed until the manager still lists that same
// object under its name.
smisc::FeatureRsaKey* SFeatureCloudAccess::liveRsaKey() const {
  if (!rsaKey_ || getManager()->findFeature(rsaKeyName_.c_str()) != rsaKey_) return nullptr;
  return rsaKey_;
}

void SFeatureCloudAccess::PublicKeys::requestPublicKey(crypto::RsaPublicKeyReady* cb) {
  smisc::FeatureRsaKey* keys = owner_->liveRsaKey();
  if (!keys) throw plat::Exception("No RFB RSA key provided");
  keys->requestPublicKey(cb);
}

// With the key feature gone there is nothing left to cancel, so this returns quietly where a new
// request throws.
void SFeatureCloudAccess::PublicKeys::cancelPublicKeyRequest(crypto::RsaPublicKeyReady* cb) {
  if (smisc::FeatureRsaKey* keys = owner_->liveRsaKey()) keys->cancelPublicKeyRequest(cb);
}

bool SFeatureCloudAccess::isEnabled() {
  return score::SFeatureSecurity::isEnabled() && join_->isEnabled();
}

score::SModule* SFeatureCloudAccess::createModule(score::SModuleMgr* core) {
  return new SModuleCloudAccess(core, this);
}

// Without a key or a cipher registry no RA4 suite is registered.
void SFeatureCloudAccess::registerFactories() {
  rfbsec::SCipherFactoryMgr* registry = smisc::cipherRegistry(getServerManager());
  if (!rsaKey_ || !registry) return;
  ciphers.push_back(score::makeRegistration<rfbsec::SCipherRA4PskFactory>(
      registry, static_cast<crypto::RsaPrivateKeyGetter*>(rsaKey_)));
}

// The join feature's state is part of isEnabled(), so its change may be a change of this feature
// too.
void SFeatureCloudAccess::featureChanged(feature::Feature*) {
  notifyEnabledChanged();
}

void SFeatureCloudAccess::setUdpRelay(bool enable) {
  if (enable == udpRelay_) return;
  udpRelay_ = enable;
  // Walks a copy, because a module that removes itself through moduleAdded() during the call would
  // change modules_ under the loop.
  for (SModuleCloudAccess* m : std::vector<SModuleCloudAccess*>(modules_)) m->setUdpRelay(enable);
}

void SFeatureCloudAccess::moduleAdded(SModuleCloudAccess* module, bool add) {
  if (add)
    modules_.push_back(module);
  else
    std::erase(modules_, module);
}

SFeatureUdpRelay::SFeatureUdpRelay(score::SFeatureManager* manager, SFeatureCloudAccess* access)
    : score::SFeature("UdpRelay", manager), access_(access) {}

void SFeatureUdpRelay::onEnabledChanged() {
  access_->setUdpRelay(isEnabled());
}

}  // namespace hostedremoteaccess
