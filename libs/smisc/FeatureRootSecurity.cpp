/*
 * Moves the security phase of connections and the server's private key operations to a root
 * coprocess, reached over one message channel. The module installs itself as the server's security
 * phase handler and creates a session for the user name the coprocess reports. The feature acts as
 * public key provider for the key feature while it is enabled. Key requests are synchronous:
 * getPublicKey and generateKey send a message and wait, and readMsg stores the reply in
 * pendingKey_ or generated_.
 */
#include "libs/smisc/FeatureRootSecurity.h"

#include <cstring>

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/svr/SConn.h"
#include "kqcore/libs/svr/SProtoSecIpc.h"
#include "kqcore/libs/svr/SServerRfb.h"
#include "kqcore/libs/svr/SecPhaseHandler.h"
#include "kqcore/libs/sysauth/unix/UnixSession.h"
#include "kqcore/libs/sysauth/unix/UserPasswdCheck.h"
#include "libs/score/FeatureManager.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/SModule.h"
#include "libs/score/SModuleMgr.h"

namespace smisc {

namespace {

plat::LogSrc rootSecLog("FeatureRootSecurity");

// Binding the reference creates the parameter during static initialization, before any feature
// object exists.
[[maybe_unused]] plat::BoolParameter& registeredRootSecurity = rootSecurityParam();

class SModuleRootSecurity : public score::SModule,
                            private svr::SecPhaseHandler,
                            private svr::SProtoSecIpc::Callback {
 public:
  SModuleRootSecurity(score::SModuleMgr* core, io::MsgIpc* channel,
                      kqauth::SAuthFactoryMgr* authMgr)
      : score::SModule(core), core_(core), channel_(channel), authMgr_(authMgr) {
    if (svr::SServerRfb* server = core_->getServer()) server->secPhaseHandler = this;
  }
  ~SModuleRootSecurity() override {
    svr::SServerRfb* server = core_->getServer();
    // Another handler may have been installed since, and that one must stay.
    if (server && server->secPhaseHandler == this) server->secPhaseHandler = nullptr;
  }

 private:
  void startSecurityPhase(svr::SConn* conn) override {
    // Without a connected channel, or for a connection flagged "skipAuth", no coprocess object is
    // created.
    if (!channel_->isConnected() || conn->hasIoFlag("skipAuth")) return;
    rootSecLog.info("Using root coprocess for security phase");
    // The connection owns it from here.
    new svr::SProtoSecIpc(channel_, this, conn, authMgr_);
  }
  std::unique_ptr<kqauth::SSession> createSession(const char* userName) override {
    // No account vouched for (None): the anonymous session None gives in
    // process.
    if (!userName || !*userName) return kqauth::SSessionAnonFactory::instance().create("None");
    return std::make_unique<sysauth::UnixSession>(userName, "Root");
  }

  score::SModuleMgr* core_;
  io::MsgIpc* channel_;
  kqauth::SAuthFactoryMgr* authMgr_;
};

}  // namespace

plat::BoolParameter& rootSecurityParam() {
  // Allocated and never deleted, so the parameter stays valid during static destruction as well.
  static auto* p = new plat::BoolParameter(
      "RootSecurity", plat::LocDesc("smisc_rootsecurity_param_rootsecurity"), false);
  return *p;
}

FeatureRootSecurity::FeatureRootSecurity(score::SFeatureManager* manager, FeatureRsaKey* keyFeature,
                                         io::MsgIpc* channel)
    : score::SFeature("RootSecurity", manager),
      channel_(channel ? channel : sysauth::getRootHelperIpc()),
      keyFeature_(keyFeature),
      keyFeatureBase_(keyFeature),
      keyFeatureName_(keyFeature ? keyFeature->getName() : "") {
  if (channel_) {
    ipc = channel_;
    channel_->addReader("GeneratePrivateKeyReply", this);
    channel_->addReader("GetPublicKeyReply", this);
  }
  rootSecurityParam().addCallback(this);
}

FeatureRootSecurity::~FeatureRootSecurity() {
  rootSecurityParam().removeCallback(this);
  // Features go in the order they came: the key feature may be gone.
  if (keyFeature_ && getManager()->findFeature(keyFeatureName_.c_str()) == keyFeatureBase_)
    keyFeature_->setPublicKeyProvider(nullptr);
  if (ipc) ipc->removeReader(this);
  ipc = nullptr;
}

bool FeatureRootSecurity::isEnabled() {
  // All three must hold: the feature's own state, the parameter, which is off by default, and a
  // channel to the coprocess.
  return score::SFeature::isEnabled() && rootSecurityParam() && channel_;
}

void FeatureRootSecurity::onEnabledChanged() {
  // Runs before the base class is told, so the provider already matches the new state at that
  // point.
  if (keyFeature_) keyFeature_->setPublicKeyProvider(isEnabled() ? this : nullptr);
  score::SFeature::onEnabledChanged();
}

void FeatureRootSecurity::parameterChanged(plat::ConfigParameter*, int) {
  notifyEnabledChanged();
}

score::SModule* FeatureRootSecurity::createModule(score::SModuleMgr* core) {
  return new SModuleRootSecurity(core, channel_, getServerManager()->getAuthMgr());
}

bool FeatureRootSecurity::readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) {
  if (std::strcmp(name, "GeneratePrivateKeyReply") == 0) {
    generated_ = in.readU8() != 0;
  } else if (pendingKey_) {
    // A coprocess without a key answers the empty one.
    pendingKey_->read(in, false);
  }
  return true;
}

void FeatureRootSecurity::getPublicKey(crypto::RsaPublicKey& key) {
  sysauth::RootChannelSyncScope sync;
  rdr::FramedOutStream& out = channel_->writeMsg("GetPublicKey");
  out.endMsg(true);
  // The target is set before the reply is read. The earlier value is restored on both ways out, so
  // a nested call gives the outer one its target back and no pointer to the caller's key remains.
  crypto::RsaPublicKey* previous = pendingKey_;
  pendingKey_ = &key;
  try {
    channel_->readMessage("GetPublicKeyReply");
  } catch (...) {
    pendingKey_ = previous;
    throw;
  }
  pendingKey_ = previous;
}

void FeatureRootSecurity::generateKey(crypto::RsaPrivateKeyStore::Callback* progress) {
  {
    // The inner block ends this scope before getPublicKey opens its own.
    sysauth::RootChannelSyncScope sync;
    rdr::FramedOutStream& out = channel_->writeMsg("GeneratePrivateKey");
    out.endMsg(true);
    channel_->readMessage("GeneratePrivateKeyReply");
  }
  if (!generated_) return;
  // Reset so that the next call depends on its own reply and not on this one.
  generated_ = false;
  // Progress is reported only after the coprocess has confirmed the new key; the pair of calls
  // encloses fetching its public part, which is then dropped.
  if (progress) progress->generating(true);
  crypto::RsaPublicKey fresh;
  getPublicKey(fresh);
  if (progress) progress->generating(false);
}

}  // namespace smisc
