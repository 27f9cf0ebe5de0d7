// The feature "RootSecurity": with `RootSecurity` set and a root coprocess
// present, every connection's security phase runs in the coprocess (where
// system accounts can be checked with root's rights) and the server's public
// key comes from there.
#pragma once

#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/ConfigParameter.h"
#include "libs/score/SFeature.h"
#include "libs/smisc/FeatureRsaKey.h"

namespace plat {
class BoolParameter;
}

namespace smisc {

plat::BoolParameter& rootSecurityParam();

class FeatureRootSecurity : public score::SFeature,
                            private plat::ParameterChangedCallback,
                            private io::MsgIpc::Reader,
                            private PublicKeyProvider {
 public:
  // `channel` null: the root channel of this process (none for root).
  FeatureRootSecurity(score::SFeatureManager* manager, FeatureRsaKey* keyFeature,
                      io::MsgIpc* channel = nullptr);
  ~FeatureRootSecurity() override;

  bool isEnabled() override;
  void onEnabledChanged() override;
  score::SModule* createModule(score::SModuleMgr* core) override;

 private:
  void parameterChanged(plat::ConfigParameter* p, int priority) override;
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;
  void getPublicKey(crypto::RsaPublicKey& key) override;
  void generateKey(crypto::RsaPrivateKeyStore::Callback* progress) override;

  io::MsgIpc* channel_;
  FeatureRsaKey* keyFeature_;
  // Compared, never used, once the key feature may be gone.
  const feature::Feature* keyFeatureBase_;
  plat::String keyFeatureName_;
  crypto::RsaPublicKey* pendingKey_ = nullptr;
  bool generated_ = false;
};

}  // namespace smisc
