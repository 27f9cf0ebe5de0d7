// Cloud viewers reach the real server program through the fake cloud: the
// server with its agent on an Xvfb desktop, joined with -joincloud first and
// listening at the fake Rendezvous service, the fake's STUN/TURN server and
// data relay, and the reference viewer program with its cloud transport.
// Through the network namespaces the server sits behind a masquerading NAT
// and the cloud and the viewer on the public side (each with an address of
// its own); each path is forced by dropping UDP with nft. On loopback the
// relayed paths run as well. Each session logs in with a password over a
// pre-shared-key suite, and its picture is the desktop's pixel for pixel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kqcore/base/os/FirstLineChild_test.h"
#include "kqcore/base/plat/Base64.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/plat/JsonValue.h"
#include "libs/hosted/AuditTestUtil_test.h"
#include "libs/hosted/Bed.h"
#include "libs/hosted/FakeCloud_test.h"
#include "libs/hosted/FakeRelay_test.h"
#include "libs/hosted/native/NatNetns_test.h"
#include "libs/hosted/native/TurnTestUtil_test.h"
#include "libs/hostedremoteaccess/CloudPackage_test.h"
#include "libs/qorSvr/RunProgram_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "libs/qorSvr/ServerCopy_test.h"
#include "libs/qorSvr/TestUser_test.h"
#include "libs/qorSvr/XwdCapture_test.h"

#ifndef ACCT_TEST_DIR
#error "ACCT_TEST_DIR names libs/hostedremoteaccess/test"
#endif

namespace qorSvr {
namespace {

using hosted::test::NatNetwork;
using hosted::test::StunTurnFake;
using hosted::test::FakeCloud;
using hosted::test::FakeRelay;
using hosted::test::FakeRequest;
namespace hra = hostedremoteaccess::test;

// Far ahead of the test run, so that a token file is not refused as expired.
const long long kExpires = 4102444800;
const char* const kRelaySecret = "relay-secret-Zq81";
// The key of PasswordConfig is 1024 bits: the 128-bit suite.
const char* const kSuite = "RA4-PSK_128";

std::string jsonBytes(const std::string& bytes) {
  return "{\"$bytes\": \"" +
         std::string(plat::base64Encode(int(bytes.size()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()))
                         .c_str()) +
         "\"}";
}
std::string addressJson(const std::string& ipv4) {
  unsigned char b[4];
  inet_pton(AF_INET, ipv4.c_str(), b);
  return jsonBytes(std::string(reinterpret_cast<const char*>(b), 4));
}
std::string base64Text(const std::string& bytes) {
  return plat::base64Encode(int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.data()))
      .c_str();
}
std::string hexText(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool waitFor(const std::function<bool()>& done, int seconds) {
  for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end; sleepMs(100))
    if (done()) return true;
  return done();
}

// One session's outcome as the viewer program reported it.
struct Session {
  int rc = -1;
  std::string out, err;
  long diff = -1;
};

// The whole scene. In the namespaces the test's thread stays in the public
// one (where the fake's control socket is) and enters the server's to start
// what lives there; the server reaches the fake's HTTPS node, whose
// certificate names 127.0.0.1, through a forwarder on its own loopback.
class CloudServeScene : public ::testing::Test {
 protected:
  explicit CloudServeScene(bool netns) : netns_(netns) {}

