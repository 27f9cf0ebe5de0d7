// The UDP socket of a TURN allocation, shared by the TURN traffic and the
// direct traffic of the same socket: what comes from the TURN server's exact
// address and port goes to one acceptor, what comes from anyone else to
// another. The socket may then be fixed on the TURN server (the relayed path
// won) or on one peer (the direct path won), for good.
//
// Single-threaded, on the loop that watches the socket.
#pragma once

#include "kqcore/base/io/AliveGuard.h"
#include "kqcore/base/io/Dgram.h"
#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/plat/SharedPtr.h"

namespace io {
class IpPacketAcceptor;
class PacketAcceptor;
class UdpDgram;
}  // namespace io

namespace hosted {

class TurnMux : public io::DgramHandler {
 public:
  enum Connection { kUnconnected = 0, kToServer = 1, kToPeer = 2 };

  // Becomes the socket's handler for its whole life.
  TurnMux(plat::SharedPtr<io::UdpDgram> socket, const io::IpInfo& serverAddress);
  ~TurnMux() override;
  TurnMux(const TurnMux&) = delete;
  TurnMux& operator=(const TurnMux&) = delete;

  const io::IpInfo& serverAddress() const noexcept { return serverAddress_; }
  const char* serverEndpointText() const { return serverAddress_.endpointText(); }
  // Open to the users that send to peers directly on it.
  const plat::SharedPtr<io::UdpDgram>& socket() const noexcept { return socket_; }
  int connection() const noexcept { return connection_; }

  // Receivers of datagrams from peers (with their source) and from the
  // TURN server; not owned; null drops what they would get.
  void setIpPacketAcceptor(io::IpPacketAcceptor* acceptor) noexcept { ipAcceptor_ = acceptor; }
  void setPacketAcceptor(io::PacketAcceptor* acceptor) noexcept { acceptor_ = acceptor; }
  io::IpPacketAcceptor* ipPacketAcceptor() const noexcept { return ipAcceptor_; }
  io::PacketAcceptor* packetAcceptor() const noexcept { return acceptor_; }

  // Only while unconnected; else plat::Exception "connectToTurnServer():
  // Already connected".
  void connectToTurnServer();
  // Only while unconnected; else plat::Exception "connect(): Already
  // connected".
  void connect(const io::IpInfo& peer, const char* name);

  // To the TURN server, on the connected socket when it is connected to
  // the server. Failures throw plat::Exception.
  void sendToServer(int count, const rdr::Bytes* ranges);
  void sendToServer(int length, const uint8_t* data);

  // Takes at most `DgramBatchSize` datagrams per call.
  void dgramReadable(io::Dgram* dgram) override;

 private:
  plat::SharedPtr<io::UdpDgram> socket_;
  io::IpInfo serverAddress_;
  io::IpPacketAcceptor* ipAcceptor_ = nullptr;
  io::PacketAcceptor* acceptor_ = nullptr;
  int connection_ = kUnconnected;
  // The source of the last datagram, reused so that reading allocates once.
  io::IpInfo source_;
  io::AliveGuard alive_;
};

}  // namespace hosted
