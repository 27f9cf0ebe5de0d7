// Direct viewer connections over UDP: the feature "UdpListen" and its
// module, which owns the UDP listener. Until the reliable-datagram stack is
// part of the program, every datagram peer is refused with one log line.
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
