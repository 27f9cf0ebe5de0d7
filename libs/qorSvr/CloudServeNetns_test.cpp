// The server program behind a masquerading NAT of network namespaces,
// joined to the fake cloud and reached through it by the reference viewer
// program three ways: the fake cloud (with its STUN/TURN server and data
// relay) and the viewer sit on the public side, each with an address of its
// own, and each path is forced by dropping UDP with nft. Each session logs
// in with a password over a pre-shared-key suite, its picture is the
// desktop's pixel for pixel, the audit sink holds its success and the
// session log its events, and the server's log at its most verbose holds
// none of the keys, secrets or the principal's password.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kqcore/base/os/FirstLineChild_test.h"
#include "kqcore/base/plat/Base64.h"
#include "kqcore/base/plat/JsonValue.h"
#include "libs/hosted/Bed.h"
#include "libs/hosted/native/NatNetns_test.h"
#include "libs/qorSvr/CloudNatServe_test.h"
#include "libs/qorSvr/CloudServeSupport_test.h"

namespace qorSvr {
namespace {

using cloudtest::CloudPath;
using cloudtest::CloudViewerRun;
using hosted::test::NatNetwork;

// The server's key is 2048 bits: the strongest pre-shared-key suite.
const char* const kSuite = "RA4-PSK_256";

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
std::string get(const hosted::test::AuditPairs& pairs, const char* key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return v;
  return "(absent)";
}

class CloudServeNetns : public ::testing::Test, protected cloudtest::CloudNatServe {
 protected:
  void SetUp() override {
    std::string why = startAll();
    if (cannotRun) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
  }
  void TearDown() override { stopAll(); }

  // One session by `path` until its picture is the desktop. Each stays
  // until nothing has changed for a while, as a person's would: the success
  // audit goes out after the login and may wait about two seconds for a
  // connection of the server's pool.
  long session(CloudPath path, int timeoutMs, CloudViewerRun* last) {
    long diff = -1;
    for (int round = 0; round < 3 && diff != 0; round++) {
      *last = serve->viewer(path, kConfigPassword,
                            {"-suite", kSuite, "-updates", "2", "-idle", "4000", "-timeout",
                             std::to_string(timeoutMs)});
      std::optional<Capture> capture = captureScreen(serve->x.name());
      if (!last->picture || !capture) return -1;
      diff = differing(*last->picture, *capture);
    }
    return diff;
  }

  // Every pre-shared key and shared secret of the offers and answers the
  // fake carried, and the principal's password from the server's requests.
  std::vector<std::string> secretsSeen() {
    std::vector<std::string> out;
    std::function<void(const plat::JsonValue&, const std::string&)> walk =
        [&](const plat::JsonValue& v, const std::string& key) {
          if (const auto* a = dynamic_cast<const plat::JsonArray*>(&v))
            for (const auto& e : a->elements()) walk(*e, key);
          const auto* o = dynamic_cast<const plat::JsonObject*>(&v);
          if (!o) return;
          auto b = o->getOptional("$bytes");
          if (!b) {
            for (const plat::JsonMember& m : o->members()) walk(*m.value, m.name.c_str());
            return;
          }
          plat::MBuf<unsigned char> raw;
          if (!plat::base64Decode(b->asString().c_str(), &raw)) return;
          if (key == "rns/shared-secret")
            out.emplace_back(reinterpret_cast<const char*>(raw.data()), size_t(raw.length()));
          if (key != "any/application-data") return;
          hosted::BedReader reader(int(raw.length()), raw.data());
          hosted::BedPtr app = hosted::decodeBed(reader, hosted::bedContentType, true);
          const hosted::BedMap& map = app->asMap();
          if (auto psk = map.find("any/rfb-psk"); psk != map.end()) {
            const auto& k = psk->value->asOpaque().value;
            out.emplace_back(reinterpret_cast<const char*>(k.data()), size_t(k.length()));
          }
        };
    for (const hosted::test::FakeRequest& r : cloud->fake().log()) {
      if (r.bed) walk(*r.bed, "");
      const std::string* auth = r.header("Authorization");
      if (!auth || auth->rfind("Basic ", 0) != 0) continue;
      plat::MBuf<unsigned char> raw;
      if (!plat::base64Decode(auth->substr(6).c_str(), &raw)) continue;
      std::string pair(reinterpret_cast<const char*>(raw.data()), size_t(raw.length()));
      if (pair.find(':') != std::string::npos) out.push_back(pair.substr(pair.find(':') + 1));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
};

// Three ways through the masquerade, each narrower than the one before:
// the direct UDP pair; with UDP between the viewer and the NAT dropped, the
// TURN relay; with all of the viewer's UDP dropped, the data relay after
// the checks have failed. Then the audit, the session log and the secrets.
TEST_F(CloudServeNetns, ThreeWaysThroughTheNat) {
  const std::string viewer = NatNetwork::kViewerAddress;
  struct Case {
    const char* name;
    CloudPath path;
    std::function<bool()> narrow;
    // A viewer that falls back waits out its checks first, and must ask
    // for the relay while the server still holds its offer (ten seconds).
    int timeoutMs;
    const char* viewerSays;
    std::vector<std::string> serverSays;
    // The session log's connection type and viewer address.
    const char* type;
    const char* viewerIp;
  } cases[] = {
      {"direct",
       CloudPath::Direct,
       [] { return true; },
       60000,
       "cloud: direct path to ",
       {"ICE succeeded, creating new SCTP connection to 198.19.0.3:"},
       "peer_to_peer_connection",
       NatNetwork::kViewerAddress},
      {"turn",
       CloudPath::Turn,
       [&] {
         return nat->dropUdpWhere(NatNetwork::kNat, "forward", "ip saddr " + viewer) &&
                nat->dropUdpWhere(NatNetwork::kNat, "forward", "ip daddr " + viewer) &&
                nat->dropUdpWhere(NatNetwork::kNat, "input", "ip saddr " + viewer);
       },
       60000,
       "cloud: direct path to ",
       {"ICE succeeded, creating new SCTP connection to ", " (via 198.19.0.2:"},
       "data_relay_connection",
       NatNetwork::kViewerAddress},
      {"data relay",
       CloudPath::Direct,
       [&] { return nat->dropUdpWhere(NatNetwork::kPublic, "output", "ip saddr " + viewer); },
       6000,
       "cloud: data relay to ",
       {"Data-Relay connection succeeded via 198.19.0.2"},
       "data_relay_connection",
       NatNetwork::kCloudAddress},
  };
  std::vector<std::string> types;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.narrow()) << "nft";
    size_t said = serve->logged(c.serverSays);
    CloudViewerRun last;
    long diff = session(c.path, c.timeoutMs, &last);
    ASSERT_EQ(last.rc, 0) << last.err << "\n" << serve->server.err();
    types.push_back(std::string(c.type) + " " + c.viewerIp);
    EXPECT_EQ(diff, 0);
    EXPECT_NE(last.err.find(c.viewerSays), std::string::npos) << last.err;
    EXPECT_GT(serve->logged(c.serverSays), said) << serve->server.err();
  }
  EXPECT_EQ(serve->logged(std::string("Choosing cipher suite ") + kSuite),
            serve->logged("Choosing cipher suite "));
  EXPECT_EQ(serve->logged(std::vector<std::string>{"ICE succeeded", " (via "}), 1u)
      << "only the TURN session is relayed";

