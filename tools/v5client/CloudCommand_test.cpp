// The refviewer command's cloud transport from its command line to
// ServerInit: the fake cloud's Rendezvous service brokers, the server's long
// poll and its ends of the paths are played here with the server's own
// pieces (ICE end and SCTP connector, data-relay connector through the fake
// relay, the RA4-PSK factory), and the command reaches the desktop by the
// direct path, or by the data relay once its checks have failed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "kqcore/base/io/TcpConnector.h"
#include "kqcore/libs/rfbsec/Ra4TestKit_test.h"
#include "libs/hosted/DataRelayTestUtil_test.h"
#include "libs/hosted/FakeCloud_test.h"
#include "libs/hosted/PeerUserData.h"
#include "tools/refviewer/CloudServerEnd_test.h"
#include "tools/refviewer/ViewerCommand.h"
#include "tools/v5client/CommandLayer.h"
#include "tools/v5client/PskServer_test.h"

namespace v5client {
namespace {

using namespace refviewer::cloudtest;

constexpr int kServerBits = PskServer::kKeyBits;

// The command's output and error text.
struct Captured {
  Captured() : out(tmpfile()), err(tmpfile()) {}
  ~Captured() {
    fclose(out);
    fclose(err);
  }
  static std::string text(FILE* f) {
    std::string s;
    rewind(f);
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, f)) s.append(buf, n);
    return s;
  }
  FILE* out;
  FILE* err;
};

