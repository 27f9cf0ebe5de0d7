// The receiver of whole datagrams from many peers on one transport, each
// with the address it came from.
#pragma once

#include <cstdint>

namespace plat {
class Exception;
}

namespace io {

class IpInfo;

class IpPacketAcceptor {
 public:
  // One whole datagram and its sender; both valid during the call.
  virtual void receivePacket(int length, const uint8_t* data, const IpInfo& source) = 0;
  virtual void receiveError(const plat::Exception& e) = 0;
  virtual ~IpPacketAcceptor() = default;
};

}  // namespace io
