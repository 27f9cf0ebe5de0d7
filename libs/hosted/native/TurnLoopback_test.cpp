// The STUN codec and the TURN transports against the fake cloud's STUN/TURN
// server (its own codec, in Python) on loopback: Binding both ways, then an
// allocation carrying bytes between a TurnDgram and UDP peers, its channels,
// its Refresh at half the granted lifetime (virtual clock) and its release.
#include <gtest/gtest.h>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/hosted/native/TurnDgram.h"
#include "libs/hosted/native/TurnMux.h"
#include "libs/hosted/native/TurnTestUtil_test.h"

namespace hosted {
namespace {

using test::Bytes;
using test::Collector;
using test::StunTurnFake;
using test::TestSocket;

// A Binding request as the STUN client writes it; the answer parsed with
// `password`.
StunMessage binding(TestSocket& s, const StunTurnFake& fake, const char* password, Bytes* keep) {
  StunMessage req;
  req.method = kStunBinding;
  req.clazz = StunMessage::Request;
  for (int i = 0; i < kStunTransactionIdSize; i++) req.transactionId[i] = uint8_t(i * 17 + 3);
  req.addBytes(kStunAttrUsername, 6, "viewer");
  req.addBytes(kStunAttrSoftware, 4, "test");
  req.addAttribute(kStunAttrMessageIntegrity);
  uint8_t buf[kStunMaxMessage];
  StunWriter w(buf, sizeof buf);
  w.writeMessage(req, test::bytesOf(password));
  s.sendTo(fake.address(), Bytes(buf, buf + w.length()));
  StunMessage resp;
  if (!s.receive(keep)) return resp;
  resp.parse(int(keep->size()), keep->data(), test::bytesOf(StunTurnFake::kPassword));
  return resp;
}

TEST(StunTurnFakeTest, BindingVerifiesBothWays) {
  test::loop();
  iotest::ScopedLog log("*:iotest:0");
  StunTurnFake fake;
  ASSERT_TRUE(fake.ok());
  TestSocket s;
  Bytes keep;
  StunMessage ok = binding(s, fake, StunTurnFake::kPassword, &keep);
  ASSERT_TRUE(ok.valid);
  EXPECT_EQ(ok.clazz, StunMessage::SuccessResponse);
  StunAttrSlot mapped{kStunAttrXorMappedAddress};
  StunAttrSlot mac{kStunAttrMessageIntegrity};
  ASSERT_TRUE(ok.matchAttributes({&mapped, &mac}));
  io::IpInfo addr;
  ipInfoFromStunAddress(addr, *mapped.attribute);
  EXPECT_TRUE(addr == s.address()) << addr.endpointText();
  EXPECT_EQ(fake.find({"\"Binding\"", "\"mac_ok\": true", "\"user\": \"viewer\""}).size(), 1u);

  // Signed with another password: the fake refuses it, unsigned.
  StunMessage refused = binding(s, fake, "wrong", &keep);
  ASSERT_TRUE(refused.valid);
  EXPECT_EQ(refused.clazz, StunMessage::ErrorResponse);
  static plat::LogSrc* src = new plat::LogSrc("FakeTest");
  EXPECT_TRUE(refused.checkErrorResponse(*src));
  EXPECT_EQ(fake.find({"\"mac_ok\": false", "error 401"}).size(), 1u);

  // A spoilt MAC on a success response is refused here.
  fake.setControl("Binding=badmac\n");
  StunMessage spoilt = binding(s, fake, StunTurnFake::kPassword, &keep);
  EXPECT_FALSE(spoilt.valid);
}

// Over IPv4 and over IPv6 loopback.
class TurnLoopbackTest : public testing::TestWithParam<const char*> {
 protected:
  TurnLoopbackTest()
      : loop(test::loop()),
        log("*:iotest:110"),
        host(GetParam()),
        fake({"--lifetime", "30"}, host),
        socket(new io::UdpDgram(io::IpInfo(host, 0))) {
    // Loopback peers are in the default skipped subnets.
    turnSkipSubnetsParam().setParam("", plat::kPriorityPreference);
  }
  ~TurnLoopbackTest() override {
    turn.reset();
    turnSkipSubnetsParam().unsetParam(plat::kPriorityPreference, true);
  }

