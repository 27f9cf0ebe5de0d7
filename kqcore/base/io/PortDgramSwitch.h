// Routes the datagrams of one transport to the acceptors of their port
// pairs: the first two big-endian u16 of a datagram are the sender's and the
// receiver's ports. A datagram for a pair without acceptor goes to the
// listener of its receiving port (registered with remote port 0).
#pragma once

#include <map>

#include "kqcore/base/io/Dgram.h"
#include "kqcore/base/io/PacketAcceptor.h"
#include "kqcore/base/plat/Timer.h"

namespace io {

class PortDgramSwitch : public DgramSwitch, public DgramHandler, public plat::Timer::Callback {
 public:
  // Installs itself as the transport's handler; the callback may be null.
  PortDgramSwitch(const plat::SharedPtr<Dgram>& dgram, PortDgramSwitchCallback* callback);
  ~PortDgramSwitch() override;

  // Registering a different acceptor for a taken pair is a fatal assertion.
  void registerAcceptor(PacketAcceptor* acceptor, uint16_t localPort, uint16_t remotePort,
                        bool add) override;
  plat::SharedPtr<Dgram> dgram() override { return dgram_; }

  // Some acceptor other than a listener is registered.
  bool hasAssociations() const;
  // receiveError on every acceptor in key order.
  void failAll(const plat::Exception& e);

  void dgramReadable(Dgram* dgram) override;
  bool handleTimeout(plat::Timer* timer) override;

 private:
  plat::SharedPtr<Dgram> dgram_;
  PortDgramSwitchCallback* callback_;
  // Key: (remote port << 16) | local port.
  std::map<uint32_t, PacketAcceptor*> acceptors_;
  plat::Timer idleTimer_;
  // Set while a delivery pass runs; the destructor raises the flag.
  bool* destroyed_ = nullptr;
};

}  // namespace io
