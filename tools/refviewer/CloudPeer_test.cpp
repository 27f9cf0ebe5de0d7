// The viewer's cloud end against the server's own pieces on loopback: an
// offer written by hand with the server's BED codec and offer records, the
// server's end of the checks (IceDgram over a UdpIceSender) with its SCTP
// connector, and the server's data-relay connector through the fake relay.
#include "tools/refviewer/CloudPeer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "kqcore/base/io/TcpConnector.h"
#include "libs/hosted/DataRelayTestUtil_test.h"
#include "tools/refviewer/CloudServerEnd_test.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {
namespace {

using namespace cloudtest;

// What the viewer does with its descriptor: writes its line, reads the
// server's, hangs up.
struct ViewerSide {
  // Runs the exchange on its own thread, since connect() can block there while the test's thread
  // drives the server's end through the loop. The arguments are captured by copy because they may
  // be gone once run() returns; whatever connect itself refers to must live until the join.
  void run(const std::function<int()>& connect, const std::string& send, size_t expect) {
    thread = std::thread([this, connect, send, expect] {
      try {
        int fd = connect();
        if (::write(fd, send.data(), send.size()) != ssize_t(send.size())) error = "write";
        char buf[256];
        // The server's bytes may come in pieces. End of stream or an error stops the loop early
        // and leaves `got` short, which the test's comparison then shows.
        while (got.size() < expect) {
          ssize_t n = ::read(fd, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, size_t(n));
        }
        ::close(fd);
      } catch (const ViewerError& e) {
        // Exceptions become text here because one that left the thread's function would end the
        // whole test process.
        error = e.what();
      } catch (const plat::Exception& e) {
        error = e.str();
      } catch (const std::exception& e) {
        error = e.what();
      }
      // Set last and outside the try, so that a failed connect also ends the test's wait, and got
      // and error are complete once the test sees it.
      done = true;
    });
  }
  // A std::thread destroyed while joinable terminates the process. Locals go in reverse order, so
  // a ViewerSide declared after its peer is joined while the peer still exists.
  ~ViewerSide() {
    if (thread.joinable()) thread.join();
  }
  std::thread thread;
  std::atomic<bool> done{false};
  std::string got, error;
};

TEST(CloudPeer, DirectPathCarriesTheStreamOverTheServersAssociation) {
  io::FdSelectManager loop;
  ServerChecks server;
  OfferParts parts;
  // Only the UDP record with address bytes is a candidate.
  parts.records = {
      hosted::PeerAddress(hosted::OfferTransport("server.example", 4000, "TRTC2-UDP"), {}),
      udpRecord(io::IpInfo("127.0.0.9", 4001), "TURN/UDP"),
      udpRecord(server.address),
  };
  // Differs from the 0x33 default of OfferParts, so the comparison below shows that the hash came
  // from this offer.
  parts.keyHash = Bytes(32, 0x44);
  CloudPeer peer(makeOffer(parts), loopbackOptions());
  ASSERT_EQ(peer.serverAddresses().size(), 1u);
  EXPECT_EQ(peer.serverAddresses()[0], server.address);
  EXPECT_EQ(peer.serverKeySha256(), parts.keyHash);
  EXPECT_EQ(Bytes(peer.serverPsk().data(), peer.serverPsk().data() + 16), parts.psk);

  // The server reads the answer and the application data with its own codec.
  ServerView answer(peer.answer());
  ASSERT_EQ(answer.remotes.size(), 1u);
  EXPECT_STREQ(answer.remotes[0]->name(), peer.localAddresses()[0].endpointText());
  ASSERT_EQ(answer.viewerSecret->length(), 16);
  hosted::BedPtr app = decode(peer.applicationData());
  EXPECT_EQ(app->asMap().get("any/rfb-psk").asOpaque().value.length(), 16);
  const plat::MBuf<unsigned char>& hash = app->asMap().get("any/rfb-rsa-sha256").asOpaque().value;
  EXPECT_EQ(Bytes(hash.data(), hash.data() + hash.length()), sha256Of(*viewerKey()));

  const std::string reply = "the server's first bytes";
  hosted::test::Collector collected;
  // ServerChecks::connected stores the association in server.io before calling this, so the
  // collector's holder points at a filled slot. It is set before start() to be in place whenever
  // the checks succeed.
  server.onConnected = [&](io::Io* io) {
    collected.holder = &server.io;
    io->setHandler(&collected, true);
    io->out->writeBytes(reply.data(), int(reply.size()));
    io->out->flush();
  };
  // This has to follow peer.answer(), which supplies the viewer's candidates and secret half. The
  // server's own half is parts.secret, the one written into the offer.
  server.start(answer, parts.secret);
  ViewerSide viewer;
  viewer.run([&] { return peer.connectDirect(); }, "the viewer's first bytes", reply.size());
  // The loop runs the server's end here while the viewer waits on its own thread. 24 is the length
  // of "the viewer's first bytes"; it is tested besides done, which says nothing about what the
  // server has read.
  EXPECT_TRUE(iotest::runUntil(
      loop, [&] { return viewer.done && collected.got.size() >= 24; }, 20000, 5));
  EXPECT_EQ(viewer.error, "") << server.failed;
  EXPECT_EQ(viewer.got, reply);
  EXPECT_EQ(collected.got, "the viewer's first bytes");
  // The viewer's hang-up ends the server's association.
  EXPECT_TRUE(iotest::runUntil(
      loop, [&] { return collected.ended; }, 20000, 5));
}

// One peer makes both attempts: connectDirect has to fail by exception first, and connectRelay
// must still work on it afterwards.
TEST(CloudPeer, FailedChecksLeaveTheRelayWhichCarriesTheStream) {
  hosted::test::FakeRelay relay(R"({"s-1": {"secret": "relay secret"}})");
  ASSERT_TRUE(relay.ok());
  io::FdSelectManager loop;
  OfferParts parts;
  // Nobody answers at this address.
  parts.records = {udpRecord(io::IpInfo("127.0.0.1", 9))};
  CloudPeer::Options options = loopbackOptions();
  options.ice.intervalMs = 5;
  options.ice.maxRounds = 3;
  CloudPeer peer(makeOffer(parts), options);
  peer.answer();
  try {
    peer.connectDirect();
    ADD_FAILURE() << "connected without a server";
  } catch (const plat::Exception& e) {
    EXPECT_NE(std::string(e.str()).find("failed"), std::string::npos) << e.str();
  }

  // The viewer's end of the channel. Session "s-1" and "relay secret" match the entry the fake
  // relay was created with and the values given to the server's connector below.
  hosted::BedMap channel;
  channel.setInt("any/port", relay.port());
  channel.set("any/ip-address", opaque({127, 0, 0, 1}));
  channel.set("rly/shared-secret",
              opaque(Bytes{'r', 'e', 'l', 'a', 'y', ' ', 's', 'e', 'c', 'r', 'e', 't'}));
  channel.set("rly/session-id", opaque(Bytes{'s', '-', '1'}));
  hosted::test::Reports reports;
  hosted::DataRelayConnector connector(
      new io::TcpAddrConnector(io::IpInfo("127.0.0.1", relay.port()), "relay.test"),
      hosted::test::rawBytes("s-1"), hosted::test::rawBytes("relay secret"));
  connector.start(&reports);
  ViewerSide viewer;
  Bytes channelBytes = encode(channel);
  viewer.run([&] { return peer.connectRelay(channelBytes); }, "over the relay", 14);
  hosted::test::Collector app;
  ASSERT_TRUE(iotest::runUntil(
      loop, [&] { return reports.total() > 0; }, 20000, 5));
  // Has to stop the test on failure, because reports.io is dereferenced below.
  ASSERT_EQ(reports.connects, 1) << reports.error;
  app.holder = &reports.io;
  reports.io->setHandler(&app, true);
  reports.io->out->writeBytes("and back again", 14);
  reports.io->out->flush();
  EXPECT_TRUE(iotest::runUntil(
      loop, [&] { return viewer.done && app.got.size() >= 14; }, 20000, 5));
  EXPECT_EQ(viewer.error, "");
  EXPECT_EQ(viewer.got, "and back again");
  EXPECT_EQ(app.got, "over the relay");
  // The stream may already be gone after the viewer's hang-up, hence the null test. The passes
  // that follow let the loop handle what is still pending while the handlers exist.
  if (reports.io) reports.io->shutdown(false, false);
  for (int i = 0; i < 5; i++) loop.processEvents(0);
}

TEST(CloudPeer, MalformedOffersAndChannelsAreRefusedBeforeAnyConnection) {
  using Edit = std::function<void(hosted::BedMap&, hosted::BedMap&)>;
  io::IpInfo good("127.0.0.1", 4000);
  const struct {
    const char* name;
    std::vector<hosted::PeerAddress> records;
    // Changes the offer map (first) or the application data map (second) before encoding. Null
    // leaves both as built.
    Edit edit;
    const char* text;
    // Taken, but refused for the direct path.
    bool atConnect = false;
  } offers[] = {
      {"no candidates", {}, nullptr, "no usable candidate", true},
      {"only a 5-byte address",
       {hosted::PeerAddress(
           hosted::OfferTransport(Secret(reinterpret_cast<const unsigned char*>("\1\2\3\4\5"), 5),
                                  4000, "TRTC2-UDP"),
           {})},
       nullptr,
       "no usable candidate",
       true},
      {"no secret half",
       {udpRecord(good)},
       [](hosted::BedMap& o, hosted::BedMap&) { o.value.erase(o.find("rns/shared-secret")); },
       "no secret half",
       true},
      {"no application data",
       {udpRecord(good)},
       [](hosted::BedMap& o, hosted::BedMap&) { o.setInt("any/application-data", 1); },
       "application data is an integer"},
      {"application data that is no BED",
       {udpRecord(good)},
       [](hosted::BedMap& o, hosted::BedMap&) {
         // makeOffer encodes its own application data only when the edit left this key unset, so
         // these two bytes reach the viewer unchanged.
         o.set("any/application-data", opaque({0xE0, 0x01}));
       },
       "truncated"},
      {"no pre-shared key",
       {udpRecord(good)},
       [](hosted::BedMap&, hosted::BedMap& a) { a.value.erase(a.find("any/rfb-psk")); },
       "no 'any/rfb-psk'"},
      {"a short key hash",
       {udpRecord(good)},
       [](hosted::BedMap&, hosted::BedMap& a) { a.set("any/rfb-rsa-sha256", opaque(Bytes(20))); },
       "key hash has 20 bytes"},
  };
  for (const auto& c : offers) {
    SCOPED_TRACE(c.name);
    OfferParts parts;
    parts.records = c.records;
    parts.edit = c.edit;
    try {
      CloudPeer peer(makeOffer(parts), loopbackOptions());
      // Rows without atConnect must throw in the constructor, so reaching this line fails them.
      // The others are taken, report no direct path and throw from connectDirect.
      EXPECT_TRUE(c.atConnect) << "offer taken";
      EXPECT_FALSE(peer.offersDirectPath());
      peer.connectDirect();
      ADD_FAILURE() << "connected";
    } catch (const ViewerError& e) {
      EXPECT_EQ(e.kind(), ViewerError::Kind::Protocol);
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }

  OfferParts parts;
  parts.records = {udpRecord(good)};
  const struct {
    const char* name;
    std::function<void(hosted::BedMap&)> edit;
    const char* text;
  } channels[] = {
      {"a 5-byte address", [](hosted::BedMap& m) { m.set("any/ip-address", opaque(Bytes(5))); },
       "no host name and no 4- or 16-byte address"},
      {"no port", [](hosted::BedMap& m) { m.value.erase(m.find("any/port")); }, "no 'any/port'"},
      {"port 0", [](hosted::BedMap& m) { m.setInt("any/port", 0); }, "relay port 0"},
      {"no session id", [](hosted::BedMap& m) { m.value.erase(m.find("rly/session-id")); },
       "no 'rly/session-id'"},
  };
  for (const auto& c : channels) {
    SCOPED_TRACE(c.name);
    CloudPeer peer(makeOffer(parts), loopbackOptions());
    hosted::BedMap channel;
    channel.setInt("any/port", 5999);
    channel.set("any/ip-address", opaque({127, 0, 0, 1}));
    channel.set("rly/shared-secret", opaque({1, 2}));
    channel.set("rly/session-id", opaque({3}));
    // The channel is complete up to here and the edit spoils one entry, so the error text belongs
    // to that entry. Each row has to supply an edit, as it is called without a null test.
    c.edit(channel);
    try {
      peer.connectRelay(encode(channel));
      ADD_FAILURE() << "joined";
    } catch (const ViewerError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace refviewer