  void SetUp() override {
    if (netns_) {
      net.emplace(true);
      if (!net->ok()) GTEST_SKIP() << "network namespaces: " << net->whyNot();
      inPublic = std::make_unique<NatNetwork::Enter>(*net, NatNetwork::kPublic);
      ASSERT_TRUE(inPublic->ok());
    }
    cloudHost = netns_ ? NatNetwork::kCloudAddress : "127.0.0.1";
    fake =
        std::make_unique<FakeCloud>(std::vector<std::string>{"https", "http"},
                                    ACCT_TEST_DIR "/fakedir.py", netns_ ? "0.0.0.0" : "127.0.0.1");
    if (!fake->ok()) GTEST_SKIP() << fake->error();
    stunTurn = std::make_unique<StunTurnFake>(std::vector<std::string>{}, cloudHost.c_str());
    ASSERT_TRUE(stunTurn->ok()) << "the fake STUN/TURN server did not start";
    relay =
        std::make_unique<FakeRelay>(std::string(R"({"chan": {"secret": ")") + kRelaySecret + "\"}}",
                                    ", \"host\": \"" + cloudHost + "\"");
    ASSERT_TRUE(relay->ok()) << "the fake data relay did not start";
    if (netns_) {
      NatNetwork::Enter inServer(*net, NatNetwork::kServer);
      std::string line =
          os::test::startReadingFirstLine({"python3", HOSTED_TEST_DIR "/fakecloud/forward.py",
                                           "127.0.0.1", std::to_string(fake->port(0)), cloudHost},
                                          &forwarderPid);
      ASSERT_EQ(line, "listening " + std::to_string(fake->port(0)));
    }
    ASSERT_NO_FATAL_FAILURE(serveCloud());

    copy = std::make_unique<ServerCopy>();
    plat::FileTestDir tmp;
    std::string package = (tmp / "CloudConfig.pkg").c_str();
    std::ofstream(package, std::ios::binary) << hra::cloudPackage(*fake);
    ASSERT_TRUE(copy->ok() && copy->addBeside("CloudConfig.pkg", package));
    ASSERT_NE(user.uid(), 0u) << "useradd failed";
    ASSERT_TRUE(home.ok());
    ASSERT_EQ(chown(home.path().c_str(), user.uid(), user.uid()), 0);
    ASSERT_NO_FATAL_FAILURE(joinAndServe());
  }
  void TearDown() override {
    if (server.pid() > 0) {
      server.signal(SIGTERM);
      server.wait(60);
    }
    term.reset();
    if (netns_ && net && net->ok()) {
      NatNetwork::Enter inServer(*net, NatNetwork::kServer);
      x.reset();
    }
    x.reset();
    os::test::stopChild(forwarderPid);
    relay.reset();
    stunTurn.reset();
    fake.reset();
    inPublic.reset();
  }

  // Node 0 serves configurations naming the directory and Discovery, which
  // names the Rendezvous service "/rdv" (where the TURN reservations go too)
  // and the fake STUN server.
  void serveCloud() {
    ASSERT_TRUE(hra::serveDirectoryList(*fake, fake->url(0, "/node0"), fake->url(0, "/init")));
    ASSERT_TRUE(fake->op(R"({"op": "directory_set", "tokens": {")" + token + R"(": "team-1"}})"));
    ASSERT_TRUE(fake->discoverySet(
        "/init", "{\"discovery\": {\"dsy/service-uri\": \"" + fake->url(0, "/dsy") + "\"}}"));
    std::string at = ", \"any/port\": " + std::to_string(stunTurn->address().port()) +
                     ", \"any/ip-address\": " + addressJson(cloudHost);
    ASSERT_TRUE(fake->discoverySet(
        "/dsy", "{\"rendezvous\": {\"dsy/service-uri\": \"" + fake->url(0, "/rdv") +
                    "\"}, \"stun\": {\"dsy/service-uri\": \"https://stun.example:8443/stun\", "
                    "\"dsy/status\": {\"stn/stun-params\": {\"any/valid-for-secs\": 3600, "
                    "\"stn/att-username\": \"stun user\", \"stn/password\": \"" +
                    StunTurnFake::kPassword + "\"" + at + "}}}}"));
    ASSERT_TRUE(fake->op(
        "{\"op\": \"turn_set\", \"prefix\": \"/rdv\", \"params\": "
        "{\"stn/att-access-token\": " +
        jsonBytes(StunTurnFake::kToken) + ", \"stn/att-username\": \"" + StunTurnFake::kUser +
        "\", \"stn/mac-key\": " + jsonBytes(StunTurnFake::kMacKey) + at + "}}"))
        << fake->error();
  }

