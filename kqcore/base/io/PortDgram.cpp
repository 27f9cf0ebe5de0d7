/*
 * Presents one port pair of a shared datagram transport as a transport of its own. Outgoing
 * datagrams go straight to the wrapped transport behind a header built once in the constructor.
 * Incoming ones come from the switch through receivePacket(), and the handler picks them up with
 * receive() during that call.
 */
#include "kqcore/base/io/PortDgram.h"

#include <algorithm>
#include <vector>

#include "kqcore/base/plat/Assert.h"

namespace io {

// The header holds the local port first, high byte first: 5000 becomes 0x13 0x88.
PortDgram::PortDgram(const plat::SharedPtr<DgramSwitch>& sw, uint16_t localPort,
                     uint16_t remotePort)
    : DgramWrapper(sw->dgram().get()),
      switch_(sw),
      dgram_(sw->dgram()),
      localPort_(localPort),
      remotePort_(remotePort),
      header_{uint8_t(localPort >> 8), uint8_t(localPort), uint8_t(remotePort >> 8),
              uint8_t(remotePort)} {}

PortDgram::~PortDgram() {
  // The switch keeps a plain pointer to this object, so the pair must be removed before the object
  // goes.
  switch_->registerAcceptor(this, localPort_, remotePort_, false);
  switch_.reset();
}

void PortDgram::send(int count, const rdr::Bytes* ranges) {
  ranges_.clear();
  ranges_.push_back({kHeaderLen, header_});
  for (int i = 0; i < count; i++) ranges_.push_back(ranges[i]);
  inner->send(int(ranges_.size()), ranges_.data());
}

int PortDgram::sendBatch(int count, const DgramOut* dgrams) {
  ranges_.clear();
  batch_.clear();
  for (int i = 0; i < count; i++) {
    ranges_.push_back({kHeaderLen, header_});
    for (int r = 0; r < dgrams[i].count; r++) ranges_.push_back(dgrams[i].ranges[r]);
  }
  // The range vector no longer grows: point into it.
  size_t at = 0;
  for (int i = 0; i < count; i++) {
    batch_.push_back({dgrams[i].count + 1, &ranges_[at]});
    // The extra one is the header: datagrams of 2 and 1 ranges start at 0 and 3.
    at += size_t(dgrams[i].count) + 1;
  }
  return inner->sendBatch(count, batch_.data());
}

std::optional<rdr::Bytes> PortDgram::receive() {
  rdr::Bytes b = packet_;
  // Cleared so that a handler reading in a loop stops after one packet.
  packet_ = {};
  if (!b.data) return std::nullopt;
  return b;
}

void PortDgram::setHandler(DgramHandler* handler) {
  handler_ = handler;
  switch_->registerAcceptor(this, localPort_, remotePort_, handler != nullptr);
}

int PortDgram::mtu() {
  return std::max(inner->mtu() - kHeaderLen, 0);
}

int PortDgram::maxRecvSize() {
  return std::max(inner->maxRecvSize() - kHeaderLen, 0);
}

void PortDgram::raiseMaxRecvSize(int size) {
  inner->raiseMaxRecvSize(size + kHeaderLen);
}

int64_t PortDgram::maxRate() {
  return rateLessHeaders(inner->maxRate(), inner->mtu(), kHeaderLen);
}

void PortDgram::receivePacket(int length, const uint8_t* data) {
  PLAT_ASSERT(length >= kHeaderLen);
  rdr::Bytes saved = packet_;
  packet_ = {length - kHeaderLen, data + kHeaderLen};
  // Restoring in a destructor also covers a handler that throws, and keeps no pointer to data lent
  // only for this call.
  struct Restore {
    PortDgram* self;
    rdr::Bytes saved;
    ~Restore() { self->packet_ = saved; }
  } restore{this, saved};
  if (handler_) handler_->dgramReadable(this);
}

}  // namespace io
