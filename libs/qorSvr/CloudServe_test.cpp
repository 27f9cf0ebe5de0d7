// The server program joined to the fake cloud and reached by the reference
// viewer through it, on loopback: the relayed path through the fake TURN
// server (the server's TURN client told to serve loopback peers) and the
// data relay. The direct path needs a host candidate, which loopback never
// is: the namespace tests take it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/qorSvr/CloudServeSupport_test.h"

namespace qorSvr {
namespace {

using cloudtest::CloudFake;
using cloudtest::CloudPath;
using cloudtest::CloudServe;
using cloudtest::CloudServerCopy;
using cloudtest::CloudViewerRun;

class CloudServeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cloud = new CloudFake;
    if (cloud->ok()) copy = new CloudServerCopy(cloud->fake());
  }
  static void TearDownTestSuite() {
    delete copy;
    copy = nullptr;
    delete cloud;
    cloud = nullptr;
  }
  void SetUp() override {
    if (!cloud->ok()) GTEST_SKIP() << cloud->error();
    ASSERT_TRUE(copy->ok());
    ASSERT_TRUE(cloud->reset()) << cloud->fake().error();
    serve = std::make_unique<CloudServe>(*cloud, *copy);
  }
  void TearDown() override { serve.reset(); }

  // The server started and joined; false after a failure.
  bool listening(const std::vector<std::string>& extra = {}) {
    return serve->start(extra) && serve->join();
  }

  static inline CloudFake* cloud = nullptr;
  static inline CloudServerCopy* copy = nullptr;
  std::unique_ptr<CloudServe> serve;
};

