/*
 * Joins a port switch and an SCTP listener into the stack of one UDP peer, and screens packets
 * from sources that have no peer yet. The factory hands the same cookie key to its screener and to
 * each stack's listener, so both judge cookies alike. The switch reports idleness through pointers
 * that its stack sets and later clears.
 */
#include "kqcore/base/io/SctpPeerStack.h"

#include <memory>

#include "kqcore/base/io/PortDgramSwitch.h"
#include "kqcore/base/io/SctpListener.h"

namespace io {

namespace {

// The switch tells its own idle notice to whichever stack still owns it:
// associations may keep the switch alive after the stack has gone.
class PeerSwitch : public PortDgramSwitch, public PortDgramSwitchCallback {
 public:
  explicit PeerSwitch(const plat::SharedPtr<Dgram>& dgram) : PortDgramSwitch(dgram, this) {}
  void switchIdle(PortDgramSwitch*) override {
    if (events && stack) events->peerIdle(stack);
  }
  UdpPeerEvents* events = nullptr;
  UdpPeerStack* stack = nullptr;
};

class SctpPeerStack : public UdpPeerStack {
 public:
  SctpPeerStack(const plat::SharedPtr<Dgram>& dgram, UdpPeerEvents* events, IoAcceptor* acceptor,
                bool pmtuDiscovery, const plat::MBuf<unsigned char>& cookieKey)
      : switch_(new PeerSwitch(dgram)) {
    switch_->events = events;
    switch_->stack = this;
    listener_ = std::make_unique<SctpListener>(plat::SharedPtr<DgramSwitch>(switch_),
                                               SctpListener::kDefaultPort, acceptor, cookieKey);
    listener_->setMtuProbing(pmtuDiscovery);
  }
  ~SctpPeerStack() override {
    // Cleared before the listener goes: if its end leaves the switch idle, switchIdle finds null
    // and does not report a stack that is being destroyed.
    switch_->events = nullptr;
    switch_->stack = nullptr;
    listener_.reset();
  }
  bool hasAssociations() override { return switch_->hasAssociations(); }
  void failAll(const plat::Exception& error) override { switch_->failAll(error); }

 private:
  plat::SharedPtr<PeerSwitch> switch_;
  std::unique_ptr<SctpListener> listener_;
};

}  // namespace

// The screener gets no switch and no acceptor, since it serves no peer of its own. cookieKey_ is
// declared before screener_, so the key exists when the screener takes it.
SctpPeerStackFactory::SctpPeerStackFactory()
    : cookieKey_(makeSctpCookieKey()),
      screener_(std::make_unique<SctpListener>(plat::SharedPtr<DgramSwitch>(),
                                               SctpListener::kDefaultPort, nullptr, cookieKey_)) {}

SctpPeerStackFactory::~SctpPeerStackFactory() = default;

UdpPeerStack* SctpPeerStackFactory::makeUdpPeerStack(const plat::SharedPtr<Dgram>& dgram,
                                                     UdpPeerEvents* events, IoAcceptor* acceptor,
                                                     bool pmtuDiscovery) {
  return new SctpPeerStack(dgram, events, acceptor, pmtuDiscovery, cookieKey_);
}

bool SctpPeerStackFactory::opensPeer(Dgram& path, const uint8_t* data, int length) {
  return screener_->screen(path, length, data);
}

SctpPeerStackFactory& sctpPeerStackFactory() {
  // Built on the first call, so its cookie key lasts as long as the process.
  static SctpPeerStackFactory factory;
  return factory;
}

}  // namespace io