  // Runs `body` with the thread in the server's namespace (or where it is).
  void inServerSide(const std::function<void()>& body) {
    if (!netns_) return body();
    NatNetwork::Enter inServer(*net, NatNetwork::kServer);
    ASSERT_TRUE(inServer.ok());
    body();
  }

  // The join as the account, then its server on a fresh desktop with a
  // terminal on it, logging everything.
  void joinAndServe() {
    std::string tokenFile = (home / "token").c_str();
    std::ofstream(tokenFile) << token;
    ASSERT_EQ(chown(tokenFile.c_str(), user.uid(), user.uid()), 0);
    ASSERT_EQ(chmod(tokenFile.c_str(), 0600), 0);
    for (const std::string& p : {passwords.dir.dir(), passwords.path})
      ASSERT_EQ(chown(p.c_str(), user.uid(), user.uid()), 0);
    inServerSide([&] {
      RunProgram join;
      join.asUser = user.uid();
      join.env = {{"HOME", home.path().c_str()}};
      // The store is the mode's own: the join is made in the server's mode.
      join.start(copy->path(), {"-virtual", "-joincloud", "_force", tokenFile});
      ASSERT_EQ(join.wait(120), 0) << join.err();

      x.emplace();
      ASSERT_FALSE(x->name().empty()) << "Xvfb could not be started";
      term = std::make_unique<RunProgram>();
      term->env = {{"DISPLAY", x->name()}};
      term->start("/usr/bin/xterm", {"-geometry", "30x4+0+0", "-e", "sh", "-c", "sleep 600"});

      server.asUser = user.uid();
      server.env = {{"HOME", home.path().c_str()}, {"DISPLAY", x->name()}};
      std::vector<std::string> args = {"-virtual",          "RfbPort=0",
                                       "Log=*:stderr:100",  "LogDir=" + server.dir(),
                                       "Desktop=cloudtest", "StartUI=0"};
      for (const std::string& a : passwords.args()) args.push_back(a);
      // Loopback is among the peers the TURN client skips by default.
      if (!netns_) args.push_back("_TurnSkipSubnets=");
      server.start(copy->path(), args);
    });
    ASSERT_EQ(chown(server.dir().c_str(), user.uid(), user.uid()), 0);
    ASSERT_TRUE(server.waitForStderr("Beginning listening as", 120)) << server.err();
    ASSERT_TRUE(server.waitForStderr("agent connected", 120)) << server.err();
    for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end; sleepMs(100)) {
      std::optional<Capture> c = captureScreen(x->name());
      if (c && c->at(4, 4) == 0xFFFFFF) break;
    }
    auto servers = plat::jsonAsObject(
        plat::jsonAsObject(fake->control(R"({"op": "directory_servers"})"))->get("servers"));
    ASSERT_EQ(servers->members().size(), 1u);
    serverId = servers->members().front().name.c_str();
    // The fake Rendezvous service knows a server by its principal.
    principal =
        plat::jsonAsObject(servers->members().front().value)->get("principal")->asString().c_str();
  }

