/*
 * Lets the connectivity checks use the TURN socket directly, without the relay. The mux hands over
 * datagrams that are not from the TURN server, and the two deliver functions, shared with the
 * relayed sender, turn them and the failures into handler calls. Sending names the remote's
 * address each time, until select fixes the socket on one peer.
 */
#include "libs/hosted/native/TurnMuxIceSender.h"

#include "kqcore/base/io/Dgram.h"
#include "kqcore/base/io/UdpDgram.h"
#include "kqcore/base/plat/Exception.h"
#include "libs/hosted/UdpIceSender.h"
#include "libs/hosted/native/TurnMux.h"

namespace hosted {

void deliverIcePacket(IceSender* sender, IceSender::Handler* handler,
                      plat::SharedPtr<IpIceRemote>& lastRemote, int length, const uint8_t* data,
                      const io::IpInfo& source) {
  if (!handler) return;
  IpIceRemote::reuse(lastRemote).address = source;
  // A counted reference of its own keeps the remote alive during the callback, whatever becomes of
  // lastRemote.
  plat::SharedPtr<IceRemote> remote(lastRemote);
  try {
    handler->received(sender, length, data, remote);
  } catch (plat::Exception& e) {
    // Reported here so that a throw from received does not reach the mux's read loop, which would
    // give up the rest of its batch.
    handler->senderError(sender, e);
  }
}

void deliverIceError(IceSender* sender, IceSender::Handler* handler, const plat::Exception& e) {
  if (!handler) return;
  // A datagram too large for the path calls for a smaller size, so it is told apart from other
  // failures.
  if (dynamic_cast<const io::DgramFragException*>(&e))
    handler->mtuExceeded(sender, e);
  else
    handler->senderError(sender, e);
}

TurnMuxIceSender::TurnMuxIceSender(plat::SharedPtr<TurnMux> mux) : mux_(std::move(mux)) {}

TurnMuxIceSender::~TurnMuxIceSender() {
  if (handler_) mux_->setIpPacketAcceptor(nullptr);
}

void TurnMuxIceSender::setHandler(Handler* handler) {
  handler_ = handler;
  mux_->setIpPacketAcceptor(handler ? this : nullptr);
}

void TurnMuxIceSender::send(int count, const rdr::Bytes* ranges, IceRemote* remote) {
  mux_->socket()->sendTo(count, ranges, IpIceRemote::of(remote).address, nullptr);
}

bool TurnMuxIceSender::select(IceRemote* remote) {
  // Asks the socket, not the mux: one already connected to the TURN server has a peer too, and
  // gives false where the mux's connect would throw.
  if (mux_->socket()->peerEndpoint()) return false;
  mux_->connect(IpIceRemote::of(remote).address, nullptr);
  return true;
}

int TurnMuxIceSender::mtu() {
  return mux_->socket()->mtu();
}

int64_t TurnMuxIceSender::maxRate(IceRemote* remote) {
  return smallerRate(mux_->socket()->maxRate(), remote ? remote->maxRate() : -1);
}

const char* TurnMuxIceSender::name() {
  // This is the address the socket is bound to locally, not the one the server sees.
  return mux_->socket()->localAddress().endpointText();
}

int TurnMuxIceSender::family() {
  return mux_->socket()->localAddress().family();
}

bool TurnMuxIceSender::isSame(IceSender* other) {
  auto* o = dynamic_cast<TurnMuxIceSender*>(other);
  // Two senders on the same mux share its socket and so count as one candidate.
  return o && o->mux_.get() == mux_.get();
}

bool TurnMuxIceSender::pmtuDiscovery() {
  return mux_->socket()->pmtuDiscovery();
}

void TurnMuxIceSender::receivePacket(int length, const uint8_t* data, const io::IpInfo& source) {
  deliverIcePacket(this, handler_, lastRemote_, length, data, source);
}

void TurnMuxIceSender::receiveError(const plat::Exception& e) {
  deliverIceError(this, handler_, e);
}

}  // namespace hosted
