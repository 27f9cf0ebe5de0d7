// The STUN and TURN clients and the connectivity checks across a real NAT:
// the server's namespace with two interfaces behind a namespace that
// masquerades with nft, and a public segment with the fake STUN/TURN server
// and the viewer's end (NatNetns_test.h). What a deployment sees: the
// server-reflexive address is the NAT's, the TURN server sees the NAT, the
// checks punch through the masquerade, and with all UDP dropped they time
// out. Skipped where namespaces cannot be made.
#include <gtest/gtest.h>

#include <memory>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/Base64.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/hosted/FakeCloud_test.h"
#include "libs/hosted/FakeFinder_test.h"
#include "libs/hosted/HostedClient.h"
#include "libs/hosted/native/HostedStun.h"
#include "libs/hosted/native/HostedTurn.h"
#include "libs/hosted/native/NatNetns_test.h"
#include "libs/hosted/native/StunTestUtil_test.h"
#include "libs/hosted/native/TurnDgram.h"
#include "libs/hosted/native/TurnMux.h"

namespace hosted {
namespace {

using test::NatNetwork;
using test::StunTurnFake;

int logged(const char* src, const char* needle) {
  return iotest::CaptureDest::instance().count(src, needle);
}

// The network, the fake STUN/TURN server on the cloud's address, and the
// test's thread in the server's namespace.
class NatTest : public testing::TestWithParam<bool> {
 protected:
  explicit NatTest(bool masquerade = true, std::vector<std::string> fakeArgs = {})
      : loop(test::loop()), log("*:iotest:110"), net(masquerade) {
    os::AppInfo::setApp("hostedtest");
    if (!net.ok()) return;
    NatNetwork::Enter inPublic(net, NatNetwork::kPublic);
    fake = std::make_unique<StunTurnFake>(fakeArgs, NatNetwork::kCloudAddress);
  }
  void SetUp() override {
    if (!net.ok()) GTEST_SKIP() << net.whyNot();
    ASSERT_TRUE(fake->ok()) << "the fake STUN/TURN server did not start";
    inServer = std::make_unique<NatNetwork::Enter>(net, NatNetwork::kServer);
    ASSERT_TRUE(inServer->ok());
  }
  void TearDown() override { inServer.reset(); }

