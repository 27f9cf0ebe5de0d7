// One port pair of a switched transport as an ordinary datagram transport:
// sending puts the 4-byte pair header in front, receiving strips it.
#pragma once

#include <vector>

#include "kqcore/base/io/DgramWrapper.h"
#include "kqcore/base/io/PacketAcceptor.h"

namespace io {

class PortDgram : public DgramWrapper, public PacketAcceptor {
 public:
  PortDgram(const plat::SharedPtr<DgramSwitch>& sw, uint16_t localPort, uint16_t remotePort);
  ~PortDgram() override;

  void send(int count, const rdr::Bytes* ranges) override;
  // One batch below, every datagram with the pair header.
  int sendBatch(int count, const DgramOut* dgrams) override;
  // The packet being delivered, once per delivery.
  std::optional<rdr::Bytes> receive() override;
  // Non-null registers the pair with the switch, null unregisters it.
  void setHandler(DgramHandler* handler) override;
  int mtu() override;
  int maxRecvSize() override;
  void raiseMaxRecvSize(int size) override;
  int64_t maxRate() override;

  void receivePacket(int length, const uint8_t* data) override;
  void receiveError(const plat::Exception&) override {}

  static constexpr int kHeaderLen = 4;

 private:
  plat::SharedPtr<DgramSwitch> switch_;
  // Keeps the wrapped transport alive as long as this wrapper.
  plat::SharedPtr<Dgram> dgram_;
  DgramHandler* handler_ = nullptr;
  uint16_t localPort_, remotePort_;
  uint8_t header_[kHeaderLen];
  rdr::Bytes packet_;
  // Reused by every send.
  std::vector<rdr::Bytes> ranges_;
  std::vector<DgramOut> batch_;
};

}  // namespace io