  // One success per session, and each session's events in order.
  size_t sessions = serve->logged("Connections: authenticated: ");
  ASSERT_GE(sessions, types.size());
  EXPECT_TRUE(cloudtest::waitFor(
      [&] {
        size_t ends = 0;
        for (const auto& e : cloud->events()) ends += get(e, "eventType") == "connection_end";
        return ends >= sessions && cloud->eventCount("conn-success-v1") >= sessions;
      },
      30))
      << cloud->eventsText();
  EXPECT_EQ(cloud->eventCount("conn-success-v1"), sessions) << cloud->eventsText();
  std::vector<std::string> steps;
  for (const auto& e : cloud->events()) {
    if (get(e, "eventType") == "(absent)") continue;
    steps.push_back(get(e, "eventType") + " " + get(e, "serverId"));
  }
  std::vector<std::string> want;
  for (size_t i = 0; i < sessions; i++)
    for (const char* step : {"connection_authentication_success", "connection_end"})
      want.push_back(std::string(step) + " " + serve->serverId);
  EXPECT_EQ(steps, want);
  std::vector<std::string> typesSeen;
  for (const auto& e : cloud->events())
    if (get(e, "eventType") == "connection_end")
      typesSeen.push_back(get(e, "connectionType") + " " + get(e, "viewerIp"));
  // Rounds that met a changing screen repeat a path; each path's in order.
  typesSeen.erase(std::unique(typesSeen.begin(), typesSeen.end()), typesSeen.end());
  std::vector<std::string> typesWanted = types;
  typesWanted.erase(std::unique(typesWanted.begin(), typesWanted.end()), typesWanted.end());
  EXPECT_EQ(typesSeen, typesWanted);

  // None of the secrets in the server's log, in any of the usual spellings.
  std::vector<std::string> secrets = secretsSeen();
  EXPECT_GE(secrets.size(), 2 * types.size() + 1) << "keys, secrets and the password were found";
  const std::string log = serve->server.err(), logLower = lower(log);
  for (const std::string& s : secrets) {
    ASSERT_GE(s.size(), 8u);
    bool printable = std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    if (printable) {
      EXPECT_EQ(log.find(s), std::string::npos) << s;
    }
    EXPECT_EQ(logLower.find(hexText(s)), std::string::npos) << hexText(s);
    EXPECT_EQ(log.find(base64Text(s)), std::string::npos) << base64Text(s);
  }
  EXPECT_EQ(serve->stop(), 0);
}

}  // namespace
}  // namespace qorSvr
