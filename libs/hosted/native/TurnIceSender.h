// The relayed local candidate: a TURN allocation. Sends go over the
// allocation's channel for the remote; what peers send through the relay
// reaches the checks with the peer's address.
#pragma once

#include "kqcore/base/io/IpPacketAcceptor.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "libs/hosted/IceSender.h"

namespace hosted {

class IpIceRemote;
class TurnDgram;

class TurnIceSender : public IceSender, public io::IpPacketAcceptor {
 public:
  explicit TurnIceSender(plat::SharedPtr<TurnDgram> turnDgram);
  // Clears the TURN datagram's acceptor when it had set one.
  ~TurnIceSender() override;

  void setHandler(Handler* handler) override;
  // Over the remote's channel (the connected one once connected). Throws
  // "TURN allocation lost", "TURN socket connected to another peer" or the
  // TURN datagram's error for a peer without a channel.
  void send(int count, const rdr::Bytes* ranges, IceRemote* remote) override;
  // Connects the TURN datagram to the remote unless it has a peer already.
  bool select(IceRemote* remote) override;
  // Binds a channel (and so a permission) for the remote.
  void prepare(IceRemote* remote) override;
  int mtu() override;
  int64_t maxRate(IceRemote* remote) override;
  const char* name() override;
  int family() override;
  const char* relayServer() override;
  const char* relayedAddress() override;
  rdr::Bytes relayToken() override;
  bool isSame(IceSender* other) override;
  bool pmtuDiscovery() override { return false; }

  void receivePacket(int length, const uint8_t* data, const io::IpInfo& source) override;
  void receiveError(const plat::Exception& e) override;

  const plat::SharedPtr<TurnDgram>& turnDgram() const { return turnDgram_; }

 private:
  plat::SharedPtr<TurnDgram> turnDgram_;
  plat::SharedPtr<IpIceRemote> lastRemote_;
  Handler* handler_ = nullptr;
};

}  // namespace hosted
