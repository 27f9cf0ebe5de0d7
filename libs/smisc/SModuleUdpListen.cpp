#include "libs/smisc/SModuleUdpListen.h"

#include "kqcore/base/io/Dgram.h"
#include "kqcore/base/io/UdpListener.h"
#include "kqcore/base/io/UdpPeerStack.h"
#include "kqcore/base/plat/LogSrc.h"

namespace smisc {

namespace {

plat::LogSrc vlog("UdpListen");

// Stands in for the reliable-datagram stack while the program has none:
// a peer gets no stack, so the listener forgets it after its time-out.
class RefuseUdpPeers : public io::UdpPeerStackCallback {
 public:
  io::UdpPeerStack* makeUdpPeerStack(const plat::SharedPtr<io::Dgram>& dgram, io::UdpPeerEvents*,
                                     io::IoAcceptor*, bool) override {
    vlog.status("refusing UDP connection from %s: connections over UDP are not supported yet",
                dgram->peerEndpoint());
    return nullptr;
  }
};

RefuseUdpPeers refuseUdpPeers;

}  // namespace

FeatureUdpListen::FeatureUdpListen(score::SFeatureManager* manager, FeatureIpListen* ipListen)
    : FeatureIpListenFollower("UdpListen", "UDP", manager, ipListen) {}

score::SModule* FeatureUdpListen::makeModule(score::SModuleMgr* core, SModuleIpListen* ipListen) {
  return new SModuleUdpListen(core, ipListen);
}

SModuleUdpListen::SModuleUdpListen(score::SModuleMgr* core, SModuleIpListen* ipListen)
    : SModuleListenerOf(core, ipListen, "UDP", "UdpListenErr") {
  listener_ = std::make_unique<io::UdpListener>(0, nullptr, false);
  if (!io::udpPeerStackCallback()) io::setUdpPeerStackCallback(&refuseUdpPeers);
  listener_->setAcceptor(this);
  start();
}

SModuleUdpListen::~SModuleUdpListen() {
  stop();
  listener_.reset();
  if (io::udpPeerStackCallback() == &refuseUdpPeers) io::setUdpPeerStackCallback(nullptr);
}

}  // namespace smisc