  // One viewer session by `path` ("direct" or "turn" as the viewer asks,
  // "relay" straight to the data relay), until its picture is the desktop.
  // Each stays until nothing has changed for a while, as a person's would:
  // the success audit goes out after the login, and may wait about two
  // seconds for a connection of the server's pool.
  Session viewerSession(const std::string& path, int timeoutMs = 60000) {
    Session s;
    for (int round = 0; round < 5 && s.diff != 0; round++) {
      RunProgram viewer;
      viewer.env = {{"KQ_TEST_PW", kConfigPassword}, {"KQ_TEST_RELAY", kRelaySecret}};
      std::string ppm = viewer.dir() + "/screen.ppm";
      std::vector<std::string> args = {
          "-proto",
          "5.0",
          "-suite",
          kSuite,
          "-passwordenv",
          "KQ_TEST_PW",
          "-encodings",
          "raw,desktopsize,cursor",
          "-updates",
          "2",
          "-idle",
          "4000",
          "-ppm",
          ppm,
          "-timeout",
          std::to_string(timeoutMs),
          "-cloud",
          "http://" + cloudHost + ":" + std::to_string(fake->port(1)) + "/rdv",
          "-cloudpath",
          path,
          "-cloudrelay",
          cloudHost + ":" + std::to_string(relay->port()) + ",chan",
          "-cloudrelaysecretenv",
          "KQ_TEST_RELAY"};
      // The viewer's only candidate: on loopback the server reaches it
      // through TURN alone.
      args.push_back("-cloudbind");
      args.push_back(netns_ ? NatNetwork::kViewerAddress : "127.0.0.1");
      args.push_back(principal);
      viewer.start(REFVIEWER_PATH, args);
      s.rc = viewer.wait(180);
      s.out = viewer.out();
      s.err = viewer.err();
      if (s.rc != 0) return s;
      std::optional<Capture> picture = readPpm(ppm);
      std::optional<Capture> capture = captureScreen(x->name());
      if (!picture || !capture) return s;
      s.diff = differingPictures(*picture, *capture);
    }
    return s;
  }

  // The audit sink's events so far, each as its pairs.
  std::vector<std::map<std::string, std::string>> auditEvents() {
    std::vector<std::map<std::string, std::string>> out;
    for (const FakeRequest& r : hosted::test::auditPuts(*fake)) {
      std::map<std::string, std::string> m;
      for (const auto& [k, v] : hosted::test::fakePairs(r)) m[k] = v;
      out.push_back(m);
    }
    return out;
  }
  static std::string get(const std::map<std::string, std::string>& m, const char* key) {
    auto i = m.find(key);
    return i == m.end() ? "(absent)" : i->second;
  }

  // Every pre-shared key and shared secret of the offers and answers the
  // fake carried, and the principal's password from its polls.
  std::vector<std::string> secretsSeen() {
    std::vector<std::string> out;
    std::function<void(const plat::JsonValue&, const std::string&)> walk =
        [&](const plat::JsonValue& v, const std::string& key) {
          const auto* o = dynamic_cast<const plat::JsonObject*>(&v);
          if (const auto* a = dynamic_cast<const plat::JsonArray*>(&v))
            for (const auto& e : a->elements()) walk(*e, key);
          if (!o) return;
          if (auto b = o->getOptional("$bytes")) {
            plat::MBuf<unsigned char> raw;
            if (!plat::base64Decode(b->asString().c_str(), &raw)) return;
            std::string bytes(reinterpret_cast<const char*>(raw.data()), size_t(raw.length()));
            if (key == "rns/shared-secret" || key == "any/rfb-psk") out.push_back(bytes);
            if (key == "any/application-data") {
              hosted::BedReader reader(int(raw.length()), raw.data());
              hosted::BedPtr app = hosted::decodeBed(reader, hosted::bedContentType, true);
              const hosted::BedMap& map = app->asMap();
              if (auto psk = map.find("any/rfb-psk"); psk != map.end()) {
                const auto& k = psk->value->asOpaque().value;
                out.emplace_back(reinterpret_cast<const char*>(k.data()), size_t(k.length()));
              }
            }
            return;
          }
          for (const plat::JsonMember& m : o->members()) walk(*m.value, m.name.c_str());
        };
    auto state = fake->control(R"({"op": "rdv_state", "prefix": "/rdv"})");
    if (state) walk(*state, "");
    for (const FakeRequest& r : fake->log()) {
      if (r.bed) walk(*r.bed, "");
      const std::string* auth = r.header("Authorization");
      if (!auth || auth->rfind("Basic ", 0) != 0) continue;
      plat::MBuf<unsigned char> raw;
      if (!plat::base64Decode(auth->substr(6).c_str(), &raw)) continue;
      std::string pair(reinterpret_cast<const char*>(raw.data()), size_t(raw.length()));
      if (pair.find(':') != std::string::npos) out.push_back(pair.substr(pair.find(':') + 1));
    }
    return out;
  }

