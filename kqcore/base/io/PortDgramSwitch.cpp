/*
 * Shares one datagram transport among acceptors keyed by port pair. dgramReadable() reads up to a
 * batch, finds the acceptor for each datagram and hands it over; an exception goes to the
 * acceptors through failAll(). A callback may destroy the switch, so both loops watch a flag on
 * their own stack that the destructor sets through destroyed_.
 */
#include "kqcore/base/io/PortDgramSwitch.h"

#include <vector>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/TimerManager.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace io {

namespace {

uint16_t portAt(const uint8_t* p) {
  return uint16_t((p[0] << 8) | p[1]);
}

}  // namespace

PortDgramSwitch::PortDgramSwitch(const plat::SharedPtr<Dgram>& dgram,
                                 PortDgramSwitchCallback* callback)
    : dgram_(dgram), callback_(callback), idleTimer_(this) {
  dgram_->setHandler(this);
}

PortDgramSwitch::~PortDgramSwitch() {
  if (destroyed_) *destroyed_ = true;
  idleTimer_.stop();
  acceptors_.clear();
  if (dgram_.get()) dgram_->setHandler(nullptr);
  dgram_.reset();
}

void PortDgramSwitch::registerAcceptor(PacketAcceptor* a, uint16_t localPort, uint16_t remotePort,
                                       bool add) {
  // Remote port 5000 and local port 80 give 0x13880050. A listener's upper half is 0, which
  // hasAssociations() tests with a shift.
  uint32_t key = (uint32_t(remotePort) << 16) | localPort;
  std::map<uint32_t, PacketAcceptor*>& pas = acceptors_;
  if (add) {
    PLAT_ASSERT(!pas.count(key) || pas[key] == a);
    pas[key] = a;
    return;
  }
  // Only a pair that was registered starts the timer, so a repeated removal has no effect. The
  // owner hears of it from handleTimeout().
  if (pas.erase(key) && plat::TimerManager::currentOrNull()) idleTimer_.start(0);
}

bool PortDgramSwitch::hasAssociations() const {
  for (const auto& [key, acceptor] : acceptors_)
    if (key >> 16) return true;
  return false;
}

void PortDgramSwitch::failAll(const plat::Exception& e) {
  // An acceptor may unregister itself (or others) while it handles the error.
  std::vector<uint32_t> keys;
  for (const auto& entry : acceptors_) keys.push_back(entry.first);
  bool destroyed = false;
  bool* outer = destroyed_;
  // Within dgramReadable() this replaces the caller's flag for a while, so a destruction must be
  // passed on to the outer one.
  destroyed_ = &destroyed;
  for (uint32_t key : keys) {
    auto it = acceptors_.find(key);
    if (it == acceptors_.end()) continue;
    it->second->receiveError(e);
    if (destroyed) {
      if (outer) *outer = true;
      return;
    }
  }
  destroyed_ = outer;
}

void PortDgramSwitch::dgramReadable(Dgram*) {
  bool destroyed = false;
  destroyed_ = &destroyed;
  try {
    int batch = dgramBatchSizeParam().getValue();
    for (int i = 0; i < batch; i++) {
      std::optional<rdr::Bytes> d = dgram_->receive();
      if (!d || !d->data) break;
      if (d->length < 4 || acceptors_.empty()) continue;
      uint16_t first = portAt(d->data), second = portAt(d->data + 2);
      auto it = acceptors_.find((uint32_t(first) << 16) | second);
      if (it == acceptors_.end()) it = acceptors_.find(second);
      if (it == acceptors_.end()) continue;
      it->second->receivePacket(d->length, d->data);
      // After destruction no member may be touched, not even destroyed_.
      if (destroyed) return;
    }
  } catch (plat::Exception& e) {
    if (destroyed) return;
    failAll(e);
    if (destroyed) return;
  } catch (...) {
    if (!destroyed) destroyed_ = nullptr;
    throw;
  }
  destroyed_ = nullptr;
}

bool PortDgramSwitch::handleTimeout(plat::Timer*) {
  // Checked now because a new association may have registered since the timer was started.
  if (callback_ && !hasAssociations()) callback_->switchIdle(this);
  return false;
}

}  // namespace io
