// The local candidate of a TURN allocation's own socket used directly: its
// server-reflexive address. Datagrams from anyone but the TURN server reach
// the checks through the mux; sends go out on the mux's socket.
#pragma once

#include "kqcore/base/io/IpPacketAcceptor.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "libs/hosted/IceSender.h"

namespace hosted {

class IpIceRemote;
class TurnMux;

class TurnMuxIceSender : public IceSender, public io::IpPacketAcceptor {
 public:
  explicit TurnMuxIceSender(plat::SharedPtr<TurnMux> mux);
  // Clears the mux's acceptor when it had set one.
  ~TurnMuxIceSender() override;

  void setHandler(Handler* handler) override;
  void send(int count, const rdr::Bytes* ranges, IceRemote* remote) override;
  // Connects the mux to the remote unless its socket has a peer already.
  bool select(IceRemote* remote) override;
  void prepare(IceRemote*) override {}
  int mtu() override;
  int64_t maxRate(IceRemote* remote) override;
  const char* name() override;
  int family() override;
  const char* relayServer() override { return nullptr; }
  const char* relayedAddress() override { return nullptr; }
  rdr::Bytes relayToken() override { return {}; }
  bool isSame(IceSender* other) override;
  bool pmtuDiscovery() override;

  void receivePacket(int length, const uint8_t* data, const io::IpInfo& source) override;
  void receiveError(const plat::Exception& e) override;

  const plat::SharedPtr<TurnMux>& mux() const { return mux_; }

 private:
  plat::SharedPtr<TurnMux> mux_;
  plat::SharedPtr<IpIceRemote> lastRemote_;
  Handler* handler_ = nullptr;
};

// What a packet acceptor hands the checks: the datagram with its source in
// a reused remote, or the failure as mtuExceeded or senderError.
void deliverIcePacket(IceSender* sender, IceSender::Handler* handler,
                      plat::SharedPtr<IpIceRemote>& lastRemote, int length, const uint8_t* data,
                      const io::IpInfo& source);
void deliverIceError(IceSender* sender, IceSender::Handler* handler, const plat::Exception& e);

}  // namespace hosted
