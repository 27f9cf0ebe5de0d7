/*
 * Presents a TURN allocation as a sender for the connectivity checks. Outgoing datagrams are
 * matched by the remote's address to a channel of the allocation, so prepare has to run for a
 * remote before send. Incoming ones come back through receivePacket once a handler is set, and go
 * on to it with the peer's address held in lastRemote_.
 */
#include "libs/hosted/native/TurnIceSender.h"

#include "kqcore/base/plat/Exception.h"
#include "libs/hosted/UdpIceSender.h"
#include "libs/hosted/native/TurnDgram.h"
#include "libs/hosted/native/TurnMux.h"
#include "libs/hosted/native/TurnMuxIceSender.h"

namespace hosted {

TurnIceSender::TurnIceSender(plat::SharedPtr<TurnDgram> turnDgram)
    : turnDgram_(std::move(turnDgram)) {}

TurnIceSender::~TurnIceSender() {
  // The datagram is shared and may outlive this sender, so it must not keep a pointer to it.
  // Without a handler the acceptor may be someone else's and stays.
  if (handler_) turnDgram_->setIpPacketAcceptor(nullptr);
}

void TurnIceSender::setHandler(Handler* handler) {
  handler_ = handler;
  turnDgram_->setIpPacketAcceptor(handler ? this : nullptr);
}

void TurnIceSender::send(int count, const rdr::Bytes* ranges, IceRemote* remote) {
  if (!turnDgram_->alive()) throw plat::Exception("TURN allocation lost");
  const io::IpInfo& to = IpIceRemote::of(remote).address;
  TurnDgram::Channel* channel = turnDgram_->connectedChannel();
  if (channel) {
    // The connected channel leads to one peer only, so a datagram for another address would reach
    // the wrong one.
    if (!(channel->peer() == to)) throw plat::Exception("TURN socket connected to another peer");
  } else {
    channel = turnDgram_->findChannel(to, true, false);
  }
  turnDgram_->sendToChannel(channel, count, ranges);
}

bool TurnIceSender::select(IceRemote* remote) {
  // False means nothing was changed, even when the existing peer is this very remote.
  if (turnDgram_->peerEndpoint()) return false;
  turnDgram_->connect(IpIceRemote::of(remote).address);
  return true;
}

void TurnIceSender::prepare(IceRemote* remote) {
  turnDgram_->createChannel(IpIceRemote::of(remote).address);
}

int TurnIceSender::mtu() {
  return turnDgram_->mtu();
}

int64_t TurnIceSender::maxRate(IceRemote* remote) {
  return smallerRate(turnDgram_->maxRate(), remote ? remote->maxRate() : -1);
}

const char* TurnIceSender::name() {
  return turnDgram_->myEndpoint();
}

int TurnIceSender::family() {
  return turnDgram_->relayedAddress().family();
}

const char* TurnIceSender::relayServer() {
  return turnDgram_->mux()->serverEndpointText();
}

const char* TurnIceSender::relayedAddress() {
  return turnDgram_->relayedAddress().endpointText();
}

rdr::Bytes TurnIceSender::relayToken() {
  return turnDgram_->accessToken();
}

bool TurnIceSender::isSame(IceSender* other) {
  auto* o = dynamic_cast<TurnIceSender*>(other);
  // Identity is the shared allocation object, not equal addresses; another kind of sender, or
  // null, fails the cast.
  return o && o->turnDgram_.get() == turnDgram_.get();
}

void TurnIceSender::receivePacket(int length, const uint8_t* data, const io::IpInfo& source) {
  deliverIcePacket(this, handler_, lastRemote_, length, data, source);
}

void TurnIceSender::receiveError(const plat::Exception& e) {
  deliverIceError(this, handler_, e);
}

}  // namespace hosted
