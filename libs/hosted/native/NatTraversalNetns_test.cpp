// The STUN and TURN clients and the connectivity checks across a real NAT:
// the server's namespace with two interfaces behind a namespace that
// masquerades with nft, and a public segment with the fake STUN/TURN server
// and the viewer's end (NatNetns_test.h). What a deployment sees: the
// server-reflexive address is the NAT's, the TURN server sees the NAT, the
// checks punch through the masquerade, and with all UDP dropped they time
// out. Skipped where namespaces cannot be made.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>

#include "kqcore/base/crypto/RandomStream.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/PortDgramSwitch.h"
#include "kqcore/base/io/SctpAssocLink_test.h"
#include "kqcore/base/io/SctpConnector.h"
#include "kqcore/base/io/SctpListener.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/Base64.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/hosted/BootstrapTestUtil_test.h"
#include "libs/hosted/FakeCloud_test.h"
#include "libs/hosted/FakeFinder_test.h"
#include "libs/hosted/HostedClient.h"
#include "libs/hosted/HostedConnType.h"
#include "libs/hosted/HostedContext.h"
#include "libs/hosted/HostedIo.h"
#include "libs/hosted/IceDgram.h"
#include "libs/hosted/OfferAddress.h"
#include "libs/hosted/RfbOfferCallback.h"
#include "libs/hosted/RfbOfferTestUtil_test.h"
#include "libs/hosted/UdpIceSender.h"
#include "libs/hosted/native/HostedStun.h"
#include "libs/hosted/native/HostedTurn.h"
#include "libs/hosted/native/NatNetns_test.h"
#include "libs/hosted/native/NativeOfferManager.h"
#include "libs/hosted/native/StunTestUtil_test.h"
#include "libs/hosted/native/TurnDgram.h"
#include "libs/hosted/native/TurnMux.h"
#include "tools/refviewer/ViewerIce.h"

namespace hosted {
namespace {

using sctpassoc::Pump;
using test::NatNetwork;
using test::StunTurnFake;

int logged(const char* src, const char* needle) {
  return iotest::CaptureDest::instance().count(src, needle);
}

struct ViewerOutcome : refviewer::ViewerIce::Callback {
  void iceActive(refviewer::ViewerIce*) override {
    if (onActive) onActive();
  }
  void iceGaveUp(refviewer::ViewerIce*, const char*) override {}
  std::function<void()> onActive;
};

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

  // The viewer's end with one socket on the public segment.
  std::unique_ptr<refviewer::ViewerIce> publicViewer(ViewerOutcome& vo, io::IpInfo* address) {
    NatNetwork::Enter inPublic(net, NatNetwork::kPublic);
    auto viewer = std::make_unique<refviewer::ViewerIce>(&vo, refviewer::ViewerIce::Options{});
    *address = viewer->addLocal(io::IpInfo(NatNetwork::kViewerAddress, 0));
    return viewer;
  }

  // The server's candidates, from the fake STUN server that Discovery
  // names.
  bool gather(test::StunRequester& r) {
    auto* finder = new test::FakeFinder;
    finder->replies["stun"] = test::stunReply(fake->address());
    HostedStun stun{plat::SharedPtr<HostedServiceFinder>(finder)};
    stun.getCandidates(&r);
    return test::runUntil([&] { return r.reports == 1; });
  }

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

