/*
 * Creates the TCP listener with the module as its acceptor and address-change target, then leaves
 * configuration, retries and shutdown to the shared base class.
 */
#include "libs/smisc/SModuleTcpListen.h"

#include "libs/score/SModuleMgr.h"
#include "libs/smisc/SModuleBindToAddress.h"

namespace smisc {

FeatureTcpListen::FeatureTcpListen(score::SFeatureManager* manager, FeatureIpListen* ipListen)
    : FeatureIpListenFollower("TcpListen", "TCP", manager, ipListen) {}

score::SModule* FeatureTcpListen::makeModule(score::SModuleMgr* core, SModuleIpListen* ipListen) {
  // Must precede the constructor, which ends with start(); otherwise the first listen would not
  // yet know the address list.
  bindListenAddresses(getManager(), ipListen);
  return new SModuleTcpListen(core, ipListen);
}

SModuleTcpListen::SModuleTcpListen(score::SModuleMgr* core, SModuleIpListen* ipListen)
    : SModuleListenerOf(core, ipListen, "TCP", "TcpListenErr") {
  listener_ = std::make_unique<io::TcpListenerManager>(0, this);
  listener_->setAddressChangedTarget(this);
  start();
}

SModuleTcpListen::~SModuleTcpListen() {
  stop();
}

void SModuleTcpListen::addressChanged(io::FdListener*) {
  try {
    getCore()->updateStatus();
  } catch (...) {
    // The next status update tries again.
  }
}

}  // namespace smisc
