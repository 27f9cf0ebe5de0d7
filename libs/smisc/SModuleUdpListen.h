// Direct viewer connections over UDP: the feature "UdpListen" and its
// module, which owns the UDP listener; each peer's SCTP associations reach
// the core like TCP connections.
#pragma once

#include "kqcore/base/io/UdpListener.h"
#include "libs/smisc/SModuleProtoListen.h"

namespace smisc {

class FeatureUdpListen : public FeatureIpListenFollower {
 public:
  FeatureUdpListen(score::SFeatureManager* manager, FeatureIpListen* ipListen);

 protected:
  score::SModule* makeModule(score::SModuleMgr* core, SModuleIpListen* ipListen) override;
};

class SModuleUdpListen : public SModuleListenerOf<io::UdpListener> {
 public:
  SModuleUdpListen(score::SModuleMgr* core, SModuleIpListen* ipListen);
  ~SModuleUdpListen() override;
};

}  // namespace smisc
