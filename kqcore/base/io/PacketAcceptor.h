// The interfaces of a datagram transport shared by several port pairs: an
// acceptor takes whole datagrams of one pair, a switch routes them by the
// two ports that open every datagram, and the switch's owner learns when
// no association is left on it.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/SharedPtr.h"

namespace plat {
class Exception;
}

namespace io {

class Dgram;

class PacketAcceptor {
 public:
  // One whole datagram, port-pair header included; valid during the call.
  virtual void receivePacket(int length, const uint8_t* data) = 0;
  virtual void receiveError(const plat::Exception& e) = 0;
  virtual ~PacketAcceptor() = default;
};

class DgramSwitch {
 public:
  virtual ~DgramSwitch() = default;
  // Add true maps (local, remote) to the acceptor; false removes the pair.
  // A listener registers with remote port 0.
  virtual void registerAcceptor(PacketAcceptor* acceptor, uint16_t localPort, uint16_t remotePort,
                                bool add) = 0;
  // The shared transport below; SCTP sends its packets on it directly.
  virtual plat::SharedPtr<Dgram> dgram() = 0;
};

class PortDgramSwitch;

class PortDgramSwitchCallback {
 public:
  // The switch had associations and has none left.
  virtual void switchIdle(PortDgramSwitch* sw) = 0;
  virtual ~PortDgramSwitchCallback() = default;
};

}  // namespace io
