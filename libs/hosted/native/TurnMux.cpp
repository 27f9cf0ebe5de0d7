/*
 * Splits one UDP socket between a TURN server and its peers. Until the socket is connected, the
 * source of each datagram decides which acceptor gets it; afterwards connection_ alone decides.
 * The connection leaves kUnconnected once and never returns. Acceptors run inside the read loop
 * and may destroy the mux, so the loop checks alive_ before it touches a member again.
 */
#include "libs/hosted/native/TurnMux.h"

#include "kqcore/base/io/IpPacketAcceptor.h"
#include "kqcore/base/io/PacketAcceptor.h"
#include "kqcore/base/io/UdpDgram.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace hosted {

namespace {

plat::LogSrc& muxLog() {
  static plat::LogSrc log("TurnMux");
  return log;
}

}  // namespace

TurnMux::TurnMux(plat::SharedPtr<io::UdpDgram> socket, const io::IpInfo& serverAddress)
    : socket_(std::move(socket)), serverAddress_(serverAddress) {
  socket_->setHandler(this);
}

TurnMux::~TurnMux() {
  if (socket_) socket_->setHandler(nullptr);
}

void TurnMux::connectToTurnServer() {
  if (connection_ != kUnconnected)
    throw plat::Exception("connectToTurnServer(): Already connected");
  // The state changes only after the socket has connected, so a throw here leaves the mux
  // unconnected.
  socket_->connectTo(serverAddress_);
  connection_ = kToServer;
}

void TurnMux::connect(const io::IpInfo& peer, const char* name) {
  if (connection_ != kUnconnected) throw plat::Exception("connect(): Already connected");
  socket_->connectTo(peer, name);
  connection_ = kToPeer;
}

void TurnMux::sendToServer(int count, const rdr::Bytes* ranges) {
  if (connection_ == kToServer)
    socket_->send(count, ranges);
  else
    socket_->sendTo(count, ranges, serverAddress_, nullptr);
}

void TurnMux::sendToServer(int length, const uint8_t* data) {
  rdr::Bytes b{length, data};
  sendToServer(1, &b);
}

void TurnMux::dgramReadable(io::Dgram*) {
  io::AliveGuard::Scope scope(alive_);
  int batch = io::dgramBatchSizeParam().getValue();
  try {
    // With a batch of 20 and 25 datagrams queued, one call takes 20 and the next takes 5, then
    // returns on the empty read.
    for (int i = 0; i < batch; i++) {
      // Tested on each pass, because an acceptor may have connected the mux while handling the
      // previous datagram.
      if (connection_ == kUnconnected) {
        std::optional<rdr::Bytes> d = socket_->recvFrom(&source_, nullptr);
        if (!d) return;
        if (source_ == serverAddress_) {
          if (acceptor_) acceptor_->receivePacket(d->length, d->data);
        } else if (ipAcceptor_) {
          ipAcceptor_->receivePacket(d->length, d->data, source_);
        }
      } else {
        std::optional<rdr::Bytes> d = socket_->receive();
        if (!d) return;
        if (connection_ == kToServer) {
          if (acceptor_) acceptor_->receivePacket(d->length, d->data);
        } else if (ipAcceptor_) {
          ipAcceptor_->receivePacket(d->length, d->data, *socket_->peer());
        }
      }
      if (!scope.alive()) return;
    }
  } catch (plat::Exception& e) {
    muxLog().info("Read error from socket: %s", e.str());
    // The exception may come from an acceptor that has already destroyed the mux, not just from
    // the socket.
    if (!scope.alive()) return;
    if (ipAcceptor_)
      ipAcceptor_->receiveError(e);
    else if (acceptor_)
      acceptor_->receiveError(e);
  }
}

}  // namespace hosted
