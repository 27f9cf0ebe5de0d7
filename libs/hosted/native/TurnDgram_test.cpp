// The TURN datagram transport against a TURN server scripted by the test
// (a loopback socket that reads the requests and writes the answers with
// the codec), with the timers on the virtual clock: channel numbers,
// binding and its refresh, skipped subnets, what is delivered from
// ChannelData and Data indications, the Refresh schedule and the loss of the
// allocation, connecting, sending and the release.
#include "libs/hosted/native/TurnDgram.h"

#include <gtest/gtest.h>

#include <climits>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "libs/hosted/native/TurnMux.h"
#include "libs/hosted/native/TurnTestUtil_test.h"

namespace hosted {
namespace {

using test::Bytes;
using test::Collector;
using test::TestSocket;

const char kUser[] = "alice";
const char kToken[] = "token bytes";
const char kKey[] = "raw mac key";

std::string exceptionText(const std::function<void()>& f) {
  try {
    f();
  } catch (plat::Exception& e) {
    return e.str();
  }
  return "(nothing thrown)";
}

// A socket whose path leaves no room for a ChannelData header.
class TinyMtuUdp : public io::UdpDgram {
 public:
  TinyMtuUdp() : io::UdpDgram(io::IpInfo("127.0.0.1", 0)) {}
  int mtu() override { return 4; }
};

class TurnDgramTest : public testing::Test {
 protected:
  TurnDgramTest()
      : loop(test::loop()),
        log("*:iotest:110"),
        socket(new io::UdpDgram(io::IpInfo("127.0.0.1", 0))),
        mux(new TurnMux(socket, server.address())) {}
  ~TurnDgramTest() override { turn.reset(); }

  void make(uint32_t lifetime = 600, int64_t bandwidth = -1) {
    turn = std::make_unique<TurnDgram>(mux, test::bytesOf(kToken), kUser, lifetime,
                                       test::bytesOf(kKey), socket->localAddress(), relayed,
                                       "turn.test", bandwidth);
    turn->setIpPacketAcceptor(&got);
  }

  // The next datagram at the server, read as STUN under the key.
  bool request(StunMessage* m) {
    keep_.emplace_back();
    if (!server.receive(&keep_.back())) return false;
    m->parse(int(keep_.back().size()), keep_.back().data(), test::bytesOf(kKey));
    return m->valid;
  }
  // Requests at the server while the loop runs a few passes.
  int pending() { return int(server.drain().size()); }

  // An answer to `req` of `clazz`, with the attributes `fill` adds and a MAC
  // under `key` (none when null).
  void reply(const StunMessage& req, uint32_t clazz,
             const std::function<void(StunMessage&)>& fill = nullptr, const char* key = kKey) {
    StunMessage m;
    m.method = req.method;
    m.clazz = clazz;
    std::memcpy(m.transactionId, req.transactionId, kStunTransactionIdSize);
    if (fill) fill(m);
    if (key) m.addAttribute(kStunAttrMessageIntegrity);
    send(m, key);
  }
  void send(const StunMessage& m, const char* key = kKey) {
    uint8_t buf[kStunMaxMessage];
    StunWriter w(buf, sizeof buf);
    w.writeMessage(m, key ? test::bytesOf(key) : rdr::Bytes{});
    server.sendTo(socket->localAddress(), Bytes(buf, buf + w.length()));
  }
  void dataIndication(const io::IpInfo& peer, const std::string& data, bool withData = true) {
    StunMessage m;
    m.method = kStunData;
    m.clazz = StunMessage::Indication;
    m.transactionId[0] = 7;
    m.addAddress(kStunAttrXorPeerAddress, peer);
    if (withData) m.addBytes(kStunAttrData, int(data.size()), data.data());
    send(m, nullptr);
  }
  int logged(const char* needle) {
    return iotest::CaptureDest::instance().count("TurnDgram", needle);
  }

