#include "libs/hosted/HostedRendezvous.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/http/HttpTestServer_test.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/plat/Base64.h"
#include "kqcore/base/plat/TimerManager.h"
#include "libs/hosted/BootstrapTestUtil_test.h"
#include "libs/hosted/FakeCloud_test.h"
#include "libs/hosted/FakeRelay_test.h"
#include "libs/hosted/HostedClient.h"
#include "libs/hosted/HostedConnType.h"
#include "libs/hosted/HostedContext.h"
#include "libs/hosted/HostedDiscovery.h"
#include "libs/hosted/HostedRegion.h"
#include "libs/hosted/HostedRendezvousConnector.h"
#include "libs/hosted/HostedRendezvousTestUtil_test.h"
#include "libs/hosted/HostedTestUtil_test.h"

namespace hosted {
namespace {

using test::FakeAnswer;
using test::FakeRendezvous;
using test::RendezvousOwner;
using test::ScopedParam;

plat::Time clockOffset = 0;
plat::Time testClock() {
  return plat::getMonoTime() + clockOffset;
}
void advanceSecs(double secs) {
  clockOffset += plat::Time(secs * plat::kTimeUnitsPerSec);
}

// The value as compact JSON.
std::string str(const plat::SharedPtr<plat::JsonValue>& v) {
  if (!v) return "null";
  std::string text = plat::JsonValue::toString(*v).c_str(), out;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '"' && (i == 0 || text[i - 1] != '\\')) quoted = !quoted;
    if (!quoted && (c == '\n' || c == ' ')) continue;
    out += c;
  }
  return out;
}
plat::SharedPtr<plat::JsonValue> member(const plat::SharedPtr<plat::JsonValue>& v,
                                        const char* name) {
  if (!v) return plat::SharedPtr<plat::JsonValue>();
  return plat::jsonAsObject(v)->getOptional(name);
}
int64_t number(const plat::SharedPtr<plat::JsonValue>& v, const char* name) {
  auto m = member(v, name);
  if (!m) return -1;
  if (auto* o = dynamic_cast<plat::JsonObject*>(m.get())) {
    auto text = o->getOptional("$int");
    return text ? std::stoll(text->asString().c_str()) : -1;
  }
  return m->asNumber().value();
}

// Server 0 holds Discovery ("/init" names "/dsy", which names the
// Rendezvous service "/rdv"); server 1 is the secondary Rendezvous server;
// server 2 (plain http) is where a test viewer talks to the fake.
class HostedRendezvousTest : public test::FakeCloudSuite<HostedRendezvousTest> {
 public:
  static std::vector<std::string> serves() { return {"https", "https", "http"}; }

 protected:
  void SetUp() override {
    FakeCloudSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    clockOffset = 0;
    loop.timerManager().setClock(&testClock);
    serveDiscovery();
    test::Recipe r;
    r.sign = false;
    r.bootstrapUris = {};
    plat::MBuf<unsigned char> package = test::packageOf(
        {{"vendorCfg.Certificates", test::certificatesSection({test::Pki::instance().pem("ca")})},
         {"vendorCfg.BootstrapConfig", test::makeConfig(r)}});
    context = plat::SharedPtr<HostedContext>(
        new HostedContext("server@x", package, nullptr, "pw", nullptr, nullptr));
    client = plat::SharedPtr<HostedClient>(new HostedClient(context, nullptr));
    std::vector<plat::String> uris;
    uris.emplace_back(fake->url(0, "/init").c_str());
    discovery = plat::SharedPtr<HostedDiscovery>(
        new HostedDiscovery(context, client, HostedDiscovery::fromUris(uris, 300)));
  }
  void TearDown() override {
    listener.reset();
    discovery = plat::SharedPtr<HostedDiscovery>();
  }

  void serveDiscovery() {
    ASSERT_TRUE(fake->discoverySet(
        "/init", "{\"discovery\": {\"dsy/service-uri\": \"" + fake->url(0, "/dsy") + "\"}}"));
    serveRendezvousAt(0, "/rdv");
  }
  // Forgets the fake's log and tables, and serves Discovery again.
  void clearFake() {
    ASSERT_TRUE(fake->clear());
    serveDiscovery();
  }
  void serveRendezvousAt(int server, const std::string& prefix) {
    ASSERT_TRUE(fake->discoverySet(
        "/dsy", "{\"rendezvous\": {\"dsy/service-uri\": \"" + fake->url(server, prefix) + "\"}}"));
  }
  void make(uint32_t types = 7, bool refresh = false, const char* expected = nullptr) {
    listener.reset(new HostedRendezvous(context, client, discovery, offers, &rfbOffers, &owner,
                                        types, refresh ? &owner : nullptr, expected, &links));
    listener->setAcceptor(&owner);
  }
  bool runUntil(const std::function<bool()>& done, int ms = 10000) {
    return iotest::runUntil(loop, done, ms, 20);
  }
  // Waits for the n-th poll (counted from the first) to reach the fake.
  bool waitPolls(size_t n) {
    return runUntil([&] { return rdv.polls().size() >= n; });
  }
  size_t pollCount() { return rdv.polls().size(); }
  // A complete exchange up to the server's offer: its id, or -1.
  int64_t offerFor(const std::string& connectJson = "") {
    int64_t id = rdv.connect(connectJson);
    if (id < 0) return -1;
    plat::SharedPtr<plat::JsonObject> got;
    if (!runUntil([&] { return bool(got = rdv.offer(id)); })) return -1;
    lastOffer = got;
    return id;
  }
  bool failed() const { return !owner.failures.empty(); }

