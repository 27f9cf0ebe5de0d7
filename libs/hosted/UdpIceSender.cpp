#include "libs/hosted/UdpIceSender.h"

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace hosted {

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

UdpIceSender::UdpIceSender(const plat::SharedPtr<io::UdpDgram>& socket) : socket_(socket) {}

UdpIceSender::~UdpIceSender() {
  if (destroyed_) *destroyed_ = true;
  if (handler_) socket_->setHandler(nullptr);
}

void UdpIceSender::setHandler(Handler* handler) {
  handler_ = handler;
  socket_->setHandler(handler ? this : nullptr);
}

IpIceRemote& UdpIceSender::ipRemote(IceRemote* remote) {
  auto* r = dynamic_cast<IpIceRemote*>(remote);
  if (!r) throw plat::Exception("Not an IP address remote");
  return *r;
}

void UdpIceSender::send(int count, const rdr::Bytes* ranges, IceRemote* remote) {
  socket_->sendTo(count, ranges, ipRemote(remote).address, nullptr);
}

int UdpIceSender::sendBatch(int count, const io::DgramOut* dgrams, IceRemote* remote) {
  return socket_->sendBatchTo(count, dgrams, ipRemote(remote).address, nullptr);
}

bool UdpIceSender::select(IceRemote* remote) {
  if (socket_->peerEndpoint()) return false;
  socket_->connectTo(ipRemote(remote).address, nullptr);
  return true;
}

int64_t UdpIceSender::maxRate(IceRemote* remote) {
  int64_t mine = socket_->maxRate();
  int64_t theirs = remote ? remote->maxRate() : -1;
  if (mine < 0) return theirs;
  if (theirs < 0) return mine;
  return mine < theirs ? mine : theirs;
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
      if (!lastRemote_ || lastRemote_.useCount() > 1) lastRemote_.reset(new IpIceRemote);
      std::optional<rdr::Bytes> d = socket_->recvFrom(&lastRemote_->address, nullptr);
      if (!d) break;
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
  if (!destroyed) destroyed_ = nullptr;
}

}  // namespace hosted