  void SetUp() override {
    ASSERT_TRUE(fake.ok()) << "the fake STUN/TURN server did not start";
    allocation = test::allocate(*socket, fake.address());
    ASSERT_TRUE(allocation.ok) << testing::PrintToString(fake.requests());
    ASSERT_EQ(allocation.lifetime, 30u);
    EXPECT_TRUE(allocation.mapped == socket->localAddress());
    mux = plat::SharedPtr<TurnMux>(new TurnMux(socket, fake.address()));
    turn = std::make_unique<TurnDgram>(mux, StunTurnFake::token(), StunTurnFake::kUser,
                                       allocation.lifetime, StunTurnFake::macKey(),
                                       socket->localAddress(), allocation.relayed, nullptr, -1);
    turn->setIpPacketAcceptor(&got);
  }

  // Binds a channel and waits for the fake's answer to arrive here.
  void bind(const io::IpInfo& peer, const char* answer = "success") {
    std::string channel = "\"channel\": " + std::to_string(0x4000 + turn->channelSlots());
    int before = logged("Received STUN/TURN ChannelBind");
    turn->createChannel(peer);
    ASSERT_TRUE(fake.waitFor({"\"ChannelBind\"", channel, answer}));
    ASSERT_TRUE(test::runUntil([&] { return logged("Received STUN/TURN ChannelBind") > before; }));
  }
  bool receivedFrom(const TestSocket& peer, const std::string& data) {
    return test::runUntil([&] {
      for (const test::Received& r : got.fromPeers)
        if (r.data == data && r.source == peer.address().endpointText()) return true;
      return false;
    });
  }
  std::string receiveAt(TestSocket& peer, io::IpInfo* from) {
    Bytes b;
    if (!peer.receive(&b, from)) return "(nothing)";
    return std::string(b.begin(), b.end());
  }
  int logged(const char* needle) {
    return iotest::CaptureDest::instance().count("TurnDgram", needle);
  }

