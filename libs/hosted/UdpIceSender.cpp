/*
 * Sends and receives the datagrams of the connectivity checks through one UDP socket. Outgoing
 * calls turn the abstract remote into an IP address with IpIceRemote::of; incoming data enters at
 * dgramReadable, which passes each datagram with its source to the handler. The handler may clear
 * itself or destroy the sender from inside a callback, so the read loop watches for both.
 */
#include "libs/hosted/UdpIceSender.h"

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace hosted {

int64_t smallerRate(int64_t a, int64_t b) {
  // A negative rate yields to the other one: (-1, 500) gives 500, and (-1, -1) stays -1.
  if (a < 0) return b;
  if (b < 0) return a;
  return a < b ? a : b;
}

bool IpIceRemote::equals(IceRemote* other) {
  auto* o = dynamic_cast<IpIceRemote*>(other);
  return o && o->address == address;
}

plat::SharedPtr<IpIceRemote> IpIceRemote::fromRecord(const PeerAddress& record) {
  const OfferAddress& a = record.transport.address;
  if (!record.isValid() || !a.hasUsableAddress()) return {};
  plat::String to = record.relayed.to.endpointText();
  plat::String via = record.relayed.via.endpointText();
  return plat::SharedPtr<IpIceRemote>(
      new IpIceRemote(io::IpInfo(a.ipAddress, a.port), to, via, record.relayed.transferBandwidth));
}

IpIceRemote& IpIceRemote::reuse(plat::SharedPtr<IpIceRemote>& last) {
  // A count above 1 means that someone else holds the object, and writing a new address into it
  // would change that holder's remote.
  if (!last || last.useCount() > 1) last.reset(new IpIceRemote);
  return *last;
}

IpIceRemote& IpIceRemote::of(IceRemote* remote) {
  auto* r = dynamic_cast<IpIceRemote*>(remote);
  if (!r) throw plat::Exception("Not an IP address remote");
  return *r;
}

UdpIceSender::UdpIceSender(const plat::SharedPtr<io::UdpDgram>& socket) : socket_(socket) {}

UdpIceSender::~UdpIceSender() {
  // Reaches a dgramReadable further up the stack through a flag in its own frame, as the members
  // are gone once this returns.
  if (destroyed_) *destroyed_ = true;
  if (handler_) socket_->setHandler(nullptr);
}

void UdpIceSender::setHandler(Handler* handler) {
  handler_ = handler;
  socket_->setHandler(handler ? this : nullptr);
}

void UdpIceSender::send(int count, const rdr::Bytes* ranges, IceRemote* remote) {
  socket_->sendTo(count, ranges, IpIceRemote::of(remote).address, nullptr);
}

int UdpIceSender::sendBatch(int count, const io::DgramOut* dgrams, IceRemote* remote) {
  return socket_->sendBatchTo(count, dgrams, IpIceRemote::of(remote).address, nullptr);
}

bool UdpIceSender::select(IceRemote* remote) {
  if (socket_->peerEndpoint()) return false;
  socket_->connectTo(IpIceRemote::of(remote).address, nullptr);
  return true;
}

int64_t UdpIceSender::maxRate(IceRemote* remote) {
  return smallerRate(socket_->maxRate(), remote ? remote->maxRate() : -1);
}

bool UdpIceSender::isSame(IceSender* other) {
  auto* o = dynamic_cast<UdpIceSender*>(other);
  return o && o->socket_.get() == socket_.get();
}

void UdpIceSender::dgramReadable(io::Dgram*) {
  bool destroyed = false;
  destroyed_ = &destroyed;
  try {
    int batch = io::dgramBatchSizeParam();
    for (int i = 0; i < batch && handler_; i++) {
      std::optional<rdr::Bytes> d =
          socket_->recvFrom(&IpIceRemote::reuse(lastRemote_).address, nullptr);
      if (!d) break;
      // Raises the use count to 2 for the length of the call. If the handler keeps no copy it
      // drops back to 1, and the next datagram reuses the object.
      plat::SharedPtr<IceRemote> source(lastRemote_);
      handler_->received(this, d->length, d->data, source);
      if (destroyed) return;
    }
  } catch (io::DgramFragException& e) {
    if (destroyed) return;
    if (handler_) handler_->mtuExceeded(this, e);
  } catch (plat::Exception& e) {
    if (destroyed) return;
    if (handler_) handler_->senderError(this, e);
  }
  // The flag is a local variable, so the pointer to it must not outlast this call.
  if (!destroyed) destroyed_ = nullptr;
}

}  // namespace hosted