  httptest::ScopedProxyConfig direct;
  loc::LocaleSetter english{"en"};
  ScopedParam region{hostedRegionParam(), "eu-test"};
  io::FdSelectManager loop;
  plat::SharedPtr<HostedContext> context;
  plat::SharedPtr<HostedClient> client;
  plat::SharedPtr<HostedDiscovery> discovery;
  plat::SharedPtr<test::StubOfferManager> managerStub{new test::StubOfferManager};
  plat::SharedPtr<OfferManager> offers{managerStub};
  test::StubOfferCallback rfbOffers;
  test::StubLinks links;
  RendezvousOwner owner;
  FakeRendezvous rdv{*fake, "/rdv"};
  std::unique_ptr<HostedRendezvous> listener;
  plat::SharedPtr<plat::JsonObject> lastOffer;
};

// What each poll announces follows the connection types and the offer
// manager; the first poll carries the placeholders and the starting length.
TEST_F(HostedRendezvousTest, PollsAnnounceTheOffersTheServerCanMake) {
  struct Case {
    uint32_t types;
    bool available;
    bool refresh;
    bool p2p, relay;
  } cases[] = {
      {7, true, true, true, true},   {4, true, false, false, true}, {3, false, false, false, false},
      {2, true, false, true, false}, {1, true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.types);
    clearFake();
    managerStub->available = c.available;
    size_t before = pollCount();
    make(c.types, c.refresh);
    ASSERT_TRUE(waitPolls(before + 1));
    auto body = rdv.polls().back();
    EXPECT_EQ(number(body, "rns/poll-timeout-secs"), 30);
    EXPECT_EQ(bool(member(body, "rns/offer")), c.p2p) << str(body);
    EXPECT_EQ(bool(member(body, "rns/data-relay-offer")), c.relay) << str(body);
    EXPECT_EQ(bool(member(body, "rns/refresh-rendezvous-offer")), c.refresh) << str(body);
    if (c.p2p) {
      EXPECT_EQ(str(member(body, "rns/offer")), R"({"rns/partial":true,"rns/peer-addresses":[]})");
    }
    if (c.relay) {
      EXPECT_EQ(str(member(body, "rns/data-relay-offer")), R"({"rns/partial":true})");
    }
    EXPECT_EQ(owner.states.back(), 1);
    listener.reset();
  }
  auto log = fake->log();
  bool sawPoll = false;
  for (const auto& r : log) {
    if (r.path != "/rdv/1.6/peer") continue;
    sawPoll = true;
    EXPECT_EQ(r.method, "POST");
    ASSERT_TRUE(r.header("Authorization"));
    EXPECT_EQ(r.header("Authorization")->rfind("Basic ", 0), 0u);
    ASSERT_TRUE(r.header("Content-Type"));
    EXPECT_EQ(*r.header("Content-Type"), bedContentType);
  }
  EXPECT_TRUE(sawPoll);
}

