/*
 * Runs the session log against a fake cloud and a fake service finder, reporting events and then
 * running the loop until the owner has heard the expected number of outcomes. The finder records
 * lookups, the sink records requests and the owner records results, so a test can tell at which
 * stage an event stopped.
 */
#include "libs/hosted/HostedSessionLog.h"

#include <gtest/gtest.h>

#include "libs/hosted/AuditTestUtil_test.h"
#include "libs/hosted/HostedConnType.h"

namespace hosted {
namespace {

using test::AuditPairs;
using test::FakeRequest;

class HostedSessionLogTest : public test::AuditFixture {
 protected:
  // The sink's reply to a control message.
  plat::SharedPtr<plat::JsonObject> sink(const std::string& line) {
    auto reply = fake->control(line);
    EXPECT_TRUE(reply);
    // EXPECT_TRUE does not leave the function, and the ASSERT macros cannot be used in one that
    // returns a value, so a missing reply is passed on as null.
    if (!reply) return nullptr;
    auto o = plat::jsonAsObject(reply);
    EXPECT_TRUE(o->get("ok")->asBool().value()) << line;
    return o;
  }
  static HostedSessionLog::ConnRecord record(const char* viewerIp) {
    HostedSessionLog::ConnRecord r;
    r.connType = kConnPeerToPeer;
    r.vessin = true;
    r.attributes[plat::String("viewerIp")] = plat::String(viewerIp);
    r.attributes[plat::String("serverId")] = plat::String("srv-1");
    // A null attribute, which is logged as "(null)" but is absent from the pairs the sink is
    // expected to receive.
    r.attributes[plat::String("email")] = plat::String();
    return r;
  }
  static AuditPairs pairs(const char* eventType, const char* viewerIp) {
    return {{"connectionType", "peer_to_peer_connection_Vessin"},
            {"eventType", eventType},
            {"serverId", "srv-1"},
            {"viewerIp", viewerIp}};
  }

  test::Outcomes owner;
};

TEST_F(HostedSessionLogTest, EventsQueuedAtOnceReachTheSinkInOrderOneAtATime) {
  // Each answer takes a while, so overlapping requests would show; the
  // second event fails, which must not hold up the third.
  sink(R"({"op": "audit_set", "statuses": [200, 500, 503], "delay_ms": 150})");
  HostedSessionLog log(context, &owner, client, finder);
  log.connectionAuthenticationSuccess(record("192.0.2.1"));
  log.connectionEnd(record("192.0.2.2"));
  log.connectionFail(record("192.0.2.3"));
  // A lookup is made when an event is delivered, not when it is queued, so the two waiting events
  // have left no trace in the finder yet.
  EXPECT_EQ(finder->finds, std::vector<std::string>{"rendezvous"}) << "only the first goes out";
  EXPECT_TRUE(owner.got.empty());
  ASSERT_TRUE(runUntil([&] { return owner.got.size() == 3; }));
  // The scripted 500 is the failure in the middle, while the 503 on the third event is expected to
  // be reported as complete. Three outcomes and three requests also show that nothing was sent
  // again.
  EXPECT_EQ(owner.got, (std::vector<std::string>{"complete", "RDVAudit", "complete"}));
  EXPECT_EQ(log.pending(), 0u);
  EXPECT_EQ(finder->maxPending, 1);

  std::vector<FakeRequest> puts = test::auditPuts(*fake);
  ASSERT_EQ(puts.size(), 3u);
  const AuditPairs want[] = {pairs("connection_authentication_success", "192.0.2.1"),
                             pairs("connection_end", "192.0.2.2"),
                             pairs("connection_fail", "192.0.2.3")};
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    const FakeRequest& put = puts[i];
    EXPECT_EQ(put.path, "/rendezvous/1.6/audit");
    ASSERT_TRUE(put.header("audit-destinations"));
    EXPECT_EQ(*put.header("audit-destinations"), "CAPS");
    ASSERT_TRUE(put.header("Content-Type"));
    EXPECT_EQ(*put.header("Content-Type"), bedContentType);
    EXPECT_TRUE(put.header("Authorization"));
    EXPECT_EQ(test::fakePairs(put), want[i]);
  }
  // Sent without new settings, just to read back the sink's state. Two overlapping requests would
  // have raised max_in_flight to 2.
  auto state = sink(R"({"op": "audit_set"})");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->get("max_in_flight")->asNumber().asInt(), 1) << "one at a time";
}