  // What each session must leave: the path in the server's log, one
  // success audit, and the session log's events in order.
  // `types`: each session's connection type, in order.
  void expectSessionsLogged(const std::vector<std::string>& types) {
    const size_t sessions = types.size();
    std::vector<std::map<std::string, std::string>> events;
    auto count = [&](const char* key, const char* value) {
      size_t n = 0;
      for (const auto& e : events) n += get(e, key) == value;
      return n;
    };
    waitFor(
        [&] {
          events = auditEvents();
          return count("eventType", "connection_end") >= sessions &&
                 count("event", "conn-success-v1") >= sessions;
        },
        30);
    std::string all;
    for (const auto& e : events) {
      for (const auto& [k, v] : e) all += k + "=" + v + " ";
      all += "\n";
    }
    EXPECT_EQ(count("event", "conn-success-v1"), sessions) << all;
    std::vector<std::string> steps, want;
    for (const auto& e : events)
      if (get(e, "eventType") != "(absent)")
        steps.push_back(get(e, "eventType") + " " + get(e, "connectionType") + " " +
                        get(e, "serverId"));
    for (const std::string& type : types)
      for (const char* step : {"connection_authentication_success", "connection_end"})
        want.push_back(std::string(step) + " " + type + " " + serverId);
    EXPECT_EQ(steps, want);
  }

  // None of the secrets in the server's log, in any of the usual spellings.
  void expectNoSecretInTheLog() {
    std::vector<std::string> secrets = secretsSeen();
    EXPECT_GE(secrets.size(), 3u) << "keys, secrets and the password were found";
    std::string log = server.err();
    std::string logLower = lower(log);
    for (const std::string& s : secrets) {
      ASSERT_GE(s.size(), 8u);
      bool printable =
          std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
      if (printable) {
        EXPECT_EQ(log.find(s), std::string::npos) << s;
      }
      EXPECT_EQ(logLower.find(hexText(s)), std::string::npos) << hexText(s);
      EXPECT_EQ(log.find(base64Text(s)), std::string::npos) << base64Text(s);
    }
  }

  bool netns_;
  std::optional<NatNetwork> net;
  std::unique_ptr<NatNetwork::Enter> inPublic;
  std::string cloudHost;
  std::unique_ptr<FakeCloud> fake;
  std::unique_ptr<StunTurnFake> stunTurn;
  std::unique_ptr<FakeRelay> relay;
  pid_t forwarderPid = -1;
  std::unique_ptr<ServerCopy> copy;
  const std::string token = hra::joinToken("team-1", kExpires);
  TestUser user;
  plat::FileTestDir home;
  PasswordConfig passwords;
  std::optional<Xvfb> x;
  std::unique_ptr<RunProgram> term;
  RunProgram server;
  std::string serverId, principal;
};

class CloudServeLoopback : public CloudServeScene {
 protected:
  CloudServeLoopback() : CloudServeScene(false) {}
};