// A viewer's whole road through the listener, peer to peer and through the
// data relay: the completed offer goes out with exactly one poll, the
// answer reaches the connection, and the finished connection reaches the
// acceptor with the authentication the user data asks for.
TEST_F(HostedRendezvousTest, OffersAreCompletedAndAnswersHandedToTheAcceptor) {
  make();
  ASSERT_TRUE(waitPolls(1));
  int64_t id = offerFor();
  ASSERT_GE(id, 0);
  EXPECT_EQ(std::find(owner.states.begin(), owner.states.end(), 2) != owner.states.end(), true);
  auto offer = lastOffer;
  EXPECT_EQ(number(offer, "rns/complete-correlation-id"), id);
  EXPECT_EQ(str(member(offer, "rns/partial")), "false");
  EXPECT_EQ(str(member(offer, "rns/peer-addresses")), R"([{"test/address":"192.0.2.1"}])");
  EXPECT_NE(str(member(offer, "rns/shared-secret")), "null");
  EXPECT_NE(str(member(offer, "any/application-data")), "null");
  ASSERT_EQ(links.made.size(), 1u);
  EXPECT_EQ(links.made[0]->types, 1u) << "a direct offer";
  EXPECT_EQ(links.made[0]->allowed, 7u);
  // The next poll carries the placeholder again.
  size_t n = pollCount();
  ASSERT_TRUE(rdv.release());
  ASSERT_TRUE(waitPolls(n + 1));
  EXPECT_EQ(str(member(rdv.polls().back(), "rns/offer")),
            R"({"rns/partial":true,"rns/peer-addresses":[]})");

  ASSERT_TRUE(rdv.answer(
      id,
      R"("from": "viewer@x", "offer": {"rns/shared-secret": {"$bytes": "c2VjcmV0"}, "any/application-data": {"$bytes": "dmlld2Vy"}},
      "user": {"name": "Ann", "email": "ann@example.org", "principal_display_name": "Ann's laptop"})"));
  ASSERT_TRUE(runUntil([&] { return !owner.accepted.empty(); }));
  EXPECT_EQ(owner.accepted[0], "Ann <ann@example.org> (from 192.0.2.7) | requiresAuth,user=Ann");
  EXPECT_EQ(owner.connecting, 1);
  EXPECT_EQ(listener->pendingCount(), 0u);

  // Data relay, with a Vessin viewer known by e-mail alone.
  links.behaviour.pathTo = "";
  links.behaviour.pathVia = "relay.example.org";
  id = offerFor(R"("data_relay": true)");
  ASSERT_GE(id, 0);
  offer = lastOffer;
  EXPECT_EQ(str(member(offer, "rns/region-name")), "\"eu-test\"");
  EXPECT_EQ(str(member(offer, "rns/transient")), "true");
  EXPECT_EQ(bool(member(offer, "rns/peer-addresses")), false);
  ASSERT_TRUE(rdv.relay(id, R"("from": "viewer@x", "channel": {"rly/host": "127.0.0.1"},
      "user": {"email": "bob@example.org"}, "conditions": ["vessin"])"));
  ASSERT_TRUE(runUntil([&] { return owner.accepted.size() == 2; }));
  EXPECT_EQ(owner.accepted[1],
            "bob@example.org (relayed via relay.example.org) | "
            "requiresQuery,skipAuth,user=bob@example.org,vessin");
  EXPECT_FALSE(failed());
}

// The mend: whatever one viewer's connection gets wrong (an answer the
// connection refuses, undecodable application data, another principal) ends
// that connection alone; a second viewer of the same reply is served.
TEST_F(HostedRendezvousTest, OneViewersBadAnswerFailsOnlyItsConnection) {
  struct Case {
    const char* name;
    bool relay;
    std::string badFields;
  } cases[] = {
      {"refused answer", false, R"("from": "viewer@x", "offer": {"test/behaviour": "throw"})"},
      {"answer without offer", false, R"("from": "viewer@x", "offer": 5)"},
      {"undecodable application data", true,
       R"("from": "viewer@x", "channel": {}, "application_data": {"$bytes": "/////w=="})"},
      {"unexpected principal", false, R"("from": "intruder@x", "offer": {})"},
      {"relay channel refused", true,
       R"("from": "viewer@x", "channel": {"test/behaviour": "throw"})"},
      {"principal that is no text", false, R"("from": 42, "offer": {})"},
      {"correlation id that is no integer", false,
       R"("from": "viewer@x", "offer": {}, "correlation_id": "one")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearFake();
    owner.accepted.clear();
    make(7, false, "viewer@x");
    ASSERT_TRUE(waitPolls(1));
    int64_t bad = offerFor(c.relay ? R"("data_relay": true)" : "");
    ASSERT_GE(bad, 0);
    ASSERT_TRUE(c.relay ? rdv.relay(bad, c.badFields) : rdv.answer(bad, c.badFields));
    int64_t good = offerFor();
    ASSERT_GE(good, 0) << "the listener polls on";
    ASSERT_TRUE(rdv.answer(good, R"("from": "viewer@x", "offer": {})"));
    ASSERT_TRUE(runUntil([&] { return !owner.accepted.empty(); }));
    EXPECT_EQ(owner.accepted.size(), 1u);
    EXPECT_FALSE(failed()) << owner.failures[0];
    EXPECT_EQ(listener->pendingCount(), 0u) << "no bad connection is pending";
    EXPECT_EQ(listener->state(), 1);
    listener.reset();
  }
}

// Replies that cannot be used as a whole fail the listener, and nothing of
// them is carried out.
TEST_F(HostedRendezvousTest, UnusableRepliesFailTheListener) {
  struct Case {
    const char* name;
    std::string answer;  // a script answer of the next poll, or actions
    bool actions;
    std::string code;
  } cases[] = {
      {"two complete-offer actions",
       R"([{"/type": "rendezvous/peer/complete-offer-action", "rns/complete-correlation-id": 1},
           {"/type": "rendezvous/peer/complete-offer-action", "rns/complete-correlation-id": 2}])",
       true,
       "GeneralError: Hosted Rendezvous error: Invalid action "
       "'rendezvous/peer/complete-offer-action'"},
      {"unknown action", R"([{"/type": "rendezvous/peer/dance-action"}])", true,
       "GeneralError: Hosted Rendezvous error: Invalid action 'rendezvous/peer/dance-action'"},
      {"refresh without a refresh callback",
       R"([{"/type": "rendezvous/peer/refresh-rendezvous-action"}])", true,
       "GeneralError: Hosted Rendezvous error: Invalid action "
       "'rendezvous/peer/refresh-rendezvous-action'"},
      {"no poll length", R"({"status": 200, "body_bed": {"rns/actions": []}})", false,
       "BED: Hosted Rendezvous error: BED key 'rns/poll-timeout-secs' not found"},
      {"not BED", R"({"status": 200, "body_text": "<html>", "content_type": "text/html"})", false,
       "BED"},
      {"409", R"({"status": 409})", false,
       "RDVDuplicatePrincipal: Hosted Rendezvous error: Stopped listening due to another "
       "listener using the same principal"},
      {"403", R"({"status": 403})", false, "HTTPForbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearFake();
    owner.failures.clear();
    make();
    ASSERT_TRUE(waitPolls(1));
    // A first viewer is offered, so that a carried-out reply would show.
    int64_t id = offerFor();
    ASSERT_GE(id, 0);
    if (c.actions) {
      ASSERT_TRUE(rdv.set(R"("manual": true)"));
      ASSERT_TRUE(rdv.answer(id, R"("from": "viewer@x", "offer": {})"));
      ASSERT_TRUE(rdv.queue(c.answer));
      ASSERT_TRUE(rdv.release());
    } else {
      ASSERT_TRUE(rdv.release(c.answer));
    }
    ASSERT_TRUE(runUntil([&] { return failed(); }));
    EXPECT_EQ(owner.failures[0].substr(0, c.code.size()), c.code);
    EXPECT_EQ(owner.maxBackoff, 300);
    EXPECT_EQ(listener->state(), 3);
    EXPECT_EQ(listener->pendingCount(), 0u);
    EXPECT_TRUE(owner.accepted.empty()) << "no connect action of the reply was carried out";
    // Silent afterwards.
    size_t n = pollCount();
    for (int i = 0; i < 10; i++) loop.processEvents(20);
    EXPECT_EQ(pollCount(), n);
    listener.reset();
  }
}

// HTTP 410 asks Discovery again; 500 and network errors blacklist the
// server and move to the one Discovery names next, and the primary is
// tried again once the blacklist delay has passed.
TEST_F(HostedRendezvousTest, MovedAndFailingServersAreLookedUpAgain) {
  make();
  ASSERT_TRUE(waitPolls(1));
  size_t states = owner.states.size();
  serveRendezvousAt(0, "/rdv");
  ASSERT_TRUE(rdv.release(R"({"status": 410})"));
  ASSERT_TRUE(waitPolls(2));
  EXPECT_FALSE(failed());
  EXPECT_EQ(std::vector<int>(owner.states.begin() + long(states), owner.states.end()),
            (std::vector<int>{0, 1}));

  // 500: the secondary server.
  FakeRendezvous secondary(*fake, "/rdv2");
  serveRendezvousAt(1, "/rdv2");
  ASSERT_TRUE(rdv.release(R"({"status": 500})"));
  ASSERT_TRUE(runUntil([&] { return secondary.polls().size() == 1; }));
  EXPECT_EQ(listener->rendezvousUri().c_str(), fake->url(1, "/rdv2"));
  EXPECT_FALSE(failed());
  bool excluded = false;
  auto excludes = fake->discoveryExcludes();
  ASSERT_TRUE(excludes);
  for (const auto& e : excludes->elements())
    excluded = excluded || str(e).find(fake->url(0, "/")) != std::string::npos;
  EXPECT_TRUE(excluded) << "the failed server is blacklisted at Discovery";

  // The primary again after the blacklist time.
  serveRendezvousAt(0, "/rdv");
  size_t n = pollCount();
  advanceSecs(hostedDiscoveryBlacklistTimeParam().getValue() + 1);
  ASSERT_TRUE(secondary.release());
  ASSERT_TRUE(waitPolls(n + 1));
  EXPECT_EQ(listener->rendezvousUri().c_str(), fake->url(0, "/rdv"));
}

// The poll length: growth after full-length polls up to the keep-alive
// maximum, shortening after a time-out of a long poll, and a lower maximum
// when the shortened lengths keep timing out.
TEST_F(HostedRendezvousTest, ThePollLengthAdaptsToTheNetwork) {
  // A reply of 238 s to a poll that lasted 228 s grows to the maximum; one
  // just under stays.
  for (double held : {228.5, 227.0}) {
    SCOPED_TRACE(held);
    clearFake();
    ASSERT_TRUE(rdv.set(R"("poll_timeout": 238)"));
    make();
    ASSERT_TRUE(waitPolls(1));
    ASSERT_TRUE(rdv.release());
    ASSERT_TRUE(waitPolls(2));
    EXPECT_EQ(number(rdv.polls().back(), "rns/poll-timeout-secs"), 238);
    advanceSecs(held);
    ASSERT_TRUE(rdv.release());
    ASSERT_TRUE(waitPolls(3));
    EXPECT_EQ(number(rdv.polls().back(), "rns/poll-timeout-secs"), held > 228 ? 240 : 238);
    listener.reset();
  }

  // 60 s times out: 45 s; a second time-out before a 45 s poll succeeded
  // switches server.
  clearFake();
  ASSERT_TRUE(rdv.set(R"("poll_timeout": 60)"));
  make();
  ASSERT_TRUE(waitPolls(1));
  ASSERT_TRUE(rdv.release());
  ASSERT_TRUE(waitPolls(2));
  ASSERT_TRUE(rdv.set(R"("poll_timeout": null)"));
  advanceSecs(91);  // past the request's own time-out of the 60 s poll
  ASSERT_TRUE(waitPolls(3));
  EXPECT_EQ(number(rdv.polls().back(), "rns/poll-timeout-secs"), 45);
  EXPECT_EQ(listener->rendezvousUri().c_str(), fake->url(0, "/rdv"));
  // A success of 46 s clears the shortening and grows to 50 s.
  advanceSecs(46);
  ASSERT_TRUE(rdv.release());
  ASSERT_TRUE(waitPolls(4));
  EXPECT_EQ(number(rdv.polls().back(), "rns/poll-timeout-secs"), 50);
  // A time-out of 50 s shortens to 37 s, within 10 s of the last shortening:
  // the maximum drops to 37.
  advanceSecs(80);
  ASSERT_TRUE(waitPolls(5));
  EXPECT_EQ(number(rdv.polls().back(), "rns/poll-timeout-secs"), 37);
  EXPECT_EQ(listener->keepaliveMaxSecs(), 37);
  // 37 s is below 41: a time-out switches server at once.
  size_t states = owner.states.size();
  advanceSecs(70);
  ASSERT_TRUE(runUntil([&] { return owner.states.size() > states && owner.states[states] == 0; }));
  EXPECT_FALSE(failed());
}

// Offered connectors wait 10 s for their connect action; correlation ids
// wrap at 2^59; two answers quoting one id take the connector once.
TEST_F(HostedRendezvousTest, OfferedConnectorsExpireAndIdsWrap) {
  make();
  listener->setNextCorrelationId((uint64_t(1) << 59) - 1);
  ASSERT_TRUE(waitPolls(1));
  int64_t late = offerFor();
  ASSERT_GE(late, 0);
  EXPECT_EQ(number(lastOffer, "rns/correlation-id"), (int64_t(1) << 59) - 1);
  int64_t next = offerFor();
  ASSERT_GE(next, 0);
  EXPECT_EQ(number(lastOffer, "rns/correlation-id"), 0) << "the id wraps";
  EXPECT_EQ(listener->peerToPeerOffers().activeConnections.size(), 2u);

  advanceSecs(10.5);
  // The next reply matches first, then drops the late ones.
  ASSERT_TRUE(rdv.answer(next, R"("from": "viewer@x", "offer": {})"));
  ASSERT_TRUE(rdv.answer(next, R"("from": "viewer@x", "offer": {})"));
  ASSERT_TRUE(runUntil([&] { return owner.accepted.size() == 1; }));
  EXPECT_TRUE(listener->peerToPeerOffers().activeConnections.empty()) << "the late one expired";
  ASSERT_TRUE(rdv.answer(late, R"("from": "viewer@x", "offer": {})"));
  size_t n = pollCount();
  ASSERT_TRUE(waitPolls(n + 1));
  for (int i = 0; i < 10; i++) loop.processEvents(20);
  EXPECT_EQ(owner.accepted.size(), 1u);
  EXPECT_FALSE(failed());
}

// At most 100 connections are pending; a further viewer is dropped and its
// connection closed, and the list empties as the connections finish.
TEST_F(HostedRendezvousTest, AtMostAHundredConnectionsArePending) {
  links.behaviour.onAnswer = "hang";
  make();
  ASSERT_TRUE(waitPolls(1));
  for (int i = 0; i <= HostedRendezvous::kMaxPending; i++) {
    int64_t id = offerFor();
    ASSERT_GE(id, 0) << i;
    ASSERT_TRUE(rdv.answer(id, R"("from": "viewer@x", "offer": {})"));
  }
  ASSERT_TRUE(runUntil([&] {
    return listener->pendingCount() == 100 &&
           listener->peerToPeerOffers().activeConnections.empty();
  }));
  for (int i = 0; i < 10; i++) loop.processEvents(20);
  EXPECT_EQ(listener->pendingCount(), 100u);
  int gone = 0;
  for (const std::string& e : links.events) gone += e == "link gone";
  EXPECT_EQ(gone, 1) << "the 101st connection was dropped";
  EXPECT_EQ(owner.connecting, 100);
  EXPECT_FALSE(failed());
}

// A Discovery delivery during a poll abandons it for the new address;
// resume starts over after 10 s, and before any address it polls nothing.
TEST_F(HostedRendezvousTest, DiscoveryDeliveriesAndResumeStartOver) {
  FakeAnswer slow = FakeAnswer::bed("{\"dsy/service-uri\": \"" + fake->url(0, "/rdv") + "\"}");
  slow.delayMs = 400;
  ASSERT_TRUE(fake->script("*", "/dsy/1.6/service/rendezvous", {slow}));
  make();
  listener->resume();
  for (int i = 0; i < 10; i++) loop.processEvents(20);
  EXPECT_EQ(pollCount(), 0u) << "no address yet";
  ASSERT_TRUE(waitPolls(1));

  FakeRendezvous moved(*fake, "/rdv3");
  BedMap reply;
  listener->discovered("rendezvous", fake->url(1, "/rdv3").c_str(), reply);
  ASSERT_TRUE(runUntil([&] { return moved.polls().size() == 1; }));
  EXPECT_EQ(pollCount(), 1u);

  listener->resume();
  for (int i = 0; i < 10; i++) loop.processEvents(20);
  EXPECT_EQ(moved.polls().size(), 1u) << "10 s first";
  advanceSecs(10.1);
  ASSERT_TRUE(runUntil([&] { return moved.polls().size() == 2; }));
  EXPECT_EQ(number(moved.polls().back(), "rns/poll-timeout-secs"), 30);
}

// A refresh action stops polling until the owner is done; the data of the
// action reaches it, and the poll announces the owner's refresh offer.
TEST_F(HostedRendezvousTest, RefreshesHoldPollingUntilComplete) {
  make(7, true);
  ASSERT_TRUE(waitPolls(1));
  EXPECT_EQ(str(member(member(rdv.polls().back(), "rns/refresh-rendezvous-offer"),
                       "any/application-data")),
            R"({"$bytes":"cmVmcmVzaC1vZmZlcg=="})");
  listener->refreshComplete();  // nothing pending: no effect
  ASSERT_TRUE(rdv.refresh(R"({"action": "end-connection", "server-id": "s1"})"));
  ASSERT_TRUE(runUntil([&] { return !owner.refreshes.empty(); }));
  EXPECT_NE(owner.refreshes[0].find("end-connection"), std::string::npos);
  for (int i = 0; i < 10; i++) loop.processEvents(20);
  EXPECT_EQ(pollCount(), 1u) << "no poll while the owner refreshes";
  listener->refreshComplete();
  ASSERT_TRUE(waitPolls(2));
}

// The owner may destroy the listener from inside each of its callbacks, the
// acceptor's included; nothing of the listener is touched afterwards
// (sanitizer build).
TEST_F(HostedRendezvousTest, TheOwnerMayDestroyTheListenerFromItsCallbacks) {
  const std::string cases[] = {"failed",     "polled",   "negotiating",
                               "connecting", "accepted", "refresh"};
  for (const std::string& which : cases) {
    SCOPED_TRACE(which);
    clearFake();
    owner = RendezvousOwner();
    bool gone = false;
    auto destroy = [&] {
      listener.reset();
      gone = true;
    };
    if (which == "failed") owner.onFailed = destroy;
    if (which == "polled") owner.onPolled = destroy;
    if (which == "negotiating")
      owner.onState = [&](int s) {
        if (s == 2) destroy();
      };
    if (which == "connecting") owner.onConnecting = destroy;
    if (which == "accepted") owner.onAccept = destroy;
    if (which == "refresh") owner.onRefresh = destroy;
    make(7, which == "refresh");
    ASSERT_TRUE(waitPolls(1));
    bool sent = false;
    if (which == "failed") {
      sent = rdv.release(R"({"status": 409})");
    } else if (which == "polled") {
      sent = rdv.release();
    } else if (which == "negotiating") {
      sent = rdv.connect() >= 0;
    } else if (which == "refresh") {
      sent = rdv.refresh(R"({"action": "directory-refresh"})");
    } else {
      // Two viewers answer in one reply: the first one's report ends it.
      int64_t first = offerFor();
      int64_t second = offerFor();
      sent = first >= 0 && second >= 0 && rdv.answer(first, R"("from": "viewer@x", "offer": {})") &&
             rdv.answer(second, R"("from": "viewer@y", "offer": {})");
    }
    ASSERT_TRUE(sent);
    ASSERT_TRUE(runUntil([&] { return gone; }));
    for (int i = 0; i < 5; i++) loop.processEvents(20);
  }
}

}  // namespace
}  // namespace hosted

namespace hosted {
namespace {

// The complete-offer action makes the offer both sides can use: through
// TURN, direct, none (ignored), or none at all (the listener fails).
TEST_F(HostedRendezvousTest, CompleteOffersFollowTheMutualConnectionTypes) {
  struct Case {
    uint32_t types;
    bool turn;
    const char* made;  // "types/allowed", "" for none
    bool fails;
  } cases[] = {
      {7, true, "7/7", false},  {6, true, "6/7", false}, {5, true, "1/5", false},
      {7, false, "1/7", false}, {2, false, "", false},   {4, false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.types) + (c.turn ? " turn" : ""));
    clearFake();
    owner.failures.clear();
    links.made.clear();
    links.events.clear();
    make(c.types);
    ASSERT_TRUE(waitPolls(1));
    int64_t id = rdv.connect(c.turn ? R"("turn": true, "bandwidth": 9000)" : "");
    ASSERT_GE(id, 0);
    if (c.fails) {
      ASSERT_TRUE(runUntil([&] { return failed(); }));
      EXPECT_EQ(owner.failures[0],
                "GeneralError: Hosted Rendezvous error: Asked to complete unsupported offer");
      listener.reset();
      continue;
    }
    ASSERT_TRUE(waitPolls(2));
    if (!*c.made) {
      EXPECT_TRUE(links.made.empty());
      EXPECT_FALSE(failed());
    } else {
      ASSERT_EQ(links.made.size(), 1u);
      EXPECT_EQ(std::to_string(links.made[0]->types) + "/" + std::to_string(links.made[0]->allowed),
                c.made);
      if (links.made[0]->types & 2) {
        ASSERT_FALSE(links.events.empty());
        EXPECT_EQ(links.events[0],
                  "turn " + fake->url(0, "/rdv") + " " + std::to_string(id) + " eu-test 9000");
      }
      ASSERT_TRUE(runUntil([&] { return bool(rdv.offer(id)); }));
    }
    listener.reset();
  }
}

}  // namespace
}  // namespace hosted