  io::FdSelectManager& loop;
  iotest::ScopedLog log;
  const char* host;
  StunTurnFake fake;
  plat::SharedPtr<io::UdpDgram> socket;
  test::Allocation allocation;
  plat::SharedPtr<TurnMux> mux;
  std::unique_ptr<TurnDgram> turn;
  Collector got;
};

TEST_P(TurnLoopbackTest, BytesBothWaysThroughTheRelay) {
  TestSocket peer(host), samePeerOtherPort(host);
  // No permission yet: the fake drops it.
  peer.sendTo(allocation.relayed, "too early");
  ASSERT_TRUE(fake.waitFor({"no permission"}));

  bind(peer.address());
  peer.sendTo(allocation.relayed, "hello");
  ASSERT_TRUE(receivedFrom(peer, "hello"));
  EXPECT_EQ(logged("Received STUN/TURN Data indication"), 0);

  // The same host from a port without a channel comes as a Data indication.
  samePeerOtherPort.sendTo(allocation.relayed, "indicated");
  ASSERT_TRUE(receivedFrom(samePeerOtherPort, "indicated"));
  EXPECT_EQ(logged("Received STUN/TURN Data indication"), 1);

  TurnDgram::Channel* channel = turn->findChannel(peer.address(), true, false);
  std::string answer = "answer";
  rdr::Bytes b = test::bytesOf(answer);
  turn->sendToChannel(channel, 1, &b);
  io::IpInfo from;
  EXPECT_EQ(receiveAt(peer, &from), "answer");
  EXPECT_TRUE(from == allocation.relayed);

  // Its own channel turns it into ChannelData.
  bind(samePeerOtherPort.address());
  samePeerOtherPort.sendTo(allocation.relayed, "channelled");
  ASSERT_TRUE(receivedFrom(samePeerOtherPort, "channelled"));
  EXPECT_EQ(logged("Received STUN/TURN Data indication"), 1);

  // Connected to one peer: the other's channel is gone, and the Dgram
  // carries the traffic.
  turn->connect(peer.address());
  EXPECT_EQ(turn->findChannel(samePeerOtherPort.address(), false, false), nullptr);
  std::string payload(1200, 'z');
  turn->sendBytes(payload.data(), int(payload.size()));
  EXPECT_EQ(receiveAt(peer, &from), payload);
  peer.sendTo(allocation.relayed, "back");
  ASSERT_TRUE(receivedFrom(peer, "back"));
}

// The fake grants 30 seconds: Refresh comes at 15, again 15 after the
// answer; the release carries LIFETIME 0 and ends the allocation there.
TEST_P(TurnLoopbackTest, RefreshAtHalfTheLifetimeAndRelease) {
  test::settle();
  test::advance(14999);
  test::settle();
  EXPECT_TRUE(fake.find({"\"Refresh\""}).empty());
  test::advance(1);
  ASSERT_TRUE(fake.waitFor({"\"Refresh\"", "\"lifetime\": null", "success"}));
  ASSERT_TRUE(test::runUntil([&] { return logged("Received STUN/TURN Refresh success") == 1; }));
  test::advance(14999);
  test::settle();
  EXPECT_EQ(fake.find({"\"Refresh\""}).size(), 1u);
  test::advance(1);
  ASSERT_TRUE(test::runUntil([&] { return fake.find({"\"Refresh\""}).size() == 2; }));
  EXPECT_TRUE(turn->alive());

  turn.reset();
  ASSERT_TRUE(fake.waitFor({"\"Refresh\"", "\"lifetime\": 0", "\"released\": true"}));
  // The fake holds no allocation for the socket any more.
  TestSocket peer(host);
  peer.sendTo(allocation.relayed, "anyone?");
  test::settle();
  EXPECT_TRUE(got.fromPeers.empty());
}

TEST_P(TurnLoopbackTest, ChannelNumbersAreNeverReused) {
  TestSocket a(host), b(host), c(host);
  bind(a.address());
  fake.setControl("ChannelBind=error:403\n");
  bind(b.address(), "error 403");
  ASSERT_TRUE(test::runUntil([&] { return !turn->findChannel(b.address(), false, false); }));
  fake.setControl("");
  bind(c.address());
  EXPECT_EQ(fake.find({"\"channel\": 16384", "success"}).size(), 1u);
  EXPECT_EQ(fake.find({"\"channel\": 16385", "error 403"}).size(), 1u);
  EXPECT_EQ(fake.find({"\"channel\": 16386", "success"}).size(), 1u);
  c.sendTo(allocation.relayed, "from c");
  ASSERT_TRUE(receivedFrom(c, "from c"));
}

// A spoilt MAC is not an answer (the request goes again); an error answer
// loses the allocation.
TEST_P(TurnLoopbackTest, RefreshAnswersThatDoNotCount) {
  fake.setControl("Refresh=badmac\n");
  test::advance(15000);
  ASSERT_TRUE(fake.waitFor({"\"Refresh\"", "bad MAC"}));
  fake.setControl("Refresh=error:500\n");
  test::advance(500);
  ASSERT_TRUE(fake.waitFor({"\"Refresh\"", "error 500"}));
  ASSERT_TRUE(test::runUntil([&] { return !turn->alive(); }));
  EXPECT_EQ(logged("Refresh errored or returned 0 lifetime, allocation lost"), 1);
}

INSTANTIATE_TEST_SUITE_P(Families, TurnLoopbackTest, testing::Values("127.0.0.1", "::1"));

}  // namespace
}  // namespace hosted
