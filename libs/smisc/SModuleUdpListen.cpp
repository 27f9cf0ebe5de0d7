#include "libs/smisc/SModuleUdpListen.h"

#include "kqcore/base/io/SctpPeerStack.h"
#include "kqcore/base/io/UdpListener.h"
#include "kqcore/base/io/UdpPeerStack.h"
#include "libs/smisc/SModuleBindToAddress.h"

namespace smisc {

FeatureUdpListen::FeatureUdpListen(score::SFeatureManager* manager, FeatureIpListen* ipListen)
    : FeatureIpListenFollower("UdpListen", "UDP", manager, ipListen) {}

score::SModule* FeatureUdpListen::makeModule(score::SModuleMgr* core, SModuleIpListen* ipListen) {
  bindListenAddresses(getManager(), ipListen);
  return new SModuleUdpListen(core, ipListen);
}

SModuleUdpListen::SModuleUdpListen(score::SModuleMgr* core, SModuleIpListen* ipListen)
    : SModuleListenerOf(core, ipListen, "UDP", "UdpListenErr") {
  // With port reuse, so that a connection transfer can bind the socket that
  // takes a viewer's address pair along beside this one (the kernel lets
  // only the same user join).
  listener_ = std::make_unique<io::UdpListener>(0, nullptr, true);
  // Every UDP peer gets a port switch with an SCTP listener on it.
  if (!io::udpPeerStackCallback()) io::setUdpPeerStackCallback(&io::sctpPeerStackFactory());
  listener_->setAcceptor(this);
  start();
}

SModuleUdpListen::~SModuleUdpListen() {
  stop();
  listener_.reset();
  if (io::udpPeerStackCallback() == &io::sctpPeerStackFactory())
    io::setUdpPeerStackCallback(nullptr);
}

}  // namespace smisc