namespace hosted {
namespace {

// The real brokered connections behind the listener, through the fake data
// relay: a viewer whose relay channel the connection refuses (no port)
// fails alone, and the next viewer's session comes up and reaches the
// acceptor with the authentication flags.
TEST_F(HostedRendezvousTest, RealConnectionsThroughTheDataRelay) {
  test::FakeRelay relay(R"({"echo": {"secret": "pw", "solo": true}})");
  ASSERT_TRUE(relay.ok());
  listener.reset(new HostedRendezvous(context, client, discovery, offers, &rfbOffers, &owner,
                                      kConnTcpRelay, nullptr, nullptr));
  listener->setAcceptor(&owner);
  ASSERT_TRUE(waitPolls(1));
  EXPECT_FALSE(member(rdv.polls().back(), "rns/offer")) << "no peer-to-peer offer";
  const std::string channel = R"("any/ip-address": {"$bytes": "fwAAAQ=="},
      "rly/shared-secret": {"$bytes": "cHc="}, "rly/session-id": {"$bytes": "ZWNobw=="})";
  int64_t bad = offerFor(R"("data_relay": true)");
  ASSERT_GE(bad, 0);
  EXPECT_EQ(str(member(lastOffer, "any/application-data")), R"({"$bytes":"cmZiLW9mZmVyLWRhdGE="})");
  ASSERT_TRUE(rdv.relay(bad, R"("from": "viewer@x", "channel": {)" + channel + "}"));
  int64_t good = offerFor(R"("data_relay": true)");
  ASSERT_GE(good, 0);
  ASSERT_TRUE(rdv.relay(good, R"("from": "viewer@x", "channel": {)" + channel +
                                  ", \"any/port\": " + std::to_string(relay.port()) + "}"));
  ASSERT_TRUE(runUntil([&] { return !owner.accepted.empty(); }));
  EXPECT_EQ(owner.accepted[0],
            "[tvqcloud:viewer%40x] | requiresAuth,requiresEnc,requiresKeepAlive");
  EXPECT_FALSE(failed());
  EXPECT_EQ(listener->pendingCount(), 0u);
  EXPECT_EQ(listener->state(), 1);
  int sessions = 0;
  for (const std::string& line : relay.log()) sessions += line.rfind("session ", 0) == 0;
  EXPECT_EQ(sessions, 1) << "the refused channel was never dialled";
}

// A viewer whose checks failed asks for the data relay naming its pending
// peer-to-peer connection by the secret's hash: the connection moves to the
// channel although no data-relay offer was made; a hash that matches none
// changes nothing.
TEST_F(HostedRendezvousTest, ARelayRequestAfterFailedChecksMovesThePendingConnection) {
  links.behaviour.onAnswer = "hang";
  make(7, false, "viewer@x");
  ASSERT_TRUE(waitPolls(1));
  int64_t id = offerFor();
  ASSERT_GE(id, 0);
  ASSERT_TRUE(rdv.answer(
      id, R"("from": "viewer@x", "offer": {"rns/shared-secret": {"$bytes": "c2VjcmV0"}})"));
  auto logged = [&](const std::string& e) {
    return std::find(links.events.begin(), links.events.end(), e) != links.events.end();
  };
  ASSERT_TRUE(runUntil([&] { return logged("answer hang"); }));
  // The stub's hash is the secret itself.
  auto request = [](const char* hash) {
    BedMap app;
    app.set("any/peer-to-peer-secret-hash", BedPtr(new BedOpaque(hash, int(strlen(hash)))));
    plat::MBuf<unsigned char> bytes = encodeBed(app);
    return R"("from": "viewer@x", "channel": {"test/behaviour": "ready"}, )"
           R"("application_data": {"$bytes": ")" +
           std::string(plat::base64Encode(bytes.length(), bytes.data()).c_str()) + "\"}";
  };
  ASSERT_TRUE(rdv.relay(id, request("other")));
  size_t n = pollCount();
  ASSERT_TRUE(waitPolls(n + 1));
  EXPECT_FALSE(logged("relay ready")) << "no connection has that hash";
  EXPECT_EQ(listener->pendingCount(), 1u);