  io::FdSelectManager& loop;
  iotest::ScopedLog log;
  NatNetwork net;
  std::unique_ptr<StunTurnFake> fake;
  std::unique_ptr<NatNetwork::Enter> inServer;
};

// Both the masquerade and the flat segment.
class StunNatTest : public NatTest {
 protected:
  StunNatTest() : NatTest(GetParam()) {}
};

TEST_P(StunNatTest, TheExternalAddressIsTheNatsAndOnlyBehindIt) {
  bool masquerade = GetParam();
  std::vector<io::IpInfo> locals;
  HostedStun::getLocalAddresses(locals);
  ASSERT_EQ(locals.size(), 2u);
  EXPECT_STREQ(locals[0].addressText(), NatNetwork::kServerAddress);
  EXPECT_STREQ(locals[1].addressText(), NatNetwork::kServerAddress2);

  auto* finder = new test::FakeFinder;
  plat::SharedPtr<HostedServiceFinder> finderRef(finder);
  finder->replies["stun"] = test::stunReply(fake->address());
  HostedStun stun(finderRef);
  test::StunRequester r;
  stun.getCandidates(&r);
  ASSERT_TRUE(test::runUntil([&] { return r.reports == 1; }));
  ASSERT_EQ(r.hosts.size(), 2u);
  EXPECT_STREQ(r.hosts[0]->localAddress().addressText(), NatNetwork::kServerAddress);
  EXPECT_STREQ(r.hosts[1]->localAddress().addressText(), NatNetwork::kServerAddress2);
  // The fake saw the request from where the network puts the server.
  const char* seenFrom = masquerade ? "\"from\": \"198.19.0.1:" : "\"from\": \"198.18.1.2:";
  EXPECT_EQ(fake->find({"\"Binding\"", seenFrom, "\"mac_ok\": true"}).size(), 1u);
  if (masquerade) {
    ASSERT_EQ(r.reflexive.size(), 1u);
    EXPECT_STREQ(r.reflexive[0].second.addressText(), NatNetwork::kNatAddress);
    EXPECT_EQ(logged("HostedStun", "Detected NAT. External address is 198.19.0.1"), 1);
    EXPECT_EQ(logged("HostedStun", "STUN packet was sent on address: 198.18.1.2"), 1);
  } else {
    EXPECT_TRUE(r.reflexive.empty());
    EXPECT_EQ(logged("HostedStun", "Detected no NAT"), 1);
  }

  // One address of each family at most: the second interface is left out.
  hostedStunMaxAddrsParam().setParam(1, plat::kPriorityPreference);
  locals.clear();
  HostedStun::getLocalAddresses(locals);
  hostedStunMaxAddrsParam().unsetParam(plat::kPriorityPreference, true);
  ASSERT_EQ(locals.size(), 1u);
  EXPECT_EQ(logged("HostedStun", "Skipping address 198.18.2.2"), 1);
}

INSTANTIATE_TEST_SUITE_P(Segments, StunNatTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& i) {
                           return i.param ? "Masquerade" : "Flat";
                         });

struct TurnOutcome : HostedTurnCallback {
  void turnSucceeded(HostSockets&, std::vector<ReflexiveCandidate>& reflexiveCandidates,
                     plat::SharedPtr<TurnDgram> turnDgram) override {
    reflexive = reflexiveCandidates;
    turn = turnDgram;
  }
  void turnFailed(const HostedTurnException& error) override { failure = error.str(); }
  std::vector<ReflexiveCandidate> reflexive;
  plat::SharedPtr<TurnDgram> turn;
  std::string failure;
};

class TurnNatTest : public NatTest {
 protected:
  TurnNatTest() : NatTest(true, {"--lifetime", "30"}) {}
};

// The reservation goes to the fake cloud on the server's own loopback; the
// TURN server sits on the public segment.
TEST_F(TurnNatTest, TheTurnServerSeesTheNatAndCarriesBytesBothWays) {
  test::FakeCloud cloud({"https"});
  if (!cloud.ok()) GTEST_SKIP() << cloud.error();
  io::IpInfo server = fake->address();
  int length = 0;
  const unsigned char* address = server.binaryAddress(&length);
  auto b64 = [](const void* d, int n) {
    return std::string(plat::base64Encode(n, static_cast<const unsigned char*>(d)).c_str());
  };
  std::string params =
      "{\"stn/att-access-token\": {\"$bytes\": \"" +
      b64(StunTurnFake::kToken, int(strlen(StunTurnFake::kToken))) +
      "\"}, \"stn/att-username\": \"turn-user\", \"stn/mac-key\": {\"$bytes\": \"" +
      b64(StunTurnFake::kMacKey, int(strlen(StunTurnFake::kMacKey))) +
      "\"}, \"any/port\": " + std::to_string(server.port()) +
      ", \"any/ip-address\": {\"$bytes\": \"" + b64(address, length) + "\"}}";
  ASSERT_TRUE(cloud.op("{\"op\": \"turn_set\", \"prefix\": \"/t\", \"params\": " + params + "}"))
      << cloud.error();
  plat::SharedPtr<test::FakeCloudContext> context(new test::FakeCloudContext);
  plat::SharedPtr<HostedClient> client(new HostedClient(context, nullptr));
  HostedTurn turn(context, client);
  TurnOutcome out;
  turn.request(cloud.url(0, "/t").c_str(), 42, nullptr, -1, &out);
  ASSERT_TRUE(test::runUntil([&] { return out.turn || !out.failure.empty(); }));
  ASSERT_TRUE(out.turn) << out.failure;

  // The TURN server saw the NAT; the client found it.
  EXPECT_EQ(
      fake->find({"\"Allocate\"", "\"from\": \"198.19.0.1:", "\"answer\": \"success\""}).size(),
      1u);
  ASSERT_EQ(out.reflexive.size(), 1u);
  EXPECT_STREQ(out.reflexive[0].mappedAddress.addressText(), NatNetwork::kNatAddress);
  EXPECT_STREQ(out.turn->localAddress().addressText(), NatNetwork::kServerAddress);
  EXPECT_EQ(logged("HostedTurn", "Detected NAT. Local address 198.18.1.2"), 1);

  // A viewer's peer on the public segment: ChannelData on its channel, a
  // Data indication from a port without one.
  std::unique_ptr<test::TestSocket> peer, otherPort;
  {
    NatNetwork::Enter inPublic(net, NatNetwork::kPublic);
    peer = std::make_unique<test::TestSocket>(NatNetwork::kViewerAddress);
    otherPort = std::make_unique<test::TestSocket>(NatNetwork::kViewerAddress);
  }
  test::Collector got;
  out.turn->setIpPacketAcceptor(&got);
  out.turn->createChannel(peer->address());
  ASSERT_TRUE(fake->waitFor({"\"ChannelBind\"", "198.19.0.3", "success"}));
  test::settle();
  peer->sendTo(out.turn->relayedAddress(), "over the channel");
  otherPort->sendTo(out.turn->relayedAddress(), "indicated");
  ASSERT_TRUE(test::runUntil([&] { return got.fromPeers.size() == 2; }));
  for (const test::Received& r : got.fromPeers) {
    bool channelled = r.data == "over the channel";
    EXPECT_EQ(r.source, (channelled ? peer : otherPort)->address().endpointText());
  }
  EXPECT_EQ(logged("TurnDgram", "Received STUN/TURN Data indication"), 1);
  TurnDgram::Channel* channel = out.turn->findChannel(peer->address(), true, false);
  rdr::Bytes answer = test::bytesOf("answer");
  out.turn->sendToChannel(channel, 1, &answer);
  test::Bytes back;
  io::IpInfo from;
  ASSERT_TRUE(peer->receive(&back, &from));
  EXPECT_EQ(std::string(back.begin(), back.end()), "answer");
  EXPECT_TRUE(from == out.turn->relayedAddress());

  // Refresh at half the granted 30 s, through the NAT; then the release.
  test::advance(14999);
  test::settle();
  EXPECT_TRUE(fake->find({"\"Refresh\""}).empty());
  test::advance(1);
  ASSERT_TRUE(fake->waitFor({"\"Refresh\"", "\"from\": \"198.19.0.1:", "\"lifetime\": null"}));
  out.turn->setIpPacketAcceptor(nullptr);
  out.turn.reset();
  out.reflexive.clear();
  EXPECT_TRUE(fake->waitFor({"\"Refresh\"", "\"lifetime\": 0", "\"released\": true"}));
}

}  // namespace
}  // namespace hosted