  test::StunRequester r;
  ASSERT_TRUE(gather(r));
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

// 30 IPv4 and 2 IPv6 addresses: each family is counted apart, 25 IPv4 ones
// are kept in interface order and every offer gets a socket on each kept one.
TEST_F(NatTest, EachFamilyKeepsItsOwnShareOfTheLocalAddresses) {
  for (int i = 10; i < 38; i++)
    ASSERT_TRUE(net.addAddress(NatNetwork::kServer, "198.18.1." + std::to_string(i) + "/24", "a0"));
  if (!net.addAddress(NatNetwork::kServer, "fd5e:1::2/64", "a0") ||
      !net.addAddress(NatNetwork::kServer, "fd5e:2::2/64", "c0"))
    GTEST_SKIP() << "IPv6 addresses cannot be added in the namespace";
  std::vector<io::IpInfo> locals;
  HostedStun::getLocalAddresses(locals);
  int v4 = 0, v6 = 0;
  for (const io::IpInfo& a : locals) (a.family() == AF_INET6 ? v6 : v4)++;
  EXPECT_EQ(v4, 25);
  EXPECT_EQ(v6, 2);
  EXPECT_EQ(logged("HostedStun", "Skipping address "), 5);
  // The second interface comes after the first one's 29.
  EXPECT_EQ(logged("HostedStun", "Skipping address 198.18.2.2"), 1);
  EXPECT_EQ(logged("HostedStun", "Skipping address fd5e"), 0);

  test::StunRequester r;
  ASSERT_TRUE(gather(r));
  ASSERT_EQ(r.hosts.size(), locals.size());
  for (size_t i = 0; i < locals.size(); i++)
    EXPECT_TRUE(r.hosts[i]->localAddress().sameAddress(locals[i])) << i;
  ASSERT_EQ(r.reflexive.size(), 1u);
  EXPECT_STREQ(r.reflexive[0].second.addressText(), NatNetwork::kNatAddress);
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

  // The reservation service of the cloud (cloudUp) at "/t" names the fake
  // TURN server; `extra` adds fields to the fake's "turn_set" operation.
  bool reserve(const std::string& extra = "") {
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
    return cloud->op("{\"op\": \"turn_set\", \"prefix\": \"/t\", \"params\": " + params + extra +
                     "}");
  }

  // The fake cloud on the server's loopback and a cloud client for it;
  // false when the fake cannot start.
  bool cloudUp() {
    cloud = std::make_unique<test::FakeCloud>(std::vector<std::string>{"https"});
    context = plat::SharedPtr<test::FakeCloudContext>(new test::FakeCloudContext);
    client = plat::SharedPtr<HostedClient>(new HostedClient(context, nullptr));
    return cloud->ok();
  }

  std::unique_ptr<test::FakeCloud> cloud;
  plat::SharedPtr<test::FakeCloudContext> context;
  plat::SharedPtr<HostedClient> client;
};

// The reservation goes to the fake cloud on the server's own loopback; the
// TURN server sits on the public segment.
TEST_F(TurnNatTest, TheTurnServerSeesTheNatAndCarriesBytesBothWays) {
  if (!cloudUp()) GTEST_SKIP() << cloud->error();
  ASSERT_TRUE(reserve()) << cloud->error();
  HostedTurn turn(context, client);
  TurnOutcome out;
  turn.request(cloud->url(0, "/t").c_str(), 42, nullptr, -1, &out);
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

struct IceOutcome : IceHandler {
  void iceSucceeded() override {
    succeeded = true;
    if (onSuccess) onSuccess();
  }
  void iceFailed(const plat::Exception& e) override {
    failure = e.str();
    failedAt = test::fakeNow();
  }
  bool succeeded = false;
  std::string failure;
  plat::Time failedAt = 0;
  std::function<void()> onSuccess;
};

// Each side's secret of the checks, and its bytes.
struct Secret {
  Secret() : key(16, true) { crypto::RandomStream().readBytes(key.data(), key.length()); }
  rdr::Bytes bytes() const { return rdr::Bytes{key.length(), key.data()}; }
  plat::MBuf<unsigned char> key;
};
plat::SharedPtr<IceSender> senderOn(const plat::SharedPtr<io::UdpDgram>& socket) {
  return plat::SharedPtr<IceSender>(new UdpIceSender(socket));
}
plat::SharedPtr<IceRemote> remoteAt(const io::IpInfo& a) {
  return plat::SharedPtr<IceRemote>(new IpIceRemote(a));
}

// Moves the test clock on 1 ms at a time, with real passes between, until
// `done` or `ms` have gone.
bool runOnTestClock(int ms, const std::function<bool()>& done) {
  for (int i = 0; i < ms && !done(); i++) {
    test::advance(1);
    test::loop().processEvents(0);
  }
  return done();
}

using sctpassoc::PumpAccept;
using sctpassoc::PumpConnected;

// The server's candidates from STUN (both interfaces and the reflexive
// socket) against the viewer's end on the public segment: the server's
// checks open the masquerade, the viewer learns the NAT's mappings, and the
// pair it activates carries an SCTP association.
TEST_F(NatTest, TheChecksPunchThroughTheMasqueradeAndCarrySctp) {
  test::StunRequester candidates;
  ASSERT_TRUE(gather(candidates));
  ASSERT_EQ(candidates.reflexive.size(), 1u);
  ASSERT_EQ(candidates.hosts.size(), 2u);

  ViewerOutcome vo;
  io::IpInfo viewerAddress;
  std::unique_ptr<refviewer::ViewerIce> viewer = publicViewer(vo, &viewerAddress);
  IceOutcome outcome;
  plat::SharedPtr<IceDgram> ice(new IceDgram("server", false, &outcome));
  Secret serverSecret, viewerSecret;
  ice->start({senderOn(candidates.hosts[0]), senderOn(candidates.hosts[1]),
              senderOn(candidates.reflexive[0].first)},
             {remoteAt(viewerAddress)}, serverSecret.bytes(), viewerSecret.bytes());
  // The viewer knows only the offer's reflexive address.
  viewer->start({candidates.reflexive[0].second}, viewerSecret.key, serverSecret.key);
  ASSERT_TRUE(runOnTestClock(5000, [&] { return outcome.succeeded || !outcome.failure.empty(); }));
  ASSERT_TRUE(outcome.succeeded) << outcome.failure;
  ASSERT_TRUE(runOnTestClock(1000, [&] { return viewer->isActive(); }));
  // Every server address the viewer knows is the NAT's.
  std::vector<io::IpInfo> known = viewer->serverAddresses();
  EXPECT_GE(known.size(), 2u);
  for (const io::IpInfo& a : known) EXPECT_STREQ(a.addressText(), NatNetwork::kNatAddress);
  EXPECT_STREQ(viewer->activeServer().addressText(), NatNetwork::kNatAddress);

  // 10 MB each way over SCTP on the active pair, on the real clock.
  test::loop().timerManager().setClock(&plat::getMonoTime);
  constexpr uint64_t kBytes = 10 << 20;
  Pump serverEnd(kBytes, 1, 2), viewerEnd(kBytes, 2, 1);
  plat::SharedPtr<io::PortDgramSwitch> viewerSwitch(
      new io::PortDgramSwitch(viewer->path(), nullptr));
  PumpAccept accept;
  accept.pump = &viewerEnd;
  io::SctpListener listener(plat::SharedPtr<io::DgramSwitch>(viewerSwitch),
                            io::SctpListener::kDefaultPort, &accept);
  PumpConnected conn;
  conn.pump = &serverEnd;
  io::SctpConnector connector(plat::SharedPtr<io::DgramSwitch>(ice), 9899, 9899);
  connector.start(&conn);
  bool moved = iotest::runUntil(
      test::loop(),
      [&] {
        return !conn.error.empty() ||
               (serverEnd.received == kBytes && viewerEnd.received == kBytes);
      },
      60000, 5);
  EXPECT_TRUE(moved);
  EXPECT_EQ("", conn.error);
  EXPECT_EQ(kBytes, serverEnd.received);
  EXPECT_EQ(kBytes, viewerEnd.received);
  EXPECT_EQ(0u, serverEnd.corrupt);
  EXPECT_EQ(0u, viewerEnd.corrupt);
  if (serverEnd.io) serverEnd.io->shutdown(true, true);
  iotest::runUntil(
      test::loop(), [&] { return viewerEnd.ended; }, 20000, 5);
  if (viewerEnd.io) viewerEnd.io->shutdown(false, true);
  iotest::runUntil(
      test::loop(), [&] { return !viewerEnd.io && !serverEnd.io; }, 5000, 5);
  test::loop().timerManager().setClock(&test::readFakeNow);
}

// The checks of two senders towards one remote that never answers end when
// the schedule does; across the NAT with all UDP dropped they end at that
// same moment, and the viewer never hears a thing.
TEST_F(NatTest, WithAllUdpDroppedTheChecksTimeOutOnSchedule) {
  Secret serverSecret, viewerSecret;
  auto timeOut = [&](const std::vector<plat::SharedPtr<IceSender>>& senders,
                     const io::IpInfo& remote) {
    IceOutcome outcome;
    plat::SharedPtr<IceDgram> ice(new IceDgram("server", false, &outcome));
    plat::Time start = test::fakeNow();
    ice->start(senders, {remoteAt(remote)}, serverSecret.bytes(), viewerSecret.bytes());
    runOnTestClock(30000, [&] { return outcome.succeeded || !outcome.failure.empty(); });
    EXPECT_EQ(outcome.failure, "ICE timed out");
    return (outcome.failedAt - start) / plat::kTimeUnitsPerMs;
  };
  // The same schedule on the server's loopback, nobody answering.
  auto quiet = [](const char* address) {
    return plat::SharedPtr<io::UdpDgram>(new io::UdpDgram(io::IpInfo(address, 0)));
  };
  plat::SharedPtr<io::UdpDgram> deaf = quiet("127.0.0.1");
  int64_t reference =
      timeOut({senderOn(quiet("127.0.0.1")), senderOn(quiet("127.0.0.1"))}, deaf->localAddress());

  ASSERT_TRUE(net.dropUdp());
  ViewerOutcome vo;
  io::IpInfo viewerAddress;
  std::unique_ptr<refviewer::ViewerIce> viewer = publicViewer(vo, &viewerAddress);
  plat::SharedPtr<io::UdpDgram> one = quiet(NatNetwork::kServerAddress);
  plat::SharedPtr<io::UdpDgram> two = quiet(NatNetwork::kServerAddress2);
  viewer->start({io::IpInfo(NatNetwork::kNatAddress, one->localAddress().port())}, viewerSecret.key,
                serverSecret.key);
  EXPECT_EQ(timeOut({senderOn(one), senderOn(two)}, viewerAddress), reference);
  EXPECT_GT(reference, 0);
  EXPECT_EQ(viewer->answered(), 0);
  EXPECT_FALSE(viewer->isActive());
}

// Every report of a native offer.
struct OfferReports {
  NativeOfferManager::NativeOffer::Report fn() {
    return [this](const std::vector<PeerAddress>& r) { lists.push_back(r); };
  }
  std::vector<std::string> endpoints(size_t i = 0) const {
    std::vector<std::string> out;
    for (const PeerAddress& p : lists.at(i))
      out.push_back(p.transport.address.endpointText().c_str());
    return out;
  }
  std::vector<std::vector<PeerAddress>> lists;
};

// A peer-to-peer offer behind the masquerade: both host records and the
// NAT's reflexive one. Of the viewer's records, one with 5 address bytes
// and one given by host name only are skipped; the offer's senders against
// the one left punch through the NAT.
TEST_F(NatTest, NativeOfferHoldsHostAndReflexiveRecordsAndItsSendersConnect) {
  auto* finder = new test::FakeFinder;
  finder->replies["stun"] = test::stunReply(fake->address());
  plat::SharedPtr<HostedStun> stun(new HostedStun(plat::SharedPtr<HostedServiceFinder>(finder)));
  OfferReports reports;
  NativeOfferManager::NativeOffer offer(reports.fn(), kConnPeerToPeer, stun);
  ASSERT_TRUE(test::runUntil([&] { return !reports.lists.empty(); }));
  std::vector<std::string> got = reports.endpoints();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].rfind(std::string(NatNetwork::kServerAddress) + ":", 0), 0u) << got[0];
  EXPECT_EQ(got[1].rfind(std::string(NatNetwork::kServerAddress2) + ":", 0), 0u) << got[1];
  EXPECT_EQ(got[2].rfind(std::string(NatNetwork::kNatAddress) + ":", 0), 0u) << got[2];
  for (const PeerAddress& p : reports.lists[0]) {
    EXPECT_STREQ(p.transport.transport.c_str(), "TRTC2-UDP");
    EXPECT_EQ(p.kind(), PeerAddress::kDirect);
  }