  ASSERT_TRUE(rdv.relay(id, request("secret")));
  ASSERT_TRUE(runUntil([&] { return !owner.accepted.empty(); }));
  EXPECT_TRUE(logged("relay ready"));
  EXPECT_EQ(listener->pendingCount(), 0u);
  EXPECT_FALSE(failed());
}

}  // namespace
}  // namespace hosted

namespace hosted {
namespace {

// One plain HTTP/1.1 exchange with the fake: the status and the body.
std::pair<int, std::string> httpExchange(int port, const std::string& method,
                                         const std::string& path, const std::string& body) {
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        "Content-Type: application/json\r\nConnection: close\r\n" +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string reply = test::loopbackExchange(port, request, false);
  size_t split = reply.find("\r\n\r\n");
  if (reply.size() < 12 || split == std::string::npos) return {-1, reply};
  return {std::stoi(reply.substr(9, 3)), reply.substr(split + 4)};
}

// The viewer's side of the fake over plain HTTP, as a test viewer uses it:
// ask for a connection to the server, read its offer, post the answer.
TEST_F(HostedRendezvousTest, ATestViewerBrokersAConnectionOverTheFakesHttpApi) {
  make();
  ASSERT_TRUE(waitPolls(1));
  int port = fake->port(2);
  auto [status, body] =
      httpExchange(port, "POST", "/rdv/viewer/connect", R"({"server": "server@x"})");
  ASSERT_EQ(status, 200) << body;
  auto reply = plat::jsonAsObject(plat::JsonValue::parse(body.data(), int(body.size())));
  int64_t id = reply->get("id")->asNumber().value();
  std::string offerPath = "/rdv/viewer/offer/" + std::to_string(id);
  auto [early, nothing] = httpExchange(port, "GET", offerPath, "");
  // The offer may already be there; if not, the fake says so.
  EXPECT_TRUE(early == 404 || early == 200) << nothing;
  plat::SharedPtr<plat::JsonObject> offer;
  ASSERT_TRUE(runUntil([&] {
    auto [s, b] = httpExchange(port, "GET", offerPath + "?wait_ms=50", "");
    if (s == 200)
      offer = plat::jsonAsObject(
          plat::jsonAsObject(plat::JsonValue::parse(b.data(), int(b.size())))->get("offer"));
    return s == 200;
  }));
  EXPECT_EQ(number(offer, "rns/complete-correlation-id"), id);
  EXPECT_EQ(str(member(offer, "rns/peer-addresses")), R"([{"test/address":"192.0.2.1"}])");
  auto [answered, text] = httpExchange(
      port, "POST", "/rdv/viewer/answer/" + std::to_string(id),
      R"({"from": "viewer@x", "offer": {}, "user": {"name": "Vic"}, "conditions": ["vessin"]})");
  ASSERT_EQ(answered, 200) << text;
  ASSERT_TRUE(runUntil([&] { return !owner.accepted.empty(); }));
  EXPECT_EQ(owner.accepted[0], "Vic (from 192.0.2.7) | requiresQuery,skipAuth,user=Vic,vessin");
  auto [bad, why] = httpExchange(port, "POST", "/rdv/viewer/connect", "not json");
  EXPECT_EQ(bad, 400) << why;
}

}  // namespace
}  // namespace hosted

namespace hosted {
namespace {

// A Rendezvous service Discovery does not know fails the listener with
// Discovery's error, before any poll.
TEST_F(HostedRendezvousTest, ALookupThatFailsFailsTheListener) {
  ASSERT_TRUE(fake->discoverySet("/dsy", "{}"));
  make();
  ASSERT_TRUE(runUntil([&] { return failed(); }));
  EXPECT_EQ(owner.failures[0].rfind("DSYNoService", 0), 0u) << owner.failures[0];
  EXPECT_EQ(listener->state(), 3);
  EXPECT_EQ(pollCount(), 0u);
}

}  // namespace
}  // namespace hosted