// The relayed paths on loopback: the data relay straight away, and a TURN
// offer with the skipped subnets cleared (the server's host sockets may
// reach the viewer's loopback candidate first: either pair may win there);
// then the secrets.
TEST_F(CloudServeLoopback, RelayedPathsShowTheDesktopAndKeepSecretsOutOfTheLog) {
  std::vector<std::string> types;
  for (const char* path : {"relay", "turn"}) {
    SCOPED_TRACE(path);
    size_t logAt = server.err().size();
    Session s = viewerSession(path);
    ASSERT_EQ(s.rc, 0) << s.err << "\n" << server.err().substr(logAt);
    EXPECT_EQ(s.diff, 0);
    EXPECT_NE(s.out.find("protocol 5.0, desktop "), std::string::npos) << s.out;
    std::string log = server.err().substr(logAt);
    if (std::string(path) == "relay") {
      EXPECT_NE(s.err.find("cloud: data relay to "), std::string::npos) << s.err;
      EXPECT_NE(log.find("Data-Relay connection succeeded via 127.0.0.1"), std::string::npos);
      types.push_back("data_relay_connection");
    } else {
      EXPECT_NE(s.err.find("cloud: direct path to "), std::string::npos) << s.err;
      EXPECT_NE(log.find("TURN reservation succeeded"), std::string::npos);
      EXPECT_FALSE(stunTurn->find({"\"Allocate\""}).empty()) << "no TURN allocation";
      size_t ice = log.find("ICE succeeded, creating new SCTP connection to ");
      ASSERT_NE(ice, std::string::npos) << log;
      bool relayed = log.substr(ice, log.find('\n', ice) - ice).find(" (via ") != std::string::npos;
      types.push_back(relayed ? "data_relay_connection" : "peer_to_peer_connection");
    }
  }
  EXPECT_NE(server.err().find(std::string("Choosing cipher suite ") + kSuite), std::string::npos);
  expectSessionsLogged(types);
  expectNoSecretInTheLog();
}

class CloudServeNetns : public CloudServeScene {
 protected:
  CloudServeNetns() : CloudServeScene(true) {}
};

// Three ways through the masquerade, each narrower than the one before:
// the direct UDP pair; with UDP between the viewer and the NAT dropped, the
// TURN relay; with all of the viewer's UDP dropped, the data relay after
// the checks have failed.
TEST_F(CloudServeNetns, ThreeWaysThroughTheNat) {
  // A viewer that falls back waits out its checks first, and must ask for
  // the relay while the server still holds its offer (ten seconds).
  const std::string viewer = NatNetwork::kViewerAddress;
  struct Case {
    const char* path;
    std::function<bool()> narrow;
    int timeoutMs;
    const char* viewerSays;
    const char* serverSays;
    const char* type;
  } cases[] = {
      {"direct", [] { return true; }, 60000, "cloud: direct path to ",
       "ICE succeeded, creating new SCTP connection to ", "peer_to_peer_connection"},
      {"turn",
       [&] {
         return net->dropUdpWhere(NatNetwork::kNat, "forward", "ip saddr " + viewer) &&
                net->dropUdpWhere(NatNetwork::kNat, "forward", "ip daddr " + viewer) &&
                net->dropUdpWhere(NatNetwork::kNat, "input", "ip saddr " + viewer);
       },
       60000, "cloud: direct path to ", " (via ", "data_relay_connection"},
      {"direct",
       [&] { return net->dropUdpWhere(NatNetwork::kPublic, "output", "ip saddr " + viewer); }, 6000,
       "cloud: data relay to ", "Data-Relay connection succeeded via ", "data_relay_connection"},
  };
  std::vector<std::string> types;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.serverSays);
    ASSERT_TRUE(c.narrow()) << "nft";
    size_t logAt = server.err().size();
    Session s = viewerSession(c.path, c.timeoutMs);
    ASSERT_EQ(s.rc, 0) << s.err << "\n" << server.err().substr(logAt);
    types.push_back(c.type);
    EXPECT_EQ(s.diff, 0);
    EXPECT_NE(s.err.find(c.viewerSays), std::string::npos) << s.err;
    std::string log = server.err().substr(logAt);
    EXPECT_NE(log.find(c.serverSays), std::string::npos) << log;
    if (types.size() == 1) {
      EXPECT_EQ(log.find(" (via "), std::string::npos) << "not relayed";
    }
  }
  expectSessionsLogged(types);
  expectNoSecretInTheLog();
}

}  // namespace
}  // namespace qorSvr
