/*
 * Drives HostedAuditRequest against a fake HTTP server and a fake finder, and in the last test
 * against the real HostedDiscovery. A typical test sends an event, runs the loop until an outcome
 * arrives and compares the outcomes with the PUTs the server logged. settle() follows so that an
 * unwanted second callback would still be seen. The requests are locals of the test bodies and
 * hold a raw pointer to outcomes, a fixture member that outlives them.
 */
#include "libs/hosted/HostedAuditRequest.h"

#include <gtest/gtest.h>

#include "libs/hosted/AuditTestUtil_test.h"
#include "libs/hosted/HostedConnType.h"
#include "libs/hosted/HostedDiscovery.h"

namespace hosted {
namespace {

using test::AuditPairs;
using test::FakeAnswer;
using test::FakeRequest;

class HostedAuditRequestTest : public test::AuditFixture {
 protected:
  // An event with the single pair "event" and `name`, enough to tell one event from another in the
  // server's log.
  static BedPtr event(const char* name) {
    auto* seq = new BedSeq;
    BedPtr e(seq);
    appendAuditAttribute(*seq, "event", name);
    return e;
  }

  test::Outcomes outcomes;
};

TEST_F(HostedAuditRequestTest, StatusDecidesTheOutcome) {
  struct Case {
    int status;
    HostedException::Kind kind;
    const char* outcome;
    const char* logged;  // the text in "Audit request failed: %s", or null
  };
  // Of these statuses, 200 and 503 count as delivered. 201 and 204 fail although they are 2xx
  // codes, and the 503 still writes its log line, so the outcome and the log are separate columns.
  const Case cases[] = {
      {200, HostedException::kRendezvous, "complete", nullptr},
      {503, HostedException::kRendezvous, "complete",
       "Hosted Rendezvous error: The audit service refused the event"},
      {409, HostedException::kRendezvous, "RDVAudit",
       "Hosted Rendezvous error: The audit event payload is too large"},
      {500, HostedException::kConnectionBroker, "CBAudit",
       "Hosted Connection-Broker error: HTTP Internal Server Error"},
      {201, HostedException::kRendezvous, "RDVAudit", "Hosted Rendezvous error: HTTP Created"},
      {204, HostedException::kConnectionBroker, "CBAudit",
       "Hosted Connection-Broker error: HTTP No Content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The server and the outcomes are shared by the rows, so what the last row left behind has to
    // go first.
    fake->clear();
    outcomes.got.clear();
    outcomes.texts.clear();
    const char* service =
        c.kind == HostedException::kRendezvous ? "rendezvous" : "connection-broker";
    const char* path =
        c.kind == HostedException::kRendezvous ? "/rendezvous/1.6/audit" : "/broker/1.6/audit";
    ASSERT_TRUE(fake->script("PUT", path, {FakeAnswer::withStatus(c.status)}));
    iotest::ScopedLog log("HostedAuditRequest:iotest:100");
    HostedAuditRequest audit(context, &outcomes, client, finder, "CAPS");
    audit.send(service, c.kind, event("e"));
    // The outcome must come from the event loop, so a caller can finish its own work after send()
    // before it is told.
    EXPECT_TRUE(outcomes.got.empty()) << "never from inside send";
    ASSERT_TRUE(runUntil([&] { return !outcomes.got.empty(); }));
    settle();
    ASSERT_EQ(outcomes.got, std::vector<std::string>{c.outcome});
    if (outcomes.got[0] != "complete") {
      EXPECT_EQ(outcomes.texts[0], std::string("Hosted ") + HostedException::kindText(c.kind) +
                                       " error: The event could not be stored")
          << "the generic failure, whatever the cause";
    }
    // Counting the bare prefix shows that there is exactly one such line, or none for the 200; the
    // check below then pins its text.
    EXPECT_EQ(iotest::CaptureDest::instance().count("HostedAuditRequest", "Audit request failed: "),
              c.logged ? 1 : 0);
    if (c.logged) {
      EXPECT_EQ(
          iotest::CaptureDest::instance().count(
              "HostedAuditRequest", (std::string("Audit request failed: ") + c.logged).c_str()),
          1);
    }
    std::vector<FakeRequest> puts = test::auditPuts(*fake);
    // One PUT even after a failure: the class does not retry.
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].method, "PUT");
    EXPECT_EQ(puts[0].path, path);
  }
}

TEST_F(HostedAuditRequestTest, ConnSuccessReachesTheSinkWithItsHeadersAndMaps) {
  // The 16 bytes become 24 base64 characters, two of them padding, as the "conn-secret-hash"
  // values below show; the 6 bytes of "sess-7" become "c2Vzcy03" without padding.
  const unsigned char digest[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  plat::MBuf<unsigned char> hash(digest, 16);
  plat::MBuf<unsigned char> relay(reinterpret_cast<const unsigned char*>("sess-7"), 6);
  plat::MBuf<unsigned char> noRelay;
  struct Case {
    bool viaRendezvous;
    int connType;
    const char* path;
    const plat::MBuf<unsigned char>* relay;
    const char* connection;  // the "Connection" header, or null: not checked
    AuditPairs pairs;
  };
  // The first row has an empty relay id and expects no "conn-rly-session-id" pair at all; the
  // second has an id and expects the extra pair.
  const Case cases[] = {
      {false,
       kConnPeerToPeer,
       "/broker/1.6/audit",
       &noRelay,
       "close",
       {{"event", "conn-success-v1"},
        {"conn-method", "peer-to-peer"},
        {"conn-secret-hash", "AQIDBAUGBwgJCgsMDQ4PEA=="},
        {"conn-rns-principal", "rns-p"},
        {"conn-cnn-principal", "cnn-p"}}},
      {true,
       kConnTcpRelay,
       "/rendezvous/1.6/audit",
       &relay,
       nullptr,
       {{"event", "conn-success-v1"},
        {"conn-method", "data-relay"},
        {"conn-secret-hash", "AQIDBAUGBwgJCgsMDQ4PEA=="},
        {"conn-rns-principal", "rns-p"},
        {"conn-cnn-principal", "cnn-p"},
        {"conn-rly-session-id", "c2Vzcy03"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fake->clear();
    outcomes.got.clear();
    // A fresh client: the request goes over a new connection.
    client.reset(new HostedClient(context, nullptr));
    HostedAuditRequest audit(context, &outcomes, client, finder);
    AuditConnRecord record;
    record.viaRendezvous = c.viaRendezvous;
    record.connType = c.connType;
    // The record just points at the digest and the relay id, so both buffers live outside the
    // loop.
    record.sharedSecretDigest = &hash;
    record.rnsPrincipal = "rns-p";
    record.cnnPrincipal = "cnn-p";
    record.relaySessionId = c.relay;
    audit.auditConnSuccess(record);
    ASSERT_TRUE(runUntil([&] { return !outcomes.got.empty(); }));
    EXPECT_EQ(outcomes.got, std::vector<std::string>{"complete"});
    std::vector<FakeRequest> puts = test::auditPuts(*fake);
    ASSERT_EQ(puts.size(), 1u);
    const FakeRequest& put = puts[0];
    EXPECT_EQ(put.path, c.path);
    ASSERT_TRUE(put.header("audit-destinations"));
    EXPECT_EQ(*put.header("audit-destinations"), "BI");
    ASSERT_TRUE(put.header("Content-Type"));
    EXPECT_EQ(*put.header("Content-Type"), bedContentType);
    ASSERT_TRUE(put.header("Authorization"));
    EXPECT_EQ(*put.header("Authorization"), "Bearer audit-token");
    if (c.connection) {
      ASSERT_TRUE(put.header("Connection"));
      EXPECT_EQ(*put.header("Connection"), c.connection);
    }
    EXPECT_EQ(test::fakePairs(put), c.pairs);
  }
}

TEST_F(HostedAuditRequestTest, DiscoveryFailureIsTheGenericErrorAndSendsNothing) {
  // With no URIs the finder reports a discovery error, so discoveryFailed() runs and no request is
  // built.
  finder->uris.clear();
  iotest::ScopedLog log("HostedAuditRequest:iotest:100");
  HostedAuditRequest audit(context, &outcomes, client, finder);
  audit.send("connection-broker", HostedException::kConnectionBroker, event("e"));
  ASSERT_TRUE(runUntil([&] { return !outcomes.got.empty(); }));
  settle();
  EXPECT_EQ(outcomes.got, std::vector<std::string>{"CBAudit"});
  EXPECT_EQ(outcomes.texts[0], "Hosted Connection-Broker error: The event could not be stored");
  EXPECT_EQ(iotest::CaptureDest::instance().count(
                "HostedAuditRequest",
                "Audit service discovery failed: Hosted Discovery error: Unable to find service"),
            1);
  EXPECT_TRUE(test::auditPuts(*fake).empty());
  // The object is reused for the next event.
  finder->uris["rendezvous"] = fake->url(0, "/rendezvous");
  audit.send("rendezvous", HostedException::kRendezvous, event("next"));
  ASSERT_TRUE(runUntil([&] { return outcomes.got.size() == 2; }));
  EXPECT_EQ(outcomes.got[1], "complete");
}

TEST_F(HostedAuditRequestTest, AServiceUriThatIsNotHttpsGetsNothing) {
  // The credentials never travel in the clear, and a URI the HTTP client
  // cannot serve fails like any request.
  const std::string plain = "http://127.0.0.1:" + std::to_string(fake->port(0)) + "/rendezvous";
  // The first URI names the fake server's own port, so a request sent in spite of its scheme would
  // show up in the server's log. The second is no URI at all. Both end in the same generic error.
  for (const std::string& uri : {plain, std::string("no uri at all")}) {
    SCOPED_TRACE(uri);
    outcomes.got.clear();
    finder->uris["rendezvous"] = uri;
    HostedAuditRequest audit(context, &outcomes, client, finder, "CAPS");
    audit.send("rendezvous", HostedException::kRendezvous, event("e"));
    ASSERT_TRUE(runUntil([&] { return !outcomes.got.empty(); }));
    settle();
    EXPECT_EQ(outcomes.got, std::vector<std::string>{"RDVAudit"});
  }
  // Checked after both rows: not one request of any method arrived.
  EXPECT_TRUE(fake->log().empty());
}

TEST_F(HostedAuditRequestTest, ASecondSendAbandonsTheFirstWithoutACallback) {
  HostedAuditRequest audit(context, &outcomes, client, finder, "CAPS");
  audit.send("rendezvous", HostedException::kRendezvous, event("first"));
  audit.send("rendezvous", HostedException::kRendezvous, event("second"));
  // There is just one cancel: the first send() finds serviceName_ null and leaves the finder
  // alone, the second withdraws the first lookup.
  EXPECT_EQ(finder->cancels, std::vector<std::string>{"rendezvous"});
  ASSERT_TRUE(runUntil([&] { return !outcomes.got.empty(); }));
  settle();
  EXPECT_EQ(outcomes.got, std::vector<std::string>{"complete"});
  std::vector<FakeRequest> puts = test::auditPuts(*fake);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(test::fakePairs(puts[0]), (AuditPairs{{"event", "second"}}));

  // Also while the first is on the wire.
  fake->clear();
  outcomes.got.clear();
  // Holds back the 500 for 300 ms, which leaves time to send "after" while the first request still
  // waits.
  ASSERT_TRUE(fake->script("PUT", "/rendezvous/1.6/audit", {[] {
                             FakeAnswer a = FakeAnswer::withStatus(500);
                             a.delayMs = 300;
                             return a;
                           }()}));
  audit.send("rendezvous", HostedException::kRendezvous, event("slow"));
  // Waits until the server has logged the PUT; before that, the next send() might only cancel a
  // lookup again.
  ASSERT_TRUE(runUntil([&] { return test::auditPuts(*fake).size() == 1; }));
  audit.send("rendezvous", HostedException::kRendezvous, event("after"));
  ASSERT_TRUE(runUntil([&] { return !outcomes.got.empty(); }));
  // Keeps the loop going past the outcome, so that the late 500 would be recorded if the dropped
  // request could still call back.
  for (int i = 0; i < 20; i++) loop.processEvents(20);
  EXPECT_EQ(outcomes.got, std::vector<std::string>{"complete"}) << "the 500 of the first is lost";
}

TEST_F(HostedAuditRequestTest, CancelAndDestructionTellNobody) {
  // The answer never comes: the request is on the wire when the sender goes.
  FakeAnswer never;
  never.drop = true;
  ASSERT_TRUE(fake->script("PUT", "/rendezvous/1.6/audit", {never}));
  {
    HostedAuditRequest audit(context, &outcomes, client, finder);
    // With answers held back the lookup stays outstanding, so cancel() hits the phase before any
    // request exists.
    finder->answer = false;
    audit.send("rendezvous", HostedException::kRendezvous, event("e"));
    audit.cancel();
    // cancel() has withdrawn the lookup from the finder itself, not just ignored its answer.
    EXPECT_EQ(finder->pending(), 0u);
    finder->release();
    audit.send("rendezvous", HostedException::kRendezvous, event("e"));
    // Now the PUT is out and unanswered. Leaving the scope destroys the sender at this point, and
    // its request with it.
    ASSERT_TRUE(runUntil([&] { return test::auditPuts(*fake).size() == 1; }));
  }
  settle();
  EXPECT_TRUE(outcomes.got.empty());
  EXPECT_EQ(finder->pending(), 0u);
}

TEST_F(HostedAuditRequestTest, ThroughTheRealDiscoveryClient) {
  // The initial Discovery service names the one that knows "rendezvous";
  // both check the token.
  ASSERT_TRUE(fake->discoverySet(
      "/init", "{\"discovery\": {\"dsy/service-uri\": \"" + fake->url(0, "/dsy") + "\"}}",
      "Bearer audit-token"));
  ASSERT_TRUE(fake->discoverySet(
      "/dsy", "{\"rendezvous\": {\"dsy/service-uri\": \"" + fake->url(0, "/rendezvous") + "\"}}",
      "Bearer audit-token"));
  // Takes the place of the fixture's fake finder. Its lookups go to the same server as the PUTs,
  // so the whole path can be read from one log.
  plat::SharedPtr<HostedDiscovery> discovery(new HostedDiscovery(
      context, client,
      HostedDiscovery::fromUris({plat::String(fake->url(0, "/init").c_str())}, 60)));
  HostedAuditRequest audit(context, &outcomes, client, discovery);
  audit.send("rendezvous", HostedException::kRendezvous, event("first"));
  ASSERT_TRUE(runUntil([&] { return !outcomes.got.empty(); }));
  // Sent only after the first outcome, as an earlier send() would abandon the first event.
  audit.send("rendezvous", HostedException::kRendezvous, event("second"));
  ASSERT_TRUE(runUntil([&] { return outcomes.got.size() == 2; }));
  settle();
  EXPECT_EQ(outcomes.got, (std::vector<std::string>{"complete", "complete"}));
  std::vector<std::string> paths;
  // The whole log counts here, not just the PUTs: two lookups and a PUT for the first event, one
  // PUT for the second.
  for (const FakeRequest& r : fake->log()) paths.push_back(r.method + " " + r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "GET /init/1.6/service/discovery", "GET /dsy/1.6/service/rendezvous",
                       "PUT /rendezvous/1.6/audit", "PUT /rendezvous/1.6/audit"}))
      << "the second event uses the cached answer";
}

}  // namespace
}  // namespace hosted