// A viewer that knows only the server's cloud identity sees the desktop by
// either path, over a pre-shared-key suite after the password login; each
// session is reported to the audit sink once, and the server's log names
// the path and holds no secret.
TEST_F(CloudServeTest, EveryPathShowsTheDesktop) {
  // No host records: the machine's own addresses would reach a viewer on
  // loopback directly.
  ASSERT_TRUE(listening({"_CloudConnTypes=UdpRelay,TcpRelay"}));
  struct Case {
    CloudPath path;
    std::vector<std::string> serverSays;
    const char* viewerSays;
  } cases[] = {
      {CloudPath::Turn,
       {"ICE succeeded, creating new SCTP connection to ", " (via "},
       "cloud: direct path to "},
      {CloudPath::Relay,
       {"Data-Relay connection succeeded via 127.0.0.1"},
       "cloud: data relay to "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(cloudtest::pathName(c.path));
    size_t said = serve->logged(c.serverSays);
    size_t successes = cloud->eventCount("conn-success-v1");
    int sessions = 0;
    CloudViewerRun last;
    EXPECT_EQ(serve->differsFromDisplay(c.path, &sessions, &last), 0);
    EXPECT_NE(last.err.find(c.viewerSays), std::string::npos) << last.err;
    EXPECT_EQ(serve->logged(c.serverSays), said + size_t(sessions)) << serve->server.err();
    EXPECT_TRUE(cloudtest::waitFor(
        [&] { return cloud->eventCount("conn-success-v1") == successes + size_t(sessions); }, 30))
        << cloud->eventsText();
  }
  EXPECT_GE(serve->logged("Choosing cipher suite RA4"), 2u);
  EXPECT_EQ(serve->logged("Choosing cipher suite RA4"),
            serve->logged(std::vector<std::string>{"Choosing cipher suite RA4", "-PSK_"}));

  std::string log = serve->server.err();
  std::string principalSecret = cloudtest::serverField(cloud->fake(), serve->serverId, "secret");
  ASSERT_FALSE(principalSecret.empty());
  for (const std::string& secret :
       {std::string(kConfigPassword), std::string(cloudtest::kRelaySecret), principalSecret,
        serve->account.token})
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log shows a secret";
  EXPECT_EQ(serve->stop(), 0);
}

// With "None" as the only login a cloud viewer is still refused: the
// cloud connection always asks for a login.
TEST_F(CloudServeTest, ACloudViewerIsNeverLetInWithoutALogin) {
  ASSERT_TRUE(listening({"_CloudConnTypes=UdpRelay,TcpRelay", "Authentication=None"}));
  CloudViewerRun r = serve->viewer(CloudPath::Relay, "");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_EQ(r.out.find("protocol 5.0, desktop"), std::string::npos) << r.out;
  EXPECT_EQ(serve->logged(std::vector<std::string>{"authenticated: [tvqcloud:"}), 0u)
      << serve->server.err();
  EXPECT_EQ(serve->logged(std::vector<std::string>{"disconnected: [tvqcloud:"}), 1u)
      << r.err << serve->server.err();
  EXPECT_EQ(cloud->eventCount("conn-success-v1"), 0u);
}

// The settings that govern cloud access, changed while the server runs:
// without the relays the polls offer no data relay and a viewer asking for
// it is not let in; a change that leaves the types as they are resets
// nothing; without AllowCloudRfb the server stops polling.
TEST_F(CloudServeTest, TheCloudSettingsTakeEffectWhileTheServerRuns) {
  ASSERT_TRUE(listening());
  auto lastPollOffersRelay = [&] {
    auto polls = cloud->polls();
    return !polls.empty() && polls.back() &&
           plat::jsonAsObject(polls.back())->getOptional("rns/data-relay-offer") != nullptr;
  };
  EXPECT_TRUE(lastPollOffersRelay());
  const char* reset = "Resetting Rendezvous to change allowed connection types";

  size_t polls = cloud->pollCount();
  ASSERT_TRUE(serve->setConfig({"AllowCloudRelay=0"}));
  ASSERT_TRUE(serve->server.waitForStderr(reset, 30)) << serve->server.err();
  EXPECT_TRUE(
      cloudtest::waitFor([&] { return cloud->pollCount() > polls && !lastPollOffersRelay(); }, 30))
      << "the new listener's polls offer no data relay";
  CloudViewerRun relayed = serve->viewer(CloudPath::Relay, kConfigPassword, {"-timeout", "10000"});
  EXPECT_NE(relayed.rc, 0) << relayed.out;
  EXPECT_EQ(serve->logged(std::vector<std::string>{"connected: [tvqcloud:"}), 0u)
      << serve->server.err();

  // The same types by another setting: no reset.
  ASSERT_TRUE(serve->setConfig({"AllowCloudRelay=0", "_CloudConnTypes=PeerToPeer,TcpRelay"}));
  sleepMs(1500);
  EXPECT_EQ(serve->logged(reset), 1u);

  ASSERT_TRUE(serve->setConfig({"AllowCloudRfb=0"}));
  ASSERT_TRUE(serve->server.waitForStderr("Stopped listening as [" + serve->serverId + "]", 30))
      << serve->server.err();
  sleepMs(500);
  polls = cloud->pollCount();
  sleepMs(6000);
  EXPECT_EQ(cloud->pollCount(), polls) << "no polls without AllowCloudRfb";
}

// The status command beside the listening server still answers; leaving
// the team tells the server, which stops listening.
TEST_F(CloudServeTest, StatusBesideTheServerAndLeavingStopsTheListening) {
  ASSERT_TRUE(listening());
  cloudtest::Outcome status = serve->account.command({"-cloudstatus", "_force"});
  ASSERT_EQ(status.rc, 0) << status.err;
  EXPECT_NE(status.out.find("\"CloudJoined\":true"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\"ServerId\":\"" + serve->serverId + "\""), std::string::npos)
      << status.out;

  cloudtest::Outcome left = serve->account.command({"-leavecloud", "_force"});
  ASSERT_EQ(left.rc, 0) << left.err;
  ASSERT_TRUE(serve->server.waitForStderr("Stopped listening as [" + serve->serverId + "]", 30))
      << serve->server.err();
  sleepMs(500);
  size_t polls = cloud->pollCount();
  sleepMs(6000);
  EXPECT_EQ(cloud->pollCount(), polls);
  EXPECT_GT(serve->server.pid(), 0) << "the server keeps running";
}

// An end-connection action naming a viewer and this server closes that
// viewer's session alone; one without a server id closes every session.
TEST_F(CloudServeTest, AnEndConnectionActionClosesTheNamedSessionOrAll) {
  ASSERT_TRUE(listening({"_CloudConnTypes=UdpRelay,TcpRelay"}));
  RunProgram alice, bob;
  serve->startLastingViewer(alice, CloudPath::Relay, "alice@cloud.test");
  ASSERT_TRUE(serve->server.waitForStderr("authenticated: [tvqcloud:alice%40cloud.test]", 60))
      << alice.err() << serve->server.err();
  serve->startLastingViewer(bob, CloudPath::Turn, "bob@cloud.test");
  ASSERT_TRUE(serve->server.waitForStderr("authenticated: [tvqcloud:bob%40cloud.test]", 60))
      << bob.err() << serve->server.err();

  ASSERT_TRUE(cloud->rdvOp("rdv_end_connection",
                           "\"viewer_id\": \"alice@cloud.test\", "
                           "\"server_id\": \"" +
                               serve->serverId + "\""));
  ASSERT_TRUE(serve->server.waitForStderr("Received action to end a connection", 30));
  EXPECT_GE(alice.wait(30), 0) << "alice's session is closed";
  EXPECT_TRUE(serve->server.waitForStderr("disconnected: [tvqcloud:alice%40cloud.test]", 10));
  sleepMs(1000);
  EXPECT_FALSE(processEnded(bob.pid())) << "bob's session goes on";
  EXPECT_EQ(serve->logged("disconnected: [tvqcloud:bob%40cloud.test]"), 0u) << serve->server.err();

  size_t polls = cloud->pollCount();
  ASSERT_TRUE(cloud->rdvOp("rdv_end_connection", "\"viewer_id\": \"alice@cloud.test\""));
  EXPECT_GE(bob.wait(30), 0) << "without a server id every session is closed";
  EXPECT_TRUE(serve->server.waitForStderr("disconnected: [tvqcloud:bob%40cloud.test]", 10));
  EXPECT_EQ(serve->logged("Received action to end a connection"), 2u);
  EXPECT_TRUE(cloudtest::waitFor([&] { return cloud->pollCount() > polls; }, 30))
      << "the listener polls on";
}

// Viewers that send a malformed answer, a relay channel with a 5-byte
// address or a principal that is no text fail alone: a viewer connecting
// at the same moment sees the desktop, and the listener polls on.
TEST_F(CloudServeTest, ABadViewerFailsAloneWhileAnotherConnects) {
  ASSERT_TRUE(listening({"_CloudConnTypes=UdpRelay,TcpRelay"}));
  RunProgram good;
  cloudtest::startCloudViewer(good, *cloud, {}, serve->principal, CloudPath::Relay, kConfigPassword,
                              {}, good.dir() + "/screen.ppm");
  // The server's offer for a new exchange, by the fake's viewer side.
  auto exchange = [&](bool dataRelay) {
    auto reply = cloud->rdv("rdv_connect", dataRelay ? "\"data_relay\": true" : "\"turn\": true");
    int id = reply ? plat::jsonAsObject(reply)->get("id")->asNumber().asInt() : -1;
    auto offer = cloud->rdv("rdv_offer", "\"id\": " + std::to_string(id) + ", \"wait_ms\": 30000");
    EXPECT_TRUE(offer && plat::jsonAsObject(offer)->get("ok")->asBool().value());
    return std::to_string(id);
  };
  const std::string channel =
      R"("channel": {"any/ip-address": {"$bytes": "AQIDBAU="}, "any/port": 9, )"
      R"("rly/shared-secret": {"$bytes": "eA=="}, "rly/session-id": {"$bytes": "eA=="}})";
  struct Bad {
    const char* what;
    bool dataRelay;
    std::string op, fields;
  } bad[] = {
      {"malformed answer", false, "rdv_answer", R"("offer": {"rns/peer-addresses": 7})"},
      {"5-byte relay address", true, "rdv_relay", channel},
      {"principal that is no text", false, "rdv_answer",
       R"("from": 42, "offer": {"rns/peer-addresses": []})"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    std::string id = exchange(b.dataRelay);
    EXPECT_TRUE(cloud->rdvOp(b.op, "\"id\": " + id + ", " + b.fields));
  }
  ASSERT_EQ(good.wait(120), 0) << good.err() << serve->server.err();
  EXPECT_NE(good.out().find("protocol 5.0, desktop"), std::string::npos) << good.out();
  EXPECT_EQ(serve->logged("Connection attempt from viewer@fake failed"), 1u) << serve->server.err();
  EXPECT_EQ(serve->logged("The relay channel has no usable address"), 1u);
  EXPECT_EQ(serve->logged("Connection attempt from (unknown) failed"), 1u);
  EXPECT_EQ(serve->logged("Failed listening as"), 0u) << serve->server.err();
  EXPECT_EQ(serve->logged("Illegal Rendezvous service data"), 0u);

  // The listener is still there: the next viewer comes in.
  CloudViewerRun next = serve->viewer(CloudPath::Relay);
  EXPECT_EQ(next.rc, 0) << next.err << serve->server.err();
}

}  // namespace
}  // namespace qorSvr
