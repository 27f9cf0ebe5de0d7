// The receiver of datagrams that arrive from several peers over one
// transport (a relay, a shared socket): each comes with the address it was
// sent from.
#pragma once

#include <cstdint>

namespace plat {
class Exception;
}

namespace io {

class IpInfo;

class IpPacketAcceptor {
 public:
  // One whole datagram and its sender; both valid during the call only.
  virtual void receivePacket(int length, const uint8_t* data, const IpInfo& source) = 0;
  // A failure of the transport below (an oversize datagram is an
  // io::DgramFragException).
  virtual void receiveError(const plat::Exception& e) = 0;
  virtual ~IpPacketAcceptor() = default;
};

}  // namespace io
