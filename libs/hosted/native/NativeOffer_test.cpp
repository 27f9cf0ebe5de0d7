// The native offer's records and the viewer records it accepts, the ICE
// senders over a TURN allocation and its socket against the fake STUN/TURN
// server on loopback, and the manager's error texts and relay connector.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/http/HttpTestServer_test.h"
#include "kqcore/base/io/IoConnector.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/TcpIo.h"
#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/hosted/FakeCloud_test.h"
#include "libs/hosted/FakeFinder_test.h"
#include "libs/hosted/HostedClient.h"
#include "libs/hosted/OfferAddress.h"
#include "libs/hosted/UdpIceSender.h"
#include "libs/hosted/native/NativeOfferManager.h"
#include "libs/hosted/native/TurnDgram.h"
#include "libs/hosted/native/TurnIceSender.h"
#include "libs/hosted/native/TurnMux.h"
#include "libs/hosted/native/TurnMuxIceSender.h"
#include "libs/hosted/native/TurnTestUtil_test.h"

namespace hosted {
namespace {

using test::StunTurnFake;
using test::TestSocket;
using Offer = NativeOfferManager::NativeOffer;

plat::MBuf<unsigned char> bytes(std::initializer_list<unsigned char> b) {
  return plat::MBuf<unsigned char>(b.begin(), int(b.size()));
}
// Takes a byte list of any length, so a test can also build an address that is neither IPv4 nor
// IPv6.
OfferAddress at(std::initializer_list<unsigned char> b, int port) {
  return OfferAddress(bytes(b), port);
}

// Every report an offer gives.
struct Reports {
  // The callback captures `this`, so the Reports object must stay in place while an offer holds
  // it. In the fixture it is a member and the offers are locals of the test bodies, which end
  // first.
  Offer::Report fn() {
    return [this](const std::vector<PeerAddress>& r) { lists.push_back(r); };
  }
  std::vector<std::vector<PeerAddress>> lists;
};

// The endpoint text of an address and port ("198.19.0.1::40000").
std::string ep(const char* address, int port) {
  // Uses the same formatter as the code under test, so expectations do not depend on how the text
  // is spelled.
  return io::IpInfo(address, port).endpointText();
}

std::string endpoint(const OfferAddress& a) {
  // The text may be null, and building a std::string from null is undefined.
  plat::String t = a.endpointText();
  return t.c_str() ? t.c_str() : "(none)";
}

// An offer whose STUN look-up never comes: the test gives the reports.
class OfferTest : public ::testing::Test {
 protected:
  OfferTest() : loop(test::loop()) {
    os::AppInfo::setApp("hostedtest");
    finder = new test::FakeFinder;
    // The look-up stays open until a test sets this to true, so no STUN report arrives unasked.
    finder->answer = false;
    // The shared pointer takes ownership of the finder here; the raw member remains only so that
    // tests can switch its answer.
    stun =
        plat::SharedPtr<HostedStun>(new HostedStun(plat::SharedPtr<HostedServiceFinder>(finder)));
    plat::SharedPtr<HostedRequestContext> context(new test::FakeCloudContext);
    turnClient = plat::SharedPtr<HostedTurn>(
        new HostedTurn(context, plat::SharedPtr<HostedClient>(new HostedClient(context, nullptr))));
  }
  // A TURN offer whose reservation never comes: the test gives the reports.
  std::unique_ptr<Offer> turnOffer(uint32_t offerTypes) {
    OfferManager::TurnOfferRequest request;
    request.offerTypes = offerTypes;
    // Both kinds of viewer record are accepted; the tests vary only what is offered.
    request.acceptTypes = 3;
    request.turnUri = "https://127.0.0.1:9/none";
    auto offer = std::make_unique<Offer>(reports.fn(), request, stun, turnClient);
    // Withdraws the reservation that the constructor has just started. The offer is not told, so
    // it stays pending and the test can call turnSucceeded or turnFailed by hand.
    turnClient->cancel(offer.get());
    return offer;
  }
  std::unique_ptr<Offer> directOffer(uint32_t acceptTypes) {
    auto offer = std::make_unique<Offer>(reports.fn(), acceptTypes, stun);
    // As in turnOffer, the offer remains pending after this and waits for the test's own
    // stunComplete.
    stun->cancel(offer.get());
    return offer;
  }
  plat::SharedPtr<io::UdpDgram> socket() {
    // Port 0 lets the system choose a free port, so each socket gets its own address.
    return plat::SharedPtr<io::UdpDgram>(new io::UdpDgram(io::IpInfo("127.0.0.1", 0)));
  }