TEST(V5CloudCommand, TheCommandReachesTheDesktopByEitherPath) {
  hosted::test::FakeCloud fake({"http"});
  if (!fake.ok()) GTEST_SKIP() << fake.error();
  hosted::test::FakeRelay relay(R"({"chan": {"secret": "relay pw"}})");
  ASSERT_TRUE(relay.ok());
  PskServer pskServer;

  for (bool relayed : {false, true}) {
    SCOPED_TRACE(relayed ? "data relay" : "direct");
    io::FdSelectManager loop;
    refviewer::ViewerCommand command;
    command.layerFactory = layerForCommand;
    std::string relayArg = "127.0.0.1:" + std::to_string(relay.port()) + ",chan";
    setenv("KQ_TEST_RELAY_SECRET", "relay pw", 1);
    std::vector<const char*> args = {"refviewer",
                                     "-proto",
                                     "5.0",
                                     "-updates",
                                     "0",
                                     "-timeout",
                                     "20000",
                                     "-cloud",
                                     nullptr,
                                     "-cloudbind",
                                     "127.0.0.1",
                                     "-cloudrelay",
                                     nullptr,
                                     "-cloudrelaysecretenv",
                                     "KQ_TEST_RELAY_SECRET",
                                     "-clouduser",
                                     "Vic",
                                     "-cloudemail",
                                     "vic@example.test",
                                     "-cloudcondition",
                                     "vessin",
                                     "srv"};
    std::string url = fake.url(0, "/rdv");
    args[8] = url.c_str();
    args[12] = relayArg.c_str();
    std::string error;
    ASSERT_TRUE(command.parse(int(args.size()), args.data(), &error)) << error;
    Captured io;
    std::atomic<bool> done{false};
    int status = -1;
    std::thread viewer([&] {
      status = command.run(-1, io.out, io.err);
      done = true;
    });

    // The complete-offer action, then the server's offer with the next poll.
    std::vector<hosted::BedMap*> actions;
    hosted::BedPtr reply;
    for (int i = 0; i < 20 && actions.empty(); i++)
      actions = actionsOf(reply = serverPoll(fake.port(0), pollBody({})));
    ASSERT_EQ(actions.size(), 1u);
    int64_t id = actions[0]->get("rns/complete-correlation-id").asInt().value;
    ServerChecks server;
    OfferParts parts;
    parts.records = {udpRecord(server.address)};
    parts.keyHash = sha256Of(rfbsec::ra4test::rsaKey(kServerBits));
    parts.edit = [&](hosted::BedMap& offer, hosted::BedMap&) {
      offer.setInt("rns/complete-correlation-id", id);
    };
    actions = actionsOf(reply = serverPoll(fake.port(0), pollBody(decode(makeOffer(parts)))));
    for (int i = 0; i < 20 && actions.empty(); i++)
      actions = actionsOf(reply = serverPoll(fake.port(0), pollBody({})));
    ASSERT_EQ(actions.size(), 1u);
    ASSERT_EQ(typeOf(actions[0]), "rendezvous/peer/peer-to-peer-connect-action");
    // Who the viewer is, as the server's rendezvous client reads it.
    std::unique_ptr<hosted::PeerUserData> user = hosted::PeerUserData::fromAction(*actions[0]);
    ASSERT_TRUE(user);
    EXPECT_STREQ(user->name.c_str(), "Vic");
    EXPECT_STREQ(user->email.c_str(), "vic@example.test");
    EXPECT_EQ(user->conditions.count(plat::String("vessin")), 1u);
    hosted::BedMap& answer = actions[0]->get("rns/offer").asMap();
    hosted::BedPtr app = decode(bytesOf(answer.get("any/application-data").asOpaque().value));
    Bytes viewerPsk = bytesOf(app->asMap().get("any/rfb-psk").asOpaque().value);
    Bytes viewerHash = bytesOf(app->asMap().get("any/rfb-rsa-sha256").asOpaque().value);

    // What the server's offer callback adds to the connected transport.
    std::unique_ptr<rfbsec::test::V5Owner> owner;
    auto serve = [&](io::Io* stream) {
      owner = pskServer.accept(stream, parts.psk, viewerPsk, viewerHash, "cloud desk");
    };
    hosted::test::Reports reports;
    std::unique_ptr<hosted::DataRelayConnector> connector;
    if (!relayed) {
      server.onConnected = [&](io::Io* stream) {
        server.io = nullptr;
        serve(stream);
      };
      server.start(ServerView(encode(actions[0]->get("rns/offer"))), parts.secret);
    } else {
      // The server leaves the checks unanswered; the viewer's relay request
      // names the connection by its secret half's hash and the channel.
      actions.clear();
      for (int i = 0; i < 40 && actions.empty() && !done; i++)
        actions = actionsOf(reply = serverPoll(fake.port(0), pollBody({})));
      ASSERT_EQ(actions.size(), 1u) << Captured::text(io.err);
      ASSERT_EQ(typeOf(actions[0]), "data-relay/channel/data-relay-connect-action");
      EXPECT_TRUE(hosted::PeerUserData::fromAction(*actions[0])) << "the relay request too";
      hosted::BedMap& channel = actions[0]->get("rly/channel-end-address").asMap();
      EXPECT_EQ(channel.get("any/port").asInt().value, relay.port());
      connector = std::make_unique<hosted::DataRelayConnector>(
          new io::TcpAddrConnector(io::IpInfo("127.0.0.1", relay.port()), "relay.test"),
          channel.get("rly/session-id").asOpaque().value,
          channel.get("rly/shared-secret").asOpaque().value);
      reports.onReport = [&] {
        if (reports.io) serve(reports.io);
      };
      connector->start(&reports);
    }
    iotest::runUntil(
        loop, [&] { return done.load(); }, 30000, 5);
    viewer.join();
    std::string out = Captured::text(io.out), err = Captured::text(io.err);
    EXPECT_EQ(status, 0) << err;
    EXPECT_NE(out.find("protocol 5.0, desktop \"cloud desk\", 64x32"), std::string::npos) << out;
    // The viewer has hung up by now: the server went past authentication.
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->authenticatedCalls, 1);
    EXPECT_NE(err.find(relayed ? "cloud: data relay to srv" : "cloud: direct path to srv"),
              std::string::npos)
        << err;
    iotest::runUntil(
        loop, [&] { return owner->conn.getState() == rfb::SConnection::kClosed; }, 10000, 5);
    owner.reset();
    connector.reset();
  }
}

}  // namespace
}  // namespace v5client
