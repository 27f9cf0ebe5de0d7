// The viewer's rendezvous client against the fake cloud's Rendezvous
// service, with the server's long poll played here in BED over HTTP: the
// viewer's connect request reaches the server as a complete-offer action,
// the server's offer reaches the viewer, and the viewer's answer and relay
// request reach the server as connect actions with what the viewer sent.
#include "tools/refviewer/CloudRendezvous.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "kqcore/base/plat/Time.h"
#include "libs/hosted/FakeCloud_test.h"
#include "libs/hosted/HostedIo.h"
#include "tools/refviewer/CloudConnect.h"
#include "tools/refviewer/CloudPeer.h"
#include "tools/refviewer/CloudServerEnd_test.h"
#include "tools/refviewer/TcpConnect.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {
namespace {

using namespace cloudtest;

TEST(CloudRendezvous, TheViewerSideReachesTheServersPollAndBack) {
  hosted::test::FakeCloud fake({"http"});
  if (!fake.ok()) GTEST_SKIP() << fake.error();
  CloudRendezvous rdv(fake.url(0, "/rdv/"), 10000);
  int64_t id = rdv.connect("srv", false, false);

  // The server's poll takes the complete-offer action for the exchange.
  std::vector<hosted::BedMap*> actions;
  hosted::BedPtr reply = serverPoll(fake.port(0), pollBody({}));
  actions = actionsOf(reply);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(typeOf(actions[0]), "rendezvous/peer/complete-offer-action");
  EXPECT_EQ(actions[0]->get("rns/complete-correlation-id").asInt().value, id);

  // No offer yet: the viewer is told so after its wait.
  EXPECT_THROW(rdv.offer(id, 0), plat::Exception);

  // The server's completed offer goes out with its next poll.
  OfferParts parts;
  parts.records = {udpRecord(io::IpInfo("127.0.0.1", 4000))};
  parts.edit = [&](hosted::BedMap& offer, hosted::BedMap&) {
    offer.setInt("rns/complete-correlation-id", id);
    offer.setInt("rns/correlation-id", 7);
  };
  hosted::BedPtr offer = decode(makeOffer(parts));
  std::thread poll([&] { reply = serverPoll(fake.port(0), pollBody(offer)); });
  CloudBed got = rdv.offer(id, 5000);
  CloudPeer peer(got.encode(), loopbackOptions());
  EXPECT_EQ(peer.serverAddresses().at(0), io::IpInfo("127.0.0.1", 4000));
  EXPECT_EQ(Bytes(peer.serverSecret().data(), peer.serverSecret().data() + 16), parts.secret);

  // The answer comes back to the server as a connect action quoting the
  // offer's correlation id, with the viewer's half as it was sent.
  rdv.answer(id, "viewer@test", CloudBed::decode(peer.answer()));
  poll.join();
  actions = actionsOf(reply);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(typeOf(actions[0]), "rendezvous/peer/peer-to-peer-connect-action");
  EXPECT_EQ(actions[0]->get("rns/correlation-id").asInt().value, 7);
  EXPECT_STREQ(actions[0]->get("rns/from-principal-name").asString().value.c_str(), "viewer@test");
  ServerView answer(encode(actions[0]->get("rns/offer")));
  ASSERT_EQ(answer.remotes.size(), 1u);
  EXPECT_EQ(bytesOf(*answer.viewerSecret), bytesOf(peer.ownSecret()));
  EXPECT_EQ(
      bytesOf(actions[0]->get("rns/offer").asMap().get("any/application-data").asOpaque().value),
      peer.applicationData());

  // After failed checks, the relay request names the connection by the
  // hash of the viewer's secret half, as the server computes it.
  CloudOptions cloud;
  bool ok = false;
  ASSERT_TRUE(cloud.parseOption("-cloudrelay", "127.0.0.1:5999,sess", &ok) && ok);
  cloud.relaySecret = "secret";
  rdv.relay(id, "viewer@test", cloud.relayChannel(), peer.relayRequestData());
  actions = actionsOf(reply = serverPoll(fake.port(0), pollBody({})));
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(typeOf(actions[0]), "data-relay/channel/data-relay-connect-action");
  hosted::BedMap& channel = actions[0]->get("rly/channel-end-address").asMap();
  EXPECT_EQ(channel.get("any/port").asInt().value, 5999);
  EXPECT_EQ(bytesOf(channel.get("any/ip-address").asOpaque().value), (Bytes{127, 0, 0, 1}));
  EXPECT_EQ(bytesOf(channel.get("rly/session-id").asOpaque().value), (Bytes{'s', 'e', 's', 's'}));
  hosted::BedPtr app = decode(bytesOf(actions[0]->get("any/application-data").asOpaque().value));
  plat::MBuf<unsigned char> hash =
      hosted::HostedIo::hashSecret(rdr::Bytes{peer.ownSecret().length(), peer.ownSecret().data()});
  EXPECT_EQ(bytesOf(app->asMap().get("any/peer-to-peer-secret-hash").asOpaque().value),
            bytesOf(hash));
}

TEST(CloudRendezvous, JsonFormsOfBedValuesRoundTrip) {
  CloudBed v = CloudBed()
                   .set("i", CloudBed::integer(-5))
                   .set("big", CloudBed::integer(int64_t(1) << 60))
                   .set("b", CloudBed::boolean(true))
                   .set("s", CloudBed::string("text"))
                   .set("o", CloudBed::opaque(Bytes{0, 1, 255}))
                   .set("q", CloudBed::sequence().append(CloudBed::integer(1)).append(CloudBed()));
  plat::String text = plat::JsonValue::toString(*CloudRendezvous::toJson(v));
  EXPECT_NE(std::string(text.c_str()).find("\"$bytes\":\"AAH/\""), std::string::npos)
      << text.c_str();
  EXPECT_NE(std::string(text.c_str()).find("\"$int\":\"1152921504606846976\""), std::string::npos)
      << text.c_str();
  auto parsed = plat::JsonValue::parse(text.c_str(), text.length());
  EXPECT_EQ(CloudRendezvous::fromJson(*parsed).encode(), v.encode());

  for (const char* bad :
       {R"({"a": null})", R"({"$bytes": "!!"})", R"({"$int": "12x"})", R"({"t": {"$time": 5}})"}) {
    SCOPED_TRACE(bad);
    auto j = plat::JsonValue::parse(bad, int(strlen(bad)));
    EXPECT_THROW(CloudRendezvous::fromJson(*j), ViewerError);
  }
}

}  // namespace
}  // namespace refviewer