  io::FdSelectManager& loop;
  test::FakeFinder* finder;
  plat::SharedPtr<HostedStun> stun;
  plat::SharedPtr<HostedTurn> turnClient;
  Reports reports;
};

TEST_F(OfferTest, StunReportGivesHostAndReflexiveRecordsSharingSockets) {
  auto offer = directOffer(1);
  HostSockets hosts = {socket(), socket()};
  // Reuses hosts[1] on purpose: two host records and one reflexive record make three, but only two
  // sockets need senders.
  ReflexiveSockets reflexive = {{hosts[1], io::IpInfo("198.19.0.1", 40000)}};
  offer->stunComplete(hosts, reflexive);
  ASSERT_EQ(reports.lists.size(), 1u);
  const std::vector<PeerAddress>& r = reports.lists[0];
  ASSERT_EQ(r.size(), 3u);
  // Host records come first, in socket order, and the reflexive one follows.
  EXPECT_EQ(endpoint(r[0].transport.address), hosts[0]->localAddress().endpointText());
  EXPECT_EQ(endpoint(r[1].transport.address), hosts[1]->localAddress().endpointText());
  EXPECT_EQ(endpoint(r[2].transport.address), ep("198.19.0.1", 40000));
  for (const PeerAddress& p : r) {
    EXPECT_STREQ(p.transport.transport.c_str(), "TRTC2-UDP");
    EXPECT_EQ(p.kind(), PeerAddress::kDirect);
  }
  // The reflexive socket is a host socket: one sender each.
  EXPECT_EQ(offer->senders().size(), 2u);
  EXPECT_FALSE(offer->pending());
}

TEST_F(OfferTest, TurnReportGivesWhatTheOfferSetAsks) {
  turnSkipSubnetsParam().setParam("", plat::kPriorityPreference);
  plat::SharedPtr<io::UdpDgram> allocationSocket = socket();
  plat::SharedPtr<TurnMux> mux(new TurnMux(allocationSocket, io::IpInfo("127.0.0.1", 9)));
  plat::SharedPtr<TurnDgram> turn(new TurnDgram(
      mux, test::bytesOf("token"), "user", 600, test::bytesOf("mac"),
      allocationSocket->localAddress(), io::IpInfo("198.19.0.2", 50000), "turn.example", 125000));
  // offerTypes is a bit mask, 1 for peer-to-peer and 2 for relayed. "(host)" marks an address
  // known only once the socket is bound. With 3, the host socket, the mux and the allocation each
  // give a record and a sender, three of both.
  struct Case {
    const char* name;
    uint32_t offerTypes;
    std::vector<std::string> endpoints;
    size_t senders;
  } cases[] = {
      {"relayed only", 2, {ep("198.19.0.2", 50000)}, 1},
      {"peer to peer only", 1, {"(host)", ep("198.19.0.1", 40000)}, 2},
      {"both", 3, {"(host)", ep("198.19.0.1", 40000), ep("198.19.0.2", 50000)}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reports member is shared by the cases, so it is emptied for the count of one to hold
    // each time.
    reports.lists.clear();
    std::unique_ptr<Offer> offer = turnOffer(c.offerTypes);
    // A socket apart from the allocation's.
    HostSockets hosts = {socket()};
    std::vector<ReflexiveCandidate> reflexive = {{mux, io::IpInfo("198.19.0.1", 40000)}};
    offer->turnSucceeded(hosts, reflexive, turn);
    ASSERT_EQ(reports.lists.size(), 1u);
    const std::vector<PeerAddress>& r = reports.lists[0];
    ASSERT_EQ(r.size(), c.endpoints.size());
    for (size_t i = 0; i < r.size(); i++) {
      std::string want =
          c.endpoints[i] == "(host)" ? hosts[0]->localAddress().endpointText() : c.endpoints[i];
      EXPECT_EQ(endpoint(r[i].transport.address), want) << i;
    }
    // turnSucceeded adds the relayed record after the others, so with bit 2 set it is the last
    // one.
    const PeerAddress& last = r.back();
    if (c.offerTypes & 2) {
      EXPECT_EQ(last.kind(), PeerAddress::kRelayed);
      // The path's `to` is the local end of the allocation's socket, not the relayed address.
      EXPECT_EQ(endpoint(last.relayed.to), allocationSocket->localAddress().endpointText());
      EXPECT_STREQ(last.relayed.via.dnsName.c_str(), "turn.example");
      EXPECT_EQ(last.relayed.via.port, 9);
      EXPECT_STREQ(last.relayed.transport.c_str(), "TURN/UDP");
      EXPECT_EQ(last.relayed.transferBandwidth, 125000);
    } else {
      EXPECT_EQ(last.kind(), PeerAddress::kDirect);
    }
    EXPECT_EQ(offer->senders().size(), c.senders);
  }
  // Takes back the value set at the start, so it does not carry over into later tests.
  turnSkipSubnetsParam().unsetParam(plat::kPriorityPreference, true);
}

// The viewer's records: only "TRTC2-UDP" of an accepted kind with a usable
// address become remotes; a host name only, or 5 address bytes, is skipped
// and never reaches io::IpInfo.
TEST_F(OfferTest, ConnectToTakesUsableAcceptedRecordsOnly) {
  const OfferAddress good = at({198, 19, 0, 3}, 5000);
  // The groups fd5e, 0001, five of zero and 0002 are written fd5e:1::2.
  const OfferAddress v6 = at({0xfd, 0x5e, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 5001);
  const OfferAddress fiveBytes = at({1, 2, 3, 4, 5}, 5002);
  const OfferAddress byName("viewer.example", 5003);
  const RelayedPath relayed(at({10, 0, 0, 1}, 7000), OfferAddress("turn.example", 3478), "TURN/UDP",
                            64000);
  // A via without a port does not make a usable path, so a record carrying it counts as direct: it
  // appears below for accept 1 and not for accept 2.
  const RelayedPath viaWithoutPort(at({10, 0, 0, 1}, 7000), OfferAddress("turn.example", -1),
                                   "TURN/UDP", -1);
  auto rec = [](const OfferAddress& a, const char* transport, RelayedPath p = RelayedPath()) {
    OfferTransport t(a.ipAddress, a.port, transport);
    // The address-bytes form has no place for a host name, so a named address builds its transport
    // again from the name.
    if (a.dnsName.get()) t = OfferTransport(a.dnsName.c_str(), a.port, transport);
    return PeerAddress(std::move(t), std::move(p));
  };
  // The order matters: remotes are expected in record order, and records[5], the relayed one, is
  // used again below.
  const std::vector<PeerAddress> records = {
      rec(good, "TRTC2-UDP"),
      rec(v6, "TRTC2-UDP"),
      rec(fiveBytes, "TRTC2-UDP"),
      rec(byName, "TRTC2-UDP"),
      rec(good, "TURN/UDP"),
      rec(at({198, 19, 0, 4}, 6000), "TRTC2-UDP", relayed),
      rec(at({198, 19, 0, 5}, 6001), "TRTC2-UDP", viaWithoutPort),
  };
  // Mask 1 takes the first, second and last records, mask 2 only the sixth, and mask 3 all four in
  // record order. The five-byte address, the bare host name and the "TURN/UDP" record appear under
  // none of them.
  struct Case {
    uint32_t accept;
    std::vector<std::string> names;
  } cases[] = {
      {1, {ep("198.19.0.3", 5000), ep("fd5e:1::2", 5001), ep("198.19.0.5", 6001)}},
      {2, {ep("198.19.0.4", 6000)}},
      {3,
       {ep("198.19.0.3", 5000), ep("fd5e:1::2", 5001), ep("198.19.0.4", 6000),
        ep("198.19.0.5", 6001)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    // The accept mask is fixed when an offer is built, so each case needs its own.
    auto offer = directOffer(c.accept);
    std::vector<plat::SharedPtr<IceSender>> senders;
    // Declared inside the loop because connectTo appends to the remotes it is given.
    std::vector<plat::SharedPtr<IceRemote>> remotes;
    offer->connectTo(records, senders, remotes);
    std::vector<std::string> names;
    for (auto& r : remotes) names.push_back(r->name());
    EXPECT_EQ(names, c.names);
  }
  // The relayed remote carries its path and rate.
  auto offer = directOffer(2);
  std::vector<plat::SharedPtr<IceSender>> senders;
  std::vector<plat::SharedPtr<IceRemote>> remotes;
  // The address is tested above; this checks that the path's `to`, its via and its bandwidth of
  // 64000 reach the remote.
  offer->connectTo({records[5]}, senders, remotes);
  ASSERT_EQ(remotes.size(), 1u);
  EXPECT_EQ(remotes[0]->to(), ep("10.0.0.1", 7000));
  EXPECT_EQ(remotes[0]->via(),
            std::string(OfferAddress("turn.example", 3478).endpointText().c_str()));
  EXPECT_EQ(remotes[0]->maxRate(), 64000);
}

TEST_F(OfferTest, SendersAreHandedOverOnce) {
  auto offer = directOffer(1);
  HostSockets hosts = {socket()};
  ReflexiveSockets none;
  offer->stunComplete(hosts, none);
  std::vector<plat::SharedPtr<IceSender>> senders;
  std::vector<plat::SharedPtr<IceRemote>> remotes;
  offer->connectTo({}, senders, remotes);
  EXPECT_EQ(senders.size(), 1u);
  // The vector still holds one sender here. It must come back empty, which shows that connectTo
  // replaces the list rather than adding to it.
  offer->connectTo({}, senders, remotes);
  EXPECT_TRUE(senders.empty());
}

// TRNNoCompletionTask ends the offer with no records at once; any other
// TURN failure gathers through STUN (here without a STUN service: host
// candidates only).
TEST_F(OfferTest, TurnFailureFallsBackToStunUnlessNoCompletionTask) {
  {
    std::unique_ptr<Offer> offer = turnOffer(3);
    offer->turnFailed(HostedTurnException(kCodeTurnNoCompletionTask));
    // No loop runs in between, so the report has to come from within turnFailed itself.
    ASSERT_EQ(reports.lists.size(), 1u);
    EXPECT_TRUE(reports.lists[0].empty());
    EXPECT_FALSE(offer->pending());
  }
  reports.lists.clear();
  // From here the look-up completes, so the fallback can finish.
  finder->answer = true;
  {
    std::unique_ptr<Offer> offer = turnOffer(3);
    offer->turnFailed(HostedTurnException(kCodeTurnReservationFailed));
    EXPECT_TRUE(reports.lists.empty());
    // The offer has only moved from TURN to STUN, so it still counts as pending until
    // stunComplete.
    EXPECT_TRUE(offer->pending());
    ASSERT_TRUE(test::runUntil([&] { return !reports.lists.empty(); }));
    std::vector<io::IpInfo> locals;
    HostedStun::getLocalAddresses(locals);
    // One host record is expected for each local address, whatever the machine has.
    EXPECT_EQ(reports.lists[0].size(), locals.size());
  }
  // Destroyed while STUN is still out: the attempt is withdrawn.
  finder->answer = false;
  {
    // Built directly rather than through directOffer, which would cancel the attempt that this
    // block needs outstanding.
    Offer offer(reports.fn(), 1, stun);
    EXPECT_EQ(stun->attemptCount(), 1);
  }
  // The offer's destructor ran at the end of the block and cancelled the attempt.
  EXPECT_EQ(stun->attemptCount(), 0);
}

// What reaches the checks through a sender.
struct Handler : IceSender::Handler {
  void received(IceSender*, int length, const uint8_t* data,
                const plat::SharedPtr<IceRemote>& source) override {
    got.push_back(test::text(length, data));
    // A bare pointer, kept only to compare identities; it does not keep the remote alive.
    sources.push_back(source.get());
    names.push_back(source->name());
    // Holding a reference stops the sender from using the same source object for the next
    // datagram.
    if (keep) kept.push_back(source);
  }
  void mtuExceeded(IceSender*, const plat::Exception& e) override { mtu.push_back(e.str()); }
  void senderError(IceSender*, const plat::Exception& e) override { errors.push_back(e.str()); }
  std::vector<std::string> got, names, mtu, errors;
  std::vector<IceRemote*> sources;
  std::vector<plat::SharedPtr<IceRemote>> kept;
  bool keep = false;
};

plat::SharedPtr<IceRemote> remoteAt(const io::IpInfo& a) {
  return plat::SharedPtr<IceRemote>(new IpIceRemote(a));
}

// An allocation with the fake on loopback, as TURN's reservation gives it.
class SenderTest : public ::testing::Test {
 protected:
  SenderTest()
      : loop(test::loop()),
        log("*:iotest:110"),
        fake({"--lifetime", "600"}),
        socket(new io::UdpDgram(io::IpInfo("127.0.0.1", 0))) {
    os::AppInfo::setApp("hostedtest");
    turnSkipSubnetsParam().setParam("", plat::kPriorityPreference);
  }
  // Undoes the constructor's setting, since the parameter outlives the fixture.
  ~SenderTest() override { turnSkipSubnetsParam().unsetParam(plat::kPriorityPreference, true); }
  // The allocation is made here and not in the constructor because a fatal assertion works in
  // SetUp and keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(fake.ok()) << "the fake STUN/TURN server did not start";
    // Reserves on the very socket the mux gets next, because TURN ties an allocation to the client
    // address and port that asked for it.
    allocation = test::allocate(*socket, fake.address());
    ASSERT_TRUE(allocation.ok);
    mux = plat::SharedPtr<TurnMux>(new TurnMux(socket, fake.address()));
    // Uses the token, key, lifetime and relayed address that belong to this reservation, so the
    // fake accepts the channel binds that follow.
    turn = plat::SharedPtr<TurnDgram>(new TurnDgram(
        mux, StunTurnFake::token(), StunTurnFake::kUser, allocation.lifetime,
        StunTurnFake::macKey(), socket->localAddress(), allocation.relayed, nullptr, 96000));
  }
  bool receivedAt(TestSocket& peer, const std::string& want, io::IpInfo* from) {
    test::Bytes b;
    // False when nothing arrives or the text differs; `from` is where the peer saw the datagram
    // come from.
    return peer.receive(&b, from) && std::string(b.begin(), b.end()) == want;
  }
  void send(IceSender& s, const std::string& data, IceRemote* to) {
    rdr::Bytes b = test::bytesOf(data);
    s.send(1, &b, to);
  }

  io::FdSelectManager& loop;
  iotest::ScopedLog log;
  // Members go in reverse order, so the fixture lets go of the allocation, mux and socket before
  // the fake server stops.
  StunTurnFake fake;
  plat::SharedPtr<io::UdpDgram> socket;
  test::Allocation allocation;
  plat::SharedPtr<TurnMux> mux;
  plat::SharedPtr<TurnDgram> turn;
};

TEST_F(SenderTest, TurnSenderGoesThroughTheRelay) {
  TestSocket peer, other;
  plat::SharedPtr<IceRemote> toPeer = remoteAt(peer.address()), toOther = remoteAt(other.address());
  // Declared outside the sender's block, so it can still be examined once the sender is gone.
  Handler h;
  {
    TurnIceSender sender(turn);
    sender.setHandler(&h);
    EXPECT_STREQ(sender.name(), turn->myEndpoint());
    EXPECT_EQ(sender.family(), AF_INET);
    EXPECT_STREQ(sender.relayServer(), fake.address().endpointText());
    EXPECT_STREQ(sender.relayedAddress(), allocation.relayed.endpointText());
    EXPECT_EQ(test::text(sender.relayToken().length, sender.relayToken().data),
              StunTurnFake::kToken);
    EXPECT_FALSE(sender.pmtuDiscovery());
    EXPECT_EQ(sender.maxRate(toPeer.get()), turn->maxRate());
    EXPECT_GT(turn->maxRate(), 1000);
    // The remote's own limit of 1000 is below the allocation's rate, as the line before makes
    // sure, so the smaller value must win.
    IpIceRemote slow(peer.address(), nullptr, nullptr, 1000);
    EXPECT_EQ(sender.maxRate(&slow), 1000);
    // A second sender over the same allocation counts as the same, while one over the mux does
    // not, although both use one socket. NativeOffer relies on this to keep a relayed and a direct
    // sender side by side.
    EXPECT_TRUE(sender.isSame(plat::SharedPtr<TurnIceSender>(new TurnIceSender(turn)).get()));
    EXPECT_FALSE(sender.isSame(plat::SharedPtr<TurnMuxIceSender>(new TurnMuxIceSender(mux)).get()));

    // No channel yet: the TURN datagram's error.
    EXPECT_THROW(send(sender, "early", toPeer.get()), plat::Exception);
    sender.prepare(toPeer.get());
    sender.prepare(toOther.get());
    // TURN channel numbers begin at 16384, so 16385 belongs to the second peer; waiting for it
    // covers both binds.
    ASSERT_TRUE(fake.waitFor({"\"ChannelBind\"", "\"channel\": 16385", "success"}));
    // Lets the loop handle the server's replies before the first send.
    test::settle();
    send(sender, "to peer", toPeer.get());
    io::IpInfo from;
    EXPECT_TRUE(receivedAt(peer, "to peer", &from));
    // The peer must see the relay's address, not that of the local socket.
    EXPECT_TRUE(from == allocation.relayed);

    // Datagrams share one source object unless the checks keep it.
    peer.sendTo(allocation.relayed, "one");
    peer.sendTo(allocation.relayed, "two");
    // Nothing keeps the first source here, so the second datagram may use the same object.
    ASSERT_TRUE(test::runUntil([&] { return h.got.size() == 2; }));
    EXPECT_EQ(h.sources[0], h.sources[1]);
    h.keep = true;
    other.sendTo(allocation.relayed, "three");
    peer.sendTo(allocation.relayed, "four");
    ASSERT_TRUE(test::runUntil([&] { return h.got.size() == 4; }));
    // "three" is still held when "four" arrives, so a new object is needed. Its being held also
    // means the two pointers cannot match through reused memory.
    EXPECT_NE(h.sources[2], h.sources[3]);
    EXPECT_EQ(h.names, (std::vector<std::string>{
                           peer.address().endpointText(), peer.address().endpointText(),
                           other.address().endpointText(), peer.address().endpointText()}));

    // The first select ties the allocation to this peer; a select for another peer is then
    // refused.
    EXPECT_TRUE(sender.select(toPeer.get()));
    EXPECT_FALSE(sender.select(toOther.get()));
    // Caught by hand because the message is checked as well as the throw.
    try {
      send(sender, "elsewhere", toOther.get());
      ADD_FAILURE() << "sent to another peer";
    } catch (plat::Exception& e) {
      EXPECT_STREQ(e.str(), "TURN socket connected to another peer");
    }
    send(sender, "connected", toPeer.get());
    EXPECT_TRUE(receivedAt(peer, "connected", &from));
  }
  // Gone: nothing reaches the handler.
  peer.sendTo(allocation.relayed, "late");
  test::settle();
  // The count is still the four from the block above, so the destroyed sender passed nothing on.
  EXPECT_EQ(h.got.size(), 4u);
}

TEST_F(SenderTest, TurnMuxSenderUsesTheAllocationSocketDirectly) {
  TestSocket peer;
  plat::SharedPtr<IceRemote> toPeer = remoteAt(peer.address());
  Handler h;
  TurnMuxIceSender sender(mux);
  sender.setHandler(&h);
  EXPECT_STREQ(sender.name(), socket->localAddress().endpointText());
  // No relay takes part on this path, so there is no server text and the token is empty.
  EXPECT_EQ(sender.relayServer(), nullptr);
  EXPECT_EQ(sender.relayToken().length, 0);
  send(sender, "direct", toPeer.get());
  io::IpInfo from;
  EXPECT_TRUE(receivedAt(peer, "direct", &from));
  // The peer sees the socket's own address, where the relayed sender shows the allocation's.
  EXPECT_TRUE(from == socket->localAddress());
  // Sent to the local socket and not to the relayed address, so it reaches the mux as a plain
  // datagram.
  peer.sendTo(socket->localAddress(), "back");
  ASSERT_TRUE(test::runUntil([&] { return h.got.size() == 1; }));
  EXPECT_EQ(h.names[0], peer.address().endpointText());

  EXPECT_TRUE(sender.select(toPeer.get()));
  EXPECT_EQ(mux->connection(), TurnMux::kToPeer);
  // The mux is already connected to the peer, so even the same choice again gives false.
  EXPECT_FALSE(sender.select(toPeer.get()));
  sender.setHandler(nullptr);
  // Removing the handler also detaches the sender from the mux.
  EXPECT_EQ(mux->ipPacketAcceptor(), nullptr);
}

TEST(NativeOfferManagerTest, ErrorTexts) {
  test::loop();
  os::AppInfo::setApp("hostedtest");
  // The expected texts are English, so the locale is fixed for the length of this test.
  loc::LocaleSetter english("en");
  // The client may be null here because errorText does not use the TURN client.
  plat::SharedPtr<OfferManager> m = NativeOfferManager::create(
      plat::SharedPtr<HostedRequestContext>(new test::FakeCloudContext),
      plat::SharedPtr<HostedClient>(), plat::SharedPtr<HostedServiceFinder>(new test::FakeFinder));
  EXPECT_TRUE(m->isAvailable());
  const char* unreachable = "No route to the host is known";
  const char* reset = "The connection was closed remotely";
  const char* timedOut = "Timed out waiting for a response from the computer";
  // The first six codes share three texts. EPIPE and EACCES reach the default branch and give
  // none.
  struct Case {
    int err;
    const char* peerToPeer;  // null: none
  } cases[] = {
      {ENETUNREACH, unreachable}, {EHOSTDOWN, unreachable}, {EHOSTUNREACH, unreachable},
      {ECONNRESET, reset},        {ECONNREFUSED, reset},    {ETIMEDOUT, timedOut},
      {EPIPE, nullptr},           {EACCES, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    plat::SystemException e("failed", c.err);
    plat::String p2p = m->errorText(true, e);
    // EXPECT_STREQ takes null as equal only to null, so an empty text would fail the last two
    // cases.
    EXPECT_STREQ(p2p.get(), c.peerToPeer);
    plat::String relay = m->errorText(false, e);
    // Compared with the transport's own function, so this checks the choice of source and not the
    // wording.
    EXPECT_STREQ(relay.get(), io::tcpIoErrorText(e));
  }
  // An exception without an errno gives null on either path.
  EXPECT_EQ(m->errorText(true, plat::Exception("plain")).get(), nullptr);
  EXPECT_EQ(m->errorText(false, plat::Exception("plain")).get(), nullptr);
}

// A listening TCP socket of the test on loopback, read without the loop.
struct TcpPort {
  TcpPort() : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Zeroed, so the port is 0 and the system picks one; getsockname reads it back below.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // Stops at the first call that fails, which leaves port at 0.
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0 && listen(fd, 4) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
      port = ntohs(sa.sin_port);
    // With a non-blocking listener accept4 returns at once when nobody has connected, so the loop
    // can go on serving the client in the same thread.
    fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  ~TcpPort() {
    // Still -1 when no connection was accepted.
    if (peer >= 0) close(peer);
    close(fd);
  }
  // What the first connection sends, up to the end of its first line.
  std::string firstLine() {
    std::string got;
    test::runUntil([&] {
      // Accepts once; later rounds read from the same connection.
      if (peer < 0) peer = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      char buf[256];
      ssize_t n = peer >= 0 ? read(peer, buf, sizeof buf) : -1;
      // A read with nothing to give returns -1 and a closed connection 0, and neither adds
      // anything. A line that arrives in pieces is joined here.
      if (n > 0) got.append(buf, size_t(n));
      return got.find("\r\n") != std::string::npos;
    });
    // When the wait ends without a line break, find gives npos and the text so far is returned
    // whole, which shows up in the failed comparison.
    return got.substr(0, got.find("\r\n"));
  }
  bool accepted() {
    return test::runUntil([&] {
      // The connection stays in peer, so the destructor closes it.
      if (peer < 0) peer = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      return peer >= 0;
    });
  }
  int fd;
  int port = 0;
  int peer = -1;
};

// Keeps the outcome of a connection attempt: io is set on success and error on failure, so a test
// can wait until either has a value.
struct Connected : io::IoConnected {
  void connected(io::IoConnector*, io::Io* i) override { io = i; }
  void connectFailed(io::IoConnector*, const plat::Exception& e) override { error = e.str(); }
  io::Io* io = nullptr;
  std::string error;
};

// The relay connector follows the proxy settings: straight to the relay
// without a proxy, through an HTTP proxy's CONNECT with one.
TEST(NativeOfferManagerTest, RelayConnectorFollowsTheProxySettings) {
  test::loop();
  os::AppInfo::setApp("hostedtest");
  plat::SharedPtr<OfferManager> m = NativeOfferManager::create(
      plat::SharedPtr<HostedRequestContext>(new test::FakeCloudContext),
      plat::SharedPtr<HostedClient>(), plat::SharedPtr<HostedServiceFinder>(new test::FakeFinder));
  {
    httptest::ScopedProxyConfig direct("");
    TcpPort relay;
    std::unique_ptr<io::IoConnector> c(m->makeRelayConnector("127.0.0.1", relay.port));
    Connected done;
    c->start(&done);
    EXPECT_TRUE(relay.accepted());
    // Accepting on the relay's side does not mean the connector has reported yet, so its callback
    // is waited for separately.
    ASSERT_TRUE(test::runUntil([&] { return done.io || !done.error.empty(); }));
    ASSERT_TRUE(done.io) << done.error;
    done.io->shutdown(false, false);
  }
  {
    TcpPort proxy;
    // The port is known only after TcpPort has bound, so the proxy address is put together here.
    httptest::ScopedProxyConfig viaProxy(
        ("http://127.0.0.1:" + std::to_string(proxy.port)).c_str());
    // The name needs no look-up on this side, as it goes to the proxy in the CONNECT line.
    std::unique_ptr<io::IoConnector> c(m->makeRelayConnector("relay.example", 443));
    Connected done;
    c->start(&done);
    // The test's proxy never answers, so only the request line is checked and not the connector's
    // outcome.
    EXPECT_EQ(proxy.firstLine(), "CONNECT relay.example:443 HTTP/1.1");
  }
}

}  // namespace
}  // namespace hosted