TEST_F(HostedSessionLogTest, TheConnectionBrokerRouteAndFailedLookups) {
  // Without this URI the second event's lookup fails, so the owner hears RDVAudit although no
  // request for it reaches the sink.
  finder->uris.erase("rendezvous");
  HostedSessionLog log(context, &owner, client, finder);
  HostedSessionLog::ConnRecord viaBroker = record("192.0.2.9");
  viaBroker.viaRendezvous = false;
  // Type 0 with vessin off is what gives "direct_connection" in both the log lines and the event.
  viaBroker.connType = 0;
  viaBroker.vessin = false;
  {
    // The debug lines are written while the event is being queued, so they can be read before the
    // loop has run.
    iotest::ScopedLog debug("HostedSessionLog:iotest:100");
    log.connectionAuthenticationFail(viaBroker);
    std::vector<std::string> lines;
    for (const iotest::LogLine& l : iotest::CaptureDest::instance().lines())
      if (l.src == "HostedSessionLog") lines.push_back(l.text);
    // The attributes come out in name order (email, serverId, viewerIp), not in the order record()
    // set them.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"sendSessionLogEvent(connection_authentication_fail)",
                                        "  conn=direct_connection", "  email=(null)",
                                        "  serverId=srv-1", "  viewerIp=192.0.2.9"}));
  }
  log.connectionEnd(record("192.0.2.10"));
  ASSERT_TRUE(runUntil([&] { return owner.got.size() == 2; }));
  EXPECT_EQ(owner.got, (std::vector<std::string>{"complete", "RDVAudit"}));
  EXPECT_EQ(finder->finds, (std::vector<std::string>{"connection-broker", "rendezvous"}));
  std::vector<FakeRequest> puts = test::auditPuts(*fake);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].path, "/broker/1.6/audit");
  EXPECT_EQ(test::fakePairs(puts[0]), (AuditPairs{{"connectionType", "direct_connection"},
                                                  {"eventType", "connection_authentication_fail"},
                                                  {"serverId", "srv-1"},
                                                  {"viewerIp", "192.0.2.9"}}));
}

// An owner that reports the next event from inside its callback.
struct Reporter : public test::Outcomes {
  void auditComplete() override {
    test::Outcomes::auditComplete();
    // The check on the count allows one follow-up event; without it every completion would report
    // another and the test would not end.
    if (got.size() == 1) log->connectionEnd(HostedSessionLog::ConnRecord());
  }
  HostedSessionLog* log = nullptr;
};

TEST_F(HostedSessionLogTest, AnEventReportedFromTheOwnersCallbackGoesOutOnce) {
  Reporter reporter;
  HostedSessionLog log(context, &reporter, client, finder);
  // The log needs its owner at construction, so the pointer back can be set only now, and it must
  // be set before the first outcome arrives.
  reporter.log = &log;
  log.connectionAuthenticationSuccess(record("192.0.2.1"));
  ASSERT_TRUE(runUntil([&] { return reporter.got.size() == 2; }));
  // Runs on after the second outcome, so that an event delivered twice would show up in the counts
  // below.
  settle();
  EXPECT_EQ(reporter.got, (std::vector<std::string>{"complete", "complete"}));
  EXPECT_EQ(finder->finds.size(), 2u);
  EXPECT_TRUE(finder->cancels.empty());
  EXPECT_EQ(test::auditPuts(*fake).size(), 2u);
}

TEST_F(HostedSessionLogTest, DestructionDropsQueuedEventsSilently) {
  // The finder holds its answer back, which keeps the first event at the front and the other two
  // waiting behind it.
  finder->answer = false;
  {
    HostedSessionLog log(context, &owner, client, finder);
    log.connectionEnd(record("192.0.2.1"));
    log.connectionEnd(record("192.0.2.2"));
    log.connectionEnd(record("192.0.2.3"));
    EXPECT_EQ(log.pending(), 3u);
  }
  EXPECT_EQ(finder->pending(), 0u) << "the lookup was cancelled";
  // Lets the held lookups go after the log is destroyed; an answer still bound for it would show
  // up as an outcome or a request.
  finder->release();
  settle();
  EXPECT_TRUE(owner.got.empty());
  EXPECT_EQ(finder->finds.size(), 1u);
  EXPECT_TRUE(test::auditPuts(*fake).empty());
}

}  // namespace
}  // namespace hosted