  ViewerOutcome vo;
  io::IpInfo viewerAddress;
  std::unique_ptr<refviewer::ViewerIce> viewer = publicViewer(vo, &viewerAddress);
  int length = 0;
  const unsigned char* bytes = viewerAddress.binaryAddress(&length);
  plat::MBuf<unsigned char> five(5);
  memcpy(five.data(), bytes, 4);
  std::vector<PeerAddress> answer = {
      PeerAddress(OfferTransport(five, viewerAddress.port(), "TRTC2-UDP"), RelayedPath()),
      PeerAddress(OfferTransport("viewer.example", viewerAddress.port(), "TRTC2-UDP"),
                  RelayedPath()),
      PeerAddress(OfferTransport(plat::MBuf<unsigned char>(bytes, length), viewerAddress.port(),
                                 "TRTC2-UDP"),
                  RelayedPath()),
  };
  std::vector<plat::SharedPtr<IceSender>> senders;
  std::vector<plat::SharedPtr<IceRemote>> remotes;
  offer.connectTo(answer, senders, remotes);
  ASSERT_EQ(remotes.size(), 1u);
  EXPECT_STREQ(remotes[0]->name(), viewerAddress.endpointText());
  EXPECT_EQ(senders.size(), 3u);

  IceOutcome outcome;
  plat::SharedPtr<IceDgram> ice(new IceDgram("server", false, &outcome));
  Secret serverSecret, viewerSecret;
  ice->start(senders, remotes, serverSecret.bytes(), viewerSecret.bytes());
  const PeerAddress& reflexive = reports.lists[0][2];
  viewer->start(
      {io::IpInfo(reflexive.transport.address.ipAddress, reflexive.transport.address.port)},
      viewerSecret.key, serverSecret.key);
  ASSERT_TRUE(runOnTestClock(5000, [&] { return outcome.succeeded || !outcome.failure.empty(); }));
  EXPECT_TRUE(outcome.succeeded) << outcome.failure;
}

// TURN offers behind the masquerade: with the offer set 2 only the relayed
// record (on the TURN server's side, reaching the server's own address);
// with 3 the host and reflexive records come first.
TEST_F(TurnNatTest, NativeTurnOfferHoldsTheRelayedRecord) {
  if (!cloudUp()) GTEST_SKIP() << cloud->error();
  ASSERT_TRUE(reserve(", \"bandwidth\": 250000")) << cloud->error();
  plat::SharedPtr<HostedTurn> turn(new HostedTurn(context, client));
  plat::SharedPtr<HostedStun> stun(
      new HostedStun(plat::SharedPtr<HostedServiceFinder>(new test::FakeFinder)));
  std::string turnUri = cloud->url(0, "/t");
  for (uint32_t offerTypes : {2u, 3u}) {
    SCOPED_TRACE(offerTypes);
    OfferReports reports;
    OfferManager::TurnOfferRequest request;
    request.offerTypes = offerTypes;
    request.acceptTypes = 3;
    request.turnUri = turnUri.c_str();
    request.correlationId = 42;
    request.bandwidth = 500000;
    NativeOfferManager::NativeOffer offer(reports.fn(), request, stun, turn);
    ASSERT_TRUE(test::runUntil([&] { return !reports.lists.empty(); }));
    const std::vector<PeerAddress>& r = reports.lists[0];
    ASSERT_EQ(r.size(), offerTypes == 2 ? 1u : 4u);
    const PeerAddress& relayed = r.back();
    EXPECT_EQ(relayed.kind(), PeerAddress::kRelayed);
    EXPECT_STREQ(relayed.transport.transport.c_str(), "TRTC2-UDP");
    EXPECT_EQ(std::string(relayed.transport.address.endpointText().c_str())
                  .rfind(std::string(NatNetwork::kCloudAddress) + ":", 0),
              0u);
    EXPECT_EQ(std::string(relayed.relayed.to.endpointText().c_str())
                  .rfind(std::string(NatNetwork::kServerAddress) + ":", 0),
              0u);
    EXPECT_STREQ(relayed.relayed.via.endpointText().c_str(), fake->address().endpointText());
    EXPECT_STREQ(relayed.relayed.transport.c_str(), "TURN/UDP");
    EXPECT_EQ(relayed.relayed.transferBandwidth, 250000);
    if (offerTypes == 3) {
      std::vector<std::string> got = reports.endpoints();
      EXPECT_EQ(got[0].rfind(std::string(NatNetwork::kServerAddress) + ":", 0), 0u) << got[0];
      EXPECT_EQ(got[1].rfind(std::string(NatNetwork::kServerAddress2) + ":", 0), 0u) << got[1];
      EXPECT_EQ(got[2].rfind(std::string(NatNetwork::kNatAddress) + ":", 0), 0u) << got[2];
    }
    EXPECT_EQ(offer.senders().size(), offerTypes == 2 ? 1u : 4u);
  }
}

// A TURN failure gathers through STUN instead, except for
// "TRNNoCompletionTask" (the service knows no such completion), which ends
// the offer without records.
TEST_F(TurnNatTest, NativeTurnOfferFailureFallsBackToStun) {
  if (!cloudUp()) GTEST_SKIP() << cloud->error();
  auto* finder = new test::FakeFinder;
  finder->replies["stun"] = test::stunReply(fake->address());
  plat::SharedPtr<HostedStun> stun(new HostedStun(plat::SharedPtr<HostedServiceFinder>(finder)));
  std::string turnUri = cloud->url(0, "/t");
  struct Case {
    const char* name;
    const char* extra;
    size_t records;
  } cases[] = {
      {"service error", ", \"status\": 500", 3},
      {"no completion task", ", \"correlation_ids\": [7]", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(reserve(c.extra)) << cloud->error();
    // A fresh client each time: a failure leaves the service alone.
    plat::SharedPtr<HostedTurn> turn(new HostedTurn(context, client));
    OfferReports reports;
    OfferManager::TurnOfferRequest request;
    request.offerTypes = 3;
    request.acceptTypes = 3;
    request.turnUri = turnUri.c_str();
    request.correlationId = 42;
    NativeOfferManager::NativeOffer offer(reports.fn(), request, stun, turn);
    ASSERT_TRUE(test::runUntil([&] { return !reports.lists.empty(); }));
    ASSERT_EQ(reports.lists[0].size(), c.records);
    if (c.records) {
      std::vector<std::string> got = reports.endpoints();
      EXPECT_EQ(got[2].rfind(std::string(NatNetwork::kNatAddress) + ":", 0), 0u) << got[2];
      for (const PeerAddress& p : reports.lists[0]) EXPECT_EQ(p.kind(), PeerAddress::kDirect);
    }
    EXPECT_EQ(fake->find({"\"Allocate\""}).size(), 0u);
  }
}

// The relayed offer's sender carries the checks: the viewer on the public
// segment knows only the relayed address, the server's sender binds it a
// channel through the masquerade and the pair through the TURN server wins.
TEST_F(TurnNatTest, TheRelayedOffersSenderCarriesTheChecks) {
  if (!cloudUp()) GTEST_SKIP() << cloud->error();
  ASSERT_TRUE(reserve()) << cloud->error();
  plat::SharedPtr<HostedTurn> turn(new HostedTurn(context, client));
  plat::SharedPtr<HostedStun> stun(
      new HostedStun(plat::SharedPtr<HostedServiceFinder>(new test::FakeFinder)));
  std::string turnUri = cloud->url(0, "/t");
  OfferReports reports;
  OfferManager::TurnOfferRequest request;
  request.offerTypes = kConnUdpRelay;
  request.acceptTypes = kConnPeerToPeer | kConnUdpRelay;
  request.turnUri = turnUri.c_str();
  request.correlationId = 42;
  NativeOfferManager::NativeOffer offer(reports.fn(), request, stun, turn);
  ASSERT_TRUE(test::runUntil([&] { return !reports.lists.empty(); }));
  ASSERT_EQ(reports.lists[0].size(), 1u);
  const OfferAddress& relayed = reports.lists[0][0].transport.address;

  ViewerOutcome vo;
  io::IpInfo viewerAddress;
  std::unique_ptr<refviewer::ViewerIce> viewer = publicViewer(vo, &viewerAddress);
  int length = 0;
  const unsigned char* bytes = viewerAddress.binaryAddress(&length);
  std::vector<plat::SharedPtr<IceSender>> senders;
  std::vector<plat::SharedPtr<IceRemote>> remotes;
  offer.connectTo({PeerAddress(OfferTransport(plat::MBuf<unsigned char>(bytes, length),
                                              viewerAddress.port(), "TRTC2-UDP"),
                               RelayedPath())},
                  senders, remotes);
  ASSERT_EQ(senders.size(), 1u);
  ASSERT_EQ(remotes.size(), 1u);
  EXPECT_STREQ(senders[0]->relayedAddress(),
               io::IpInfo(relayed.ipAddress, relayed.port).endpointText());

  IceOutcome outcome;
  plat::SharedPtr<IceDgram> ice(new IceDgram("server", false, &outcome));
  Secret serverSecret, viewerSecret;
  ice->start(senders, remotes, serverSecret.bytes(), viewerSecret.bytes());
  viewer->start({io::IpInfo(relayed.ipAddress, relayed.port)}, viewerSecret.key, serverSecret.key);
  ASSERT_TRUE(runOnTestClock(5000, [&] { return outcome.succeeded || !outcome.failure.empty(); }));
  EXPECT_TRUE(outcome.succeeded) << outcome.failure;
  EXPECT_FALSE(fake->find({"\"ChannelBind\"", "198.19.0.3", "success"}).empty());
}

// What a brokered connection tells its owner.
struct ConnOwner : HostedIoCallback {
  void offerReady(HostedIo*, bool isOk, int addressCount) override {
    ready = true;
    ok = isOk;
    count = addressCount;
  }
  void appDataReply(HostedIo*, rdr::Bytes reply) override {
    appData.assign(reply.data, reply.data + reply.length);
  }
  void requestRelay(HostedIo*) override {}
  void connectionFailed(HostedIo*, const HostedException& e) override { failure = e.str(); }
  void connectionReady(HostedIo*) override {}
  bool ready = false, ok = false;
  int count = 0;
  test::Bytes appData;
  std::string failure;
};

// The manager's offer reports to its brokered connection, which offers the
// host and reflexive records and the RFB block; the log at its most
// verbose holds no pre-shared key.
TEST_F(NatTest, AManagersOfferAndTheRfbBlockReachTheConnection) {
  if (!test::Pki::instance().ok()) GTEST_SKIP() << "the openssl command could not make the PKI";
  plat::SharedPtr<HostedContext> context(new HostedContext(
      "server@x", test::packageOf(test::vendorSections()), nullptr, nullptr, nullptr, nullptr));
  auto* finder = new test::FakeFinder;
  finder->replies["stun"] = test::stunReply(fake->address());
  plat::SharedPtr<HostedServiceFinder> discovery(finder);
  plat::SharedPtr<HostedClient> client(new HostedClient(context, nullptr));
  plat::SharedPtr<OfferManager> manager = NativeOfferManager::create(context, client, discovery);
  test::KeyGetter keys;
  RfbOfferCallback offers(&keys);
  ConnOwner owner;
  auto* conn = new HostedIo(context, &owner, &offers, client, discovery, manager, "server@x",
                            "op-1", kConnPeerToPeer, kConnPeerToPeer);
  offers.prepareOffer(conn->appDataCallback());
  conn->startDirect();
  ASSERT_TRUE(test::runUntil([&] { return owner.ready && !owner.appData.empty(); }))
      << owner.failure;
  EXPECT_TRUE(owner.ok);
  EXPECT_EQ(owner.count, 3);
  ASSERT_TRUE(conn->localAddresses());
  EXPECT_EQ(conn->localAddresses()->value.size(), 3u);
  std::map<std::string, test::Bytes> block = test::viewerDecode(owner.appData);
  ASSERT_EQ(block["any/rfb-psk"].size(), 16u);
  std::string psk = plat::binToHex(16, block["any/rfb-psk"].data()).c_str();
  for (const iotest::LogLine& line : iotest::CaptureDest::instance().lines())
    EXPECT_EQ(line.text.find(psk), std::string::npos) << line.src << ": " << line.text;
  conn->shutdown(false, false);
  test::settle();
  EXPECT_EQ(offers.connectionCount(), 0);
}

}  // namespace
}  // namespace hosted