  io::FdSelectManager& loop;
  iotest::ScopedLog log;
  TestSocket server;
  plat::SharedPtr<io::UdpDgram> socket;
  plat::SharedPtr<TurnMux> mux;
  io::IpInfo relayed{"198.51.100.1", 50000};
  io::IpInfo peerA{"198.51.100.7", 4000};
  io::IpInfo peerB{"198.51.100.8", 4000};
  io::IpInfo peerC{"198.51.100.9", 4000};
  Collector got;
  std::unique_ptr<TurnDgram> turn;

 private:
  std::vector<Bytes> keep_;
};

uint32_t channelOf(const StunMessage& m) {
  StunAttrSlot number{kStunAttrChannelNumber};
  StunAttrSlot peer{kStunAttrXorPeerAddress};
  StunAttrSlot user{kStunAttrUsername};
  StunAttrSlot token{kStunAttrAccessToken};
  StunAttrSlot mac{kStunAttrMessageIntegrity};
  if (m.method != kStunChannelBind || !m.matchAttributes({&number, &peer, &user, &token, &mac}))
    return 0;
  return number.attribute->number;
}

TEST_F(TurnDgramTest, ChannelBindRequestsAndNumbers) {
  make(6000);  // no Refresh in between
  turn->createChannel(peerA);
  StunMessage a;
  ASSERT_TRUE(request(&a));
  EXPECT_EQ(a.clazz, StunMessage::Request);
  EXPECT_EQ(channelOf(a), 0x4000u);
  // Own attributes first, then the credentials, the MAC last.
  ASSERT_EQ(a.attributes.size(), 5u);
  io::IpInfo peer;
  ipInfoFromStunAddress(peer, a.attributes[1]);
  EXPECT_TRUE(peer == peerA);
  EXPECT_EQ(test::text(a.attributes[2].bytes.length, a.attributes[2].bytes.data), kUser);
  EXPECT_EQ(a.attributes[3].type, kStunAttrAccessToken);
  EXPECT_EQ(a.attributes[4].type, kStunAttrMessageIntegrity);

  turn->createChannel(peerA);  // has one
  EXPECT_EQ(pending(), 0);

  turn->createChannel(peerB);
  StunMessage b;
  ASSERT_TRUE(request(&b));
  EXPECT_EQ(channelOf(b), 0x4001u);
  reply(b, StunMessage::ErrorResponse, [](StunMessage& m) { m.addErrorCode(403, "Forbidden"); });
  ASSERT_TRUE(test::runUntil([&] { return !turn->findChannel(peerB, false, false); }));
  EXPECT_EQ(logged("Received error response attempting ChannelBind to 198.51.100.8"), 1);

  // The number of the removed channel is not given again.
  turn->createChannel(peerC);
  StunMessage c;
  ASSERT_TRUE(request(&c));
  EXPECT_EQ(channelOf(c), 0x4002u);
  EXPECT_EQ(turn->channelSlots(), 3);

  // A bound channel is bound again after `_TurnChannelRefreshIntervalSecs`,
  // in a new transaction.
  reply(a, StunMessage::SuccessResponse);
  test::settle();
  test::advance(300000 - 1);  // C retransmits and gives up meanwhile
  for (const Bytes& d : server.drain()) {
    StunMessage m;
    m.parse(int(d.size()), d.data(), test::bytesOf(kKey));
    EXPECT_NE(channelOf(m), 0x4000u) << "bound again too early";
  }
  test::advance(1);
  StunMessage again;
  ASSERT_TRUE(request(&again));
  EXPECT_EQ(channelOf(again), 0x4000u);
  EXPECT_NE(0, std::memcmp(again.transactionId, a.transactionId, kStunTransactionIdSize));
}

// Sent once and retransmitted six times on the schedule; the next time-out
// removes the channel.
TEST_F(TurnDgramTest, ChannelBindTimesOut) {
  make();
  turn->createChannel(peerA);
  std::vector<int> sentAt;
  int now = 0;
  for (int step : {0, 500, 1000, 2000, 4000, 8000, 16000}) {
    test::advance(step);
    now += step;
    StunMessage m;
    ASSERT_TRUE(request(&m)) << "at " << now;
    EXPECT_EQ(channelOf(m), 0x4000u);
    sentAt.push_back(now);
    EXPECT_EQ(pending(), 0);
  }
  EXPECT_NE(turn->findChannel(peerA, false, false), nullptr);
  test::advance(31999);
  EXPECT_NE(turn->findChannel(peerA, false, false), nullptr);
  test::advance(1);
  EXPECT_EQ(turn->findChannel(peerA, false, false), nullptr);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(logged("ChannelBind timed out for channel 16384"), 1);
}

TEST_F(TurnDgramTest, SkippedSubnets) {
  make();
  turn->createChannel(io::IpInfo("10.1.2.3", 5000));
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(logged("Skipping createChannel to peer 10.1.2.3 in invalid subnet"), 1);
  EXPECT_EQ(turn->channelSlots(), 0);

  turnSkipSubnetsParam().setParam("198.18.0.0/15,,nonsense", plat::kPriorityPreference);
  EXPECT_EQ(iotest::CaptureDest::instance().count("TurnDgram", "Ignoring bad netmask"), 1);
  EXPECT_EQ(logged("Ignoring bad netmask 'nonsense'"), 1);
  turn->createChannel(io::IpInfo("198.19.0.5", 5000));
  EXPECT_EQ(pending(), 0);
  turn->createChannel(io::IpInfo("10.1.2.3", 5000));
  StunMessage m;
  ASSERT_TRUE(request(&m));
  EXPECT_EQ(channelOf(m), 0x4000u);
  turnSkipSubnetsParam().unsetParam(plat::kPriorityPreference, true);
}

// Raw ChannelData datagrams from the server and what reaches the acceptor.
TEST_F(TurnDgramTest, ChannelDataDelivery) {
  make();
  turn->createChannel(peerA);
  turn->createChannel(peerB);
  server.drain();
  struct Case {
    const char* what;
    Bytes datagram;
    const char* delivered;  // null: dropped
  };
  const Case cases[] = {
      {"channel 0x4000", {0x40, 0x00, 0x00, 0x03, 'a', 'b', 'c'}, "abc"},
      {"bytes after the data ignored", {0x40, 0x01, 0x00, 0x02, 'x', 'y', 0, 0}, "xy"},
      {"empty data", {0x40, 0x00, 0x00, 0x00}, ""},
      {"number of no slot", {0x40, 0x02, 0x00, 0x01, 'z'}, nullptr},
      {"length past the datagram", {0x40, 0x00, 0x00, 0x04, 'a', 'b', 'c'}, nullptr},
      {"header cut", {0x40, 0x00, 0x00}, nullptr},
      {"packet type 2", {0x80, 0x00, 0x00, 0x01, 'q'}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    got.fromPeers.clear();
    server.sendTo(socket->localAddress(), c.datagram);
    // A marker behind it shows that the case was handled.
    server.sendTo(socket->localAddress(), Bytes{0x40, 0x00, 0x00, 0x01, '.'});
    ASSERT_TRUE(
        test::runUntil([&] { return !got.fromPeers.empty() && got.fromPeers.back().data == "."; }));
    if (c.delivered) {
      ASSERT_EQ(got.fromPeers.size(), 2u);
      EXPECT_EQ(got.fromPeers[0].data, c.delivered);
    } else {
      EXPECT_EQ(got.fromPeers.size(), 1u);
    }
  }
  EXPECT_EQ(got.fromPeers.back().source, peerA.endpointText());
  EXPECT_EQ(logged("Received unexpected packet type 2"), 1);

  // A removed channel's data is dropped too.
  turn->connect(peerA);
  got.fromPeers.clear();
  server.sendTo(socket->localAddress(), Bytes{0x40, 0x01, 0x00, 0x01, 'b'});
  server.sendTo(socket->localAddress(), Bytes{0x40, 0x00, 0x00, 0x01, '.'});
  ASSERT_TRUE(test::runUntil([&] { return !got.fromPeers.empty(); }));
  EXPECT_EQ(got.fromPeers.size(), 1u);
  EXPECT_EQ(got.fromPeers[0].data, ".");
}

TEST_F(TurnDgramTest, DataIndications) {
  make();
  turn->createChannel(peerA);
  server.drain();
  // Any port of a channel's address; the port is the sender's.
  io::IpInfo otherPort("198.51.100.7", 4999);
  dataIndication(otherPort, "hello");
  ASSERT_TRUE(test::runUntil([&] { return got.fromPeers.size() == 1; }));
  EXPECT_EQ(got.fromPeers[0].data, "hello");
  EXPECT_EQ(got.fromPeers[0].source, "198.51.100.7::4999");

  dataIndication(peerB, "stranger");
  dataIndication(peerA, "", false);
  dataIndication(peerA, "last");
  ASSERT_TRUE(test::runUntil([&] { return got.fromPeers.size() == 2; }));
  EXPECT_EQ(got.fromPeers[1].data, "last");
  EXPECT_EQ(logged("Invalid Data indication"), 1);

  // Once connected they are ignored.
  turn->connect(peerA);
  dataIndication(peerA, "ignored");
  server.sendTo(socket->localAddress(), Bytes{0x40, 0x00, 0x00, 0x01, '.'});
  ASSERT_TRUE(test::runUntil([&] { return got.fromPeers.size() == 3; }));
  EXPECT_EQ(got.fromPeers[2].data, ".");
}

// Refresh at half the lifetime, or at the override; each success response
// arms the next from its LIFETIME.
TEST_F(TurnDgramTest, RefreshSchedule) {
  make(600);
  test::advance(299999);
  EXPECT_EQ(pending(), 0);
  test::advance(1);
  StunMessage r;
  ASSERT_TRUE(request(&r));
  EXPECT_EQ(r.method, kStunRefresh);
  StunAttrSlot user{kStunAttrUsername};
  StunAttrSlot token{kStunAttrAccessToken};
  StunAttrSlot mac{kStunAttrMessageIntegrity};
  EXPECT_TRUE(r.matchAttributes({&user, &token, &mac}));  // no LIFETIME

  // An answer of another transaction changes nothing: the retransmission
  // follows.
  StunMessage other = r;
  other.transactionId[0] ^= 1;
  reply(other, StunMessage::SuccessResponse,
        [](StunMessage& m) { m.addNumber(kStunAttrLifetime, 600); });
  test::advance(500);
  StunMessage again;
  ASSERT_TRUE(request(&again));
  EXPECT_EQ(0, std::memcmp(again.transactionId, r.transactionId, kStunTransactionIdSize));

  reply(r, StunMessage::SuccessResponse,
        [](StunMessage& m) { m.addNumber(kStunAttrLifetime, 60); });
  test::settle();
  test::advance(29999);
  EXPECT_EQ(pending(), 0);
  test::advance(1);
  ASSERT_TRUE(request(&r));
  // Without LIFETIME: 300 seconds.
  reply(r, StunMessage::SuccessResponse);
  test::settle();
  test::advance(149999);
  EXPECT_EQ(pending(), 0);
  test::advance(1);
  ASSERT_TRUE(request(&r));
  EXPECT_TRUE(turn->alive());

  // The override counts from construction and after every answer; its
  // default, 0 for none, is a value it takes.
  EXPECT_TRUE(turnRefreshIntervalOverrideParam().setValue(0, plat::kPriorityPreference));
  EXPECT_FALSE(turnRefreshIntervalOverrideParam().setValue(-1, plat::kPriorityPreference));
  turn.reset();
  server.drain();
  turnRefreshIntervalOverrideParam().setValue(60, plat::kPriorityPreference);
  make(600);
  turnRefreshIntervalOverrideParam().unsetParam(plat::kPriorityPreference, true);
  test::advance(60000);
  ASSERT_TRUE(request(&r));
  reply(r, StunMessage::SuccessResponse,
        [](StunMessage& m) { m.addNumber(kStunAttrLifetime, 600); });
  test::settle();
  test::advance(59999);
  EXPECT_EQ(pending(), 0);
  test::advance(1);
  ASSERT_TRUE(request(&r));
}

// The answers that lose the allocation, and one that is only dropped.
TEST_F(TurnDgramTest, AllocationLoss) {
  struct Case {
    const char* what;
    uint32_t clazz;
    int64_t lifetime;  // -1: none
    const char* key;
    bool lost;
  };
  const Case cases[] = {
      {"error response", StunMessage::ErrorResponse, -1, kKey, true},
      {"unsigned error response", StunMessage::ErrorResponse, -1, nullptr, true},
      {"lifetime 0", StunMessage::SuccessResponse, 0, kKey, true},
      {"lifetime past 2^31", StunMessage::SuccessResponse, 0x80000000LL, kKey, true},
      {"success with a wrong MAC", StunMessage::SuccessResponse, 600, "other key", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(2);
    test::advance(1000);
    StunMessage r;
    ASSERT_TRUE(request(&r));
    reply(
        r, c.clazz,
        [&](StunMessage& m) {
          if (c.clazz == StunMessage::ErrorResponse) m.addErrorCode(437, "Allocation Mismatch");
          if (c.lifetime >= 0) m.addNumber(kStunAttrLifetime, uint32_t(c.lifetime));
        },
        c.key);
    test::settle();
    EXPECT_EQ(turn->alive(), !c.lost);
    if (c.lost) {
      EXPECT_EQ(logged("Refresh errored or returned 0 lifetime, allocation lost"), 1);
      EXPECT_EQ(exceptionText([&] { turn->sendBytes("x", 1); }), "TURN allocation lost");
      server.drain();
      // Released already: nothing more is sent.
      test::advance(100000);
      turn.reset();
      for (const Bytes& d : server.drain()) {
        StunMessage m;
        m.parse(int(d.size()), d.data(), test::bytesOf(kKey));
        EXPECT_NE(m.method, kStunRefresh);
      }
    } else {
      test::advance(500);
      StunMessage again;
      ASSERT_TRUE(request(&again));  // still waiting for its answer
      turn.reset();
      server.drain();
    }
    iotest::CaptureDest::instance().clear();
  }

  // Unanswered: six retransmissions, then the allocation is lost.
  make(2);
  test::advance(1000);
  int sends = 0;
  for (int i = 0; i < 7; i++) {
    StunMessage r;
    if (request(&r)) sends++;
    test::advance(i == 0 ? 500 : 500 << i);
  }
  EXPECT_EQ(sends, 7);
  EXPECT_FALSE(turn->alive());
  EXPECT_EQ(logged("Refresh timed out, allocation lost"), 1);
}

TEST_F(TurnDgramTest, ConnectAndSend) {
  make(600, 1000000);
  EXPECT_EQ(turn->displayName(), nullptr);
  EXPECT_EQ(turn->peerEndpoint(), nullptr);
  EXPECT_EQ(exceptionText([&] { turn->sendBytes("x", 1); }), "TURN socket not connected");
  EXPECT_EQ(exceptionText([&] { turn->receive(); }), "unsupported");
  EXPECT_EQ(exceptionText([&] { turn->setHandler(nullptr); }), "unsupported");
  EXPECT_STREQ(turn->myEndpoint(), (std::string(socket->localAddress().endpointText()) + " (via " +
                                    server.address().endpointText() + ")")
                                       .c_str());

  turn->createChannel(peerA);
  EXPECT_EQ(exceptionText([&] { turn->connect(peerB); }),
            "No TURN channel for peer address 198.51.100.8::4000");
  EXPECT_EQ(turn->findChannel(peerA, false, false), nullptr);
  EXPECT_EQ(exceptionText([&] { turn->findChannel(peerA, true, false); }),
            "No TURN channel for peer address 198.51.100.7::4000");

  turn->createChannel(peerA);
  turn->createChannel(peerB);
  server.drain();
  turn->connect(peerA);
  EXPECT_EQ(turn->findChannel(peerB, false, false), nullptr);
  EXPECT_STREQ(turn->displayName(), "198.51.100.7::4000 (UDP)");
  EXPECT_STREQ(turn->peerEndpoint(), "198.51.100.7::4000");
  EXPECT_STREQ(turn->peerAddress(), "198.51.100.7");
  EXPECT_TRUE(*socket->peer() == server.address());
  EXPECT_EQ(exceptionText([&] { turn->connect(peerA); }), "TURN socket already connected");
  EXPECT_EQ(exceptionText([&] { turn->createChannel(peerC); }),
            "TURN socket connected to another peer");

  std::string payload(1200, 'p');
  std::string first = payload.substr(0, 200), rest = payload.substr(200);
  rdr::Bytes parts[2] = {test::bytesOf(first), test::bytesOf(rest)};
  turn->send(2, parts);
  Bytes d;
  ASSERT_TRUE(server.receive(&d));
  ASSERT_EQ(d.size(), 1204u);
  // The first channel went with the failed connect.
  EXPECT_EQ(d[0] << 8 | d[1], 0x4001);
  EXPECT_EQ(d[2] << 8 | d[3], 1200);

  EXPECT_LE(turn->mtu(), 1496);
  EXPECT_GT(turn->mtu(), 0);
  std::string big(1497, 'b');
  EXPECT_THROW(turn->sendBytes(big.data(), int(big.size())), rdr::OutStreamFull);
  std::string most(1496, 'm');
  turn->sendBytes(most.data(), int(most.size()));
  ASSERT_TRUE(server.receive(&d));
  EXPECT_EQ(d.size(), 1500u);

  EXPECT_EQ(turn->maxRate(), io::rateLessHeaders(1000000, turn->mtu(), 4));
  EXPECT_LT(turn->maxRate(), 1000000);
}

// A path too small for any payload leaves the rate alone (and never
// divides by its size); no bandwidth stays unlimited.
TEST_F(TurnDgramTest, RateWithoutRoom) {
  plat::SharedPtr<io::UdpDgram> tiny(new TinyMtuUdp);
  mux.reset(new TurnMux(tiny, server.address()));
  make(600, 500000);
  EXPECT_EQ(turn->mtu(), 0);
  EXPECT_EQ(turn->maxRate(), 500000);
  turn.reset();
  make(600, -1);
  EXPECT_EQ(turn->maxRate(), -1);
}

// The user may drop the transport while it delivers: the release goes out
// and the rest of the batch is not handed to it (the sanitizer build sees
// any access).
TEST_F(TurnDgramTest, AcceptorMayDestroyTheTransport) {
  make();
  turn->createChannel(peerA);
  server.drain();
  got.then = [&] { turn.reset(); };
  for (int i = 0; i < 3; i++)
    server.sendTo(socket->localAddress(), Bytes{0x40, 0x00, 0x00, 0x01, 'x'});
  ASSERT_TRUE(test::runUntil([&] { return !turn; }));
  test::settle();
  EXPECT_EQ(got.fromPeers.size(), 1u);
  StunMessage r;
  ASSERT_TRUE(request(&r));
  EXPECT_EQ(r.method, kStunRefresh);
}

TEST_F(TurnDgramTest, ReleaseOnDestruction) {
  make();
  turn->createChannel(peerA);
  server.drain();
  turn.reset();
  StunMessage r;
  ASSERT_TRUE(request(&r));
  EXPECT_EQ(r.method, kStunRefresh);
  ASSERT_FALSE(r.attributes.empty());
  EXPECT_EQ(r.attributes[0].type, kStunAttrLifetime);
  EXPECT_EQ(r.attributes[0].number, 0u);
  // Nothing waits for its answer, and the mux no longer delivers to it.
  EXPECT_EQ(mux->packetAcceptor(), nullptr);
  test::advance(10000);
  EXPECT_EQ(pending(), 0);
}

}  // namespace
}  // namespace hosted
