// The TURN socket's split between the TURN server and everyone else, over
// real loopback sockets.
#include "libs/hosted/native/TurnMux.h"

#include <gtest/gtest.h>

#include "kqcore/base/plat/TypedParameters.h"
#include "libs/hosted/native/TurnTestUtil_test.h"

namespace hosted {
namespace {

using test::Collector;
using test::TestSocket;

class TurnMuxTest : public testing::Test {
 protected:
  TurnMuxTest()
      : loop(test::loop()),
        socket(new io::UdpDgram(io::IpInfo("127.0.0.1", 0))),
        mux(new TurnMux(socket, server.address())) {
    mux->setPacketAcceptor(&got);
    mux->setIpPacketAcceptor(&got);
  }

  io::FdSelectManager& loop;
  TestSocket server;
  plat::SharedPtr<io::UdpDgram> socket;
  plat::SharedPtr<TurnMux> mux;
  Collector got;
};

// Only the server's exact address and port count as the server: its port
// on another loopback address, and another port on its address, are peers.
TEST_F(TurnMuxTest, RoutesByExactServerAddressAndPort) {
  TestSocket otherPort;
  TestSocket otherAddress("127.0.0.2", server.address().port());
  server.sendTo(socket->localAddress(), "from server");
  otherPort.sendTo(socket->localAddress(), "from other port");
  otherAddress.sendTo(socket->localAddress(), "from other address");
  ASSERT_TRUE(test::runUntil([&] { return got.fromServer.size() + got.fromPeers.size() == 3; }));
  ASSERT_EQ(got.fromServer.size(), 1u);
  EXPECT_EQ(got.fromServer[0].data, "from server");
  ASSERT_EQ(got.fromPeers.size(), 2u);
  EXPECT_EQ(got.fromPeers[0].data, "from other port");
  EXPECT_EQ(got.fromPeers[0].source, otherPort.address().endpointText());
  EXPECT_EQ(got.fromPeers[1].source, otherAddress.address().endpointText());

  // Sent to the server from the mux's own socket.
  mux->sendToServer(5, reinterpret_cast<const uint8_t*>("hello"));
  test::Bytes b;
  io::IpInfo from;
  ASSERT_TRUE(server.receive(&b, &from));
  EXPECT_EQ(std::string(b.begin(), b.end()), "hello");
  EXPECT_TRUE(from == socket->localAddress());

  // A missing acceptor drops what it would get.
  mux->setIpPacketAcceptor(nullptr);
  otherPort.sendTo(socket->localAddress(), "dropped");
  server.sendTo(socket->localAddress(), "kept");
  ASSERT_TRUE(test::runUntil([&] { return got.fromServer.size() == 2; }));
  EXPECT_EQ(got.fromPeers.size(), 2u);
}

TEST_F(TurnMuxTest, ConnectsOnceToServerOrPeer) {
  mux->connectToTurnServer();
  EXPECT_EQ(mux->connection(), TurnMux::kToServer);
  EXPECT_TRUE(*socket->peer() == server.address());
  try {
    mux->connect(server.address(), nullptr);
    FAIL() << "connected twice";
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.str(), "connect(): Already connected");
  }
  try {
    mux->connectToTurnServer();
    FAIL() << "connected twice";
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.str(), "connectToTurnServer(): Already connected");
  }
  server.sendTo(socket->localAddress(), "via connected socket");
  ASSERT_TRUE(test::runUntil([&] { return got.fromServer.size() == 1; }));
  mux->sendToServer(2, reinterpret_cast<const uint8_t*>("ok"));
  test::Bytes b;
  ASSERT_TRUE(server.receive(&b));

  // Fixed on a peer: the peer's datagrams go to the peer acceptor with its
  // address, and the server can no longer be reached.
  TestSocket peer;
  plat::SharedPtr<io::UdpDgram> other(new io::UdpDgram(io::IpInfo("127.0.0.1", 0)));
  plat::SharedPtr<TurnMux> direct(new TurnMux(other, server.address()));
  Collector peerGot;
  direct->setIpPacketAcceptor(&peerGot);
  direct->connect(peer.address(), "the peer");
  EXPECT_EQ(direct->connection(), TurnMux::kToPeer);
  EXPECT_EQ(std::string(other->peerEndpoint()),
            "the peer::" + std::to_string(peer.address().port()));
  peer.sendTo(other->localAddress(), "direct");
  ASSERT_TRUE(test::runUntil([&] { return peerGot.fromPeers.size() == 1; }));
  EXPECT_EQ(peerGot.fromPeers[0].source, peer.address().endpointText());
  EXPECT_THROW(direct->sendToServer(1, reinterpret_cast<const uint8_t*>("x")), plat::Exception);
}

// With more datagrams queued than `DgramBatchSize`, a readiness report takes
// that many and leaves the rest.
TEST_F(TurnMuxTest, TakesOneBatchPerCall) {
  socket->setHandler(nullptr);  // the test calls the mux itself
  for (int i = 0; i < 25; i++) server.sendTo(socket->localAddress(), std::to_string(i));
  usleep(20000);
  mux->dgramReadable(socket.get());
  EXPECT_EQ(got.fromServer.size(), 20u);
  mux->dgramReadable(socket.get());
  EXPECT_EQ(got.fromServer.size(), 25u);
  EXPECT_EQ(got.fromServer[24].data, "24");
}

// An acceptor that drops the last reference to the mux ends the loop
// without touching it (the sanitizer build sees any access).
TEST_F(TurnMuxTest, AcceptorMayDestroyTheMux) {
  got.then = [&] { mux.reset(); };
  for (int i = 0; i < 3; i++) server.sendTo(socket->localAddress(), "x");
  usleep(20000);
  ASSERT_TRUE(test::runUntil([&] { return !mux; }));
  test::settle();
  EXPECT_EQ(got.fromServer.size(), 1u);
  // The socket lives on (the fixture holds it), unwatched.
  server.sendTo(socket->localAddress(), "after");
  test::settle();
  EXPECT_EQ(got.fromServer.size(), 1u);
}

// A receive failure goes to the peer acceptor when there is one, else to the
// server acceptor.
TEST_F(TurnMuxTest, ReceiveErrorsReachTheAcceptors) {
  io::IpInfo nobody;
  {
    TestSocket gone;
    nobody = gone.address();
  }
  // A server that is not there: the refusal comes back on the next read.
  plat::SharedPtr<io::UdpDgram> s(new io::UdpDgram(io::IpInfo("127.0.0.1", 0)));
  plat::SharedPtr<TurnMux> m(new TurnMux(s, nobody));
  Collector c;
  m->setPacketAcceptor(&c);
  m->connectToTurnServer();
  m->sendToServer(1, reinterpret_cast<const uint8_t*>("x"));
  ASSERT_TRUE(test::runUntil([&] { return !c.errors.empty(); }));
  EXPECT_NE(c.errors[0].find("recv"), std::string::npos) << c.errors[0];

  Collector peers;
  m->setIpPacketAcceptor(&peers);
  m->sendToServer(1, reinterpret_cast<const uint8_t*>("x"));
  ASSERT_TRUE(test::runUntil([&] { return !peers.errors.empty(); }));
  EXPECT_EQ(c.errors.size(), 1u);
}

}  // namespace
}  // namespace hosted
