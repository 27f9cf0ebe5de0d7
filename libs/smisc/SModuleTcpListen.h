// Direct viewer connections over TCP: the feature "TcpListen" and its module,
// which owns the TCP listener manager. The manager applies the client
// filter and marks every transport "incoming"; the module passes the
// transports on unchanged. A local address appearing or going refreshes
// the core's whole status.
#pragma once

#include "kqcore/base/io/Listener.h"
#include "kqcore/base/io/TcpListener.h"
#include "libs/smisc/SModuleProtoListen.h"

namespace smisc {

class FeatureTcpListen : public FeatureIpListenFollower {
 public:
  FeatureTcpListen(score::SFeatureManager* manager, FeatureIpListen* ipListen);

 protected:
  score::SModule* makeModule(score::SModuleMgr* core, SModuleIpListen* ipListen) override;
};

class SModuleTcpListen : public SModuleListenerOf<io::TcpListenerManager>,
                         public io::FdAddressChanged {
 public:
  SModuleTcpListen(score::SModuleMgr* core, SModuleIpListen* ipListen);
  ~SModuleTcpListen() override;

  void addressChanged(io::FdListener* listener) override;
};

}  // namespace smisc
