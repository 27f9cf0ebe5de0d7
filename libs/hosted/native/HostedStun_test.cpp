// The STUN client against the fake STUN server (its own codec, in Python)
// and against a scripted server of the test's own, on loopback, with
// Discovery played by a stand-in: sharing of one look-up, the transmission
// schedule and the "down" period on the test clock, faulty service data,
// answers that must not end an attempt, and callbacks that cancel or
// destroy from inside their report.
#include "libs/hosted/native/HostedStun.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/hosted/FakeFinder_test.h"
#include "libs/hosted/native/StunTestUtil_test.h"

namespace hosted {
namespace {

using test::StunRequester;
using test::StunTurnFake;
using test::TestSocket;

// Counts matching entries in the capture; tests that loop over cases clear it first, so each case
// can expect exactly one.
int logged(const char* needle) {
  return iotest::CaptureDest::instance().count("HostedStun", needle);
}

// Runs `f` from a 0 ms timer armed now.
struct Later : plat::Timer::Callback {
  // The timer is started in the constructor body, when both members have been initialised.
  explicit Later(std::function<void()> f) : f(std::move(f)) { timer.start(0); }
  bool handleTimeout(plat::Timer*) override {
    f();
    return false;
  }
  std::function<void()> f;
  plat::Timer timer{this};
};

// Gives each test a fake STUN server, a finder whose replies it sets, and a client using that
// finder. Derived fixtures pass arguments to the fake to change how it behaves.
class HostedStunTest : public testing::Test {
 protected:
  explicit HostedStunTest(std::vector<std::string> fakeArgs = {})
      : loop(test::loop()), log("*:iotest:110"), fake(std::move(fakeArgs)) {
    // The User-Agent of SOFTWARE names the program.
    os::AppInfo::setApp("hostedtest");
  }

  void SetUp() override { ASSERT_TRUE(fake.ok()) << "the fake STUN server did not start"; }

  // Counts the Binding requests the fake has recorded, retransmissions included.
  size_t bindings() const { return fake.find({"\"Binding\""}).size(); }
  // Waits for at least n requests, then demands exactly n, so one too many fails as well. When n
  // are already there it returns without waiting.
  bool waitForBindings(size_t n) const {
    return test::runUntil([&] { return bindings() >= n; }) && bindings() == n;
  }
  // Expected number of host candidates on whatever machine runs the test, taken from the same
  // function the client uses.
  static size_t localAddressCount() {
    std::vector<io::IpInfo> all;
    HostedStun::getLocalAddresses(all);
    return all.size();
  }

  // The order of these members matters: the client is built last from finderRef and destroyed
  // first, while the finder and the loop still exist.
  io::FdSelectManager& loop;
  iotest::ScopedLog log;
  StunTurnFake fake;
  // A plain pointer for setting replies and reading records; finderRef holds the reference, so the
  // finder survives when a test replaces the client.
  test::FakeFinder* finder = new test::FakeFinder;
  plat::SharedPtr<HostedServiceFinder> finderRef{finder};
  std::unique_ptr<HostedStun> stun = std::make_unique<HostedStun>(finderRef);
};

TEST_F(HostedStunTest, RequestersShareOneLookupAndEachGetsItsCandidates) {
  finder->replies["stun"] = test::stunReply(fake.address());
  StunRequester a, b;
  stun->getCandidates(&a);
  stun->getCandidates(&b);
  // A repeated request for a callback that already has an attempt is ignored, hence two attempts
  // and not three.
  stun->getCandidates(&a);
  EXPECT_EQ(stun->attemptCount(), 2);
  EXPECT_EQ(a.reports + b.reports, 0) << "never from inside the call";
  ASSERT_TRUE(test::runUntil([&] { return a.reports && b.reports; }));
  EXPECT_EQ(finder->finds, std::vector<std::string>{"stun"});
  // Two requests in all: one exchange for each requester, both with the discovered user name and a
  // valid integrity check.
  EXPECT_EQ(fake.find({"\"Binding\"", "\"mac_ok\": true", "\"user\": \"stun user\""}).size(), 2u);

  for (StunRequester* r : {&a, &b}) {
    EXPECT_EQ(r->reports, 1);
    EXPECT_EQ(r->hosts.size(), localAddressCount());
    // Loopback is no local address of an offer: the server's view is
    // external.
    ASSERT_EQ(r->reflexive.size(), 1u);
    const io::IpInfo& seen = r->reflexive[0].second;
    EXPECT_STREQ(seen.addressText(), "127.0.0.1");
    // Nothing translates ports on loopback, so the port the server saw must be the one the
    // handed-over socket is bound to.
    EXPECT_EQ(seen.port(), r->reflexive[0].first->localAddress().port());
  }
  EXPECT_EQ(logged("Detected NAT. External address is 127.0.0.1"), 2);
  EXPECT_EQ(logged("STUN packet was sent on address: 127.0.0.1"), 2);
  EXPECT_EQ(stun->attemptCount(), 0);

  // Cached: the next one asks nobody.
  StunRequester c;
  stun->getCandidates(&c);
  ASSERT_TRUE(test::runUntil([&] { return c.reports == 1; }));
  EXPECT_EQ(finder->finds.size(), 1u);
  // Two requests from before plus one from c; the cache saves the look-up, not the exchange.
  EXPECT_TRUE(waitForBindings(3));
}

// The fake still records the requests but leaves them unanswered, so the whole schedule can be
// counted.
class SilentStunTest : public HostedStunTest {
 protected:
  SilentStunTest() : HostedStunTest({"--mode", "Binding=silent"}) {}
};

TEST_F(SilentStunTest, TheScheduleRunsOutAndTheServiceIsLeftAloneForHalfAnHour) {
  finder->replies["stun"] = test::stunReply(fake.address());
  StunRequester a;
  stun->getCandidates(&a);
  ASSERT_TRUE(waitForBindings(1));
  // Time 0 of the schedule, read once the first request has arrived.
  plat::Time start = test::fakeNow();
  // Sends at 0, 500, 1500 and 3500 ms.
  for (auto [ms, sent] : std::vector<std::pair<int, size_t>>{
           {499, 1}, {1, 2}, {999, 2}, {1, 3}, {1999, 3}, {1, 4}, {1499, 4}}) {
    // The steps add up to 499, 500, 1499, 1500, 3499, 3500 and 4999 ms, so each send is checked 1
    // ms before it is due and again when it is due.
    test::advance(ms);
    EXPECT_TRUE(waitForBindings(sent)) << "after " << ms << " more ms";
  }
  EXPECT_EQ(a.reports, 0);
  // Reaches 5000 ms. The next send would be due at 3500 + 4000 = 7500 ms, so the time limit comes
  // first.
  test::advance(1);
  ASSERT_EQ(a.reports, 1);
  EXPECT_EQ(a.reportedAt - start, 5000 * plat::kTimeUnitsPerMs);
  EXPECT_TRUE(a.reflexive.empty());
  EXPECT_EQ(a.hosts.size(), localAddressCount());
  EXPECT_EQ(logged("STUN timed out after 5000ms"), 1);
  EXPECT_TRUE(stun->serviceDown());

  // Host candidates only, from the next pass, for 30 minutes.
  StunRequester b;
  stun->getCandidates(&b);
  EXPECT_EQ(b.reports, 0);
  // Lets the 0 ms completion timer run; no exchange has to be waited for.
  test::settle();
  EXPECT_EQ(b.reports, 1);
  EXPECT_TRUE(b.reflexive.empty());
  EXPECT_EQ(logged("Skipping STUN while service down"), 1);
  // Checks both sides of the boundary: still down 1 ms before the period ends, up again at its
  // end.
  test::advance(kServiceDownMs - 1);
  EXPECT_TRUE(stun->serviceDown());
  test::advance(1);
  EXPECT_FALSE(stun->serviceDown());
  StunRequester c;
  stun->getCandidates(&c);
  // Four sends from a and one from c. The finder was asked only once, so the down period did not
  // drop the cached details.
  EXPECT_TRUE(waitForBindings(5));
  EXPECT_EQ(finder->finds.size(), 1u);
}

// One client goes through all the cases. That works because faulty data leaves nothing cached and
// does not mark the service down, so each new requester causes a fresh look-up.
TEST_F(HostedStunTest, FaultyServiceDataBlacklistsTheUriAndFinishesTheAttempts) {
  struct Case {
    const char* name;
    // Spoils an otherwise good reply in one place.
    std::function<void(BedMap&)> edit;
    // Start of the expected log line; the case with a port given as text names only the common
    // part, leaving the wording of the type error open.
    const char* text;
  };
  const Case cases[] = {
      {"5-byte address",
       [](BedMap& m) {
         // Only lengths of 4 and 16 are accepted, so 5 bytes must be refused.
         const uint8_t five[5] = {192, 0, 2, 1, 9};
         m.set("any/ip-address", BedPtr(new BedOpaque(five, 5)));
       },
       "Invalid STUN service data: Invalid any/ip-address"},
      {"no password", [](BedMap& m) { m.value.erase(m.find("stn/password")); },
       "Invalid STUN service data: BED key 'stn/password' not found"},
      {"port as text", [](BedMap& m) { m.setString("any/port", "3478"); },
       "Invalid STUN service data: "},
      {"port out of range", [](BedMap& m) { m.setInt("any/port", 65536); },
       "Invalid STUN service data: Invalid any/port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    iotest::CaptureDest::instance().clear();
    finder->blacklisted.clear();
    finder->rediscovers.clear();
    finder->replies["stun"] = test::stunReply(fake.address(), 3600, c.edit);
    StunRequester a;
    stun->getCandidates(&a);
    ASSERT_TRUE(test::runUntil([&] { return a.reports == 1; }));
    EXPECT_EQ(logged(c.text), 1);
    EXPECT_TRUE(a.reflexive.empty());
    EXPECT_EQ(a.hosts.size(), localAddressCount());
    EXPECT_EQ(finder->blacklisted, std::vector<std::string>{"https://stun.example:8443/stun"});
    // Comes from clearDetails(), which asks for rediscovery after the URI has been blacklisted.
    EXPECT_EQ(finder->rediscovers, std::vector<std::string>{"stun"});
    EXPECT_FALSE(stun->serviceDown());
  }
  test::settle();
  // Every case failed before a request could be sent.
  EXPECT_EQ(bindings(), 0u);

  // A failed look-up finishes the attempt too, and blames nobody.
  finder->replies.clear();
  // With no reply to give, the finder reports a failure, which leads to discoveryFailed(). No URI
  // is known there, so none may be blacklisted.
  finder->blacklisted.clear();
  StunRequester b;
  stun->getCandidates(&b);
  ASSERT_TRUE(test::runUntil([&] { return b.reports == 1; }));
  EXPECT_EQ(logged("Could not find STUN service: "), 1);
  EXPECT_TRUE(finder->blacklisted.empty());
  EXPECT_FALSE(stun->serviceDown());
  // Four faulty cases and the failed look-up make five searches.
  EXPECT_EQ(finder->finds.size(), std::size(cases) + 1);
}

// The second case covers the limit: 3000000 s would be 3000000000 ms, more than an int holds, so
// the expiry is cut to INT_MAX.
TEST_F(HostedStunTest, CachedDetailsExpireAfterTheirValidity) {
  struct Case {
    int64_t validForSecs;
    int64_t expiryMs;
  };
  for (Case c : {Case{2, 2000}, Case{3000000, INT_MAX}}) {
    SCOPED_TRACE(c.validForSecs);
    iotest::CaptureDest::instance().clear();
    // A fresh client has an empty cache, so the first request of each case must ask the finder.
    stun = std::make_unique<HostedStun>(finderRef);
    finder->finds.clear();
    finder->rediscovers.clear();
    finder->replies["stun"] = test::stunReply(fake.address(), c.validForSecs);
    StunRequester a;
    stun->getCandidates(&a);
    ASSERT_TRUE(test::runUntil([&] { return a.reports == 1; }));
    // One millisecond before the expiry the details must still be held; the next step reaches it.
    test::advance(c.expiryMs - 1);
    EXPECT_EQ(logged("Cached STUN details have expired"), 0);
    test::advance(1);
    EXPECT_EQ(logged("Cached STUN details have expired"), 1);
    EXPECT_EQ(finder->rediscovers, std::vector<std::string>{"stun"});
    // Nobody was waiting: no look-up until somebody asks.
    EXPECT_EQ(finder->finds.size(), 1u);
    StunRequester b;
    stun->getCandidates(&b);
    ASSERT_TRUE(test::runUntil([&] { return b.reports == 1; }));
    // The second requester found the cache empty and caused a new search.
    EXPECT_EQ(finder->finds.size(), 2u);
  }
}

// A STUN server of the test's own, answering as each case needs.
class ScriptedStunTest : public HostedStunTest {
 protected:
  // The base fixture is set up first; the reply then sends the client to the scripted server, not
  // to the fake.
  void SetUp() override {
    HostedStunTest::SetUp();
    finder->replies["stun"] = test::stunReply(server.address());
  }

  // The next Binding request, checked under the password.
  StunMessage nextRequest(test::Bytes* keep) {
    StunMessage m;
    io::IpInfo from;
    // When nothing arrives the message is returned unparsed, so callers assert valid before using
    // it.
    if (!server.receive(keep, &from)) return m;
    // Remembered as the address answer() sends to.
    client = from;
    m.parse(int(keep->size()), keep->data(), password());
    return m;
  }
  // Builds an answer to the request, signed with the given key. A mapped address of family 0
  // leaves that attribute out, as does an error answer, which carries a 401 code instead. withMac
  // false leaves out the integrity attribute.
  void answer(const StunMessage& request, uint32_t clazz, const io::IpInfo& mapped, rdr::Bytes key,
              bool withMac = true, bool otherId = false) {
    StunMessage m;
    m.method = kStunBinding;
    m.clazz = clazz;
    std::memcpy(m.transactionId, request.transactionId, kStunTransactionIdSize);
    // One flipped bit is enough to make it a different transaction.
    if (otherId) m.transactionId[0] ^= 1;
    if (clazz == StunMessage::ErrorResponse)
      m.addErrorCode(401, "Unauthorized");
    else if (mapped.family() != 0)
      m.addAddress(kStunAttrXorMappedAddress, mapped);
    if (withMac) m.addAttribute(kStunAttrMessageIntegrity);
    uint8_t buf[kStunMaxMessage];
    StunWriter w(buf, sizeof buf);
    w.writeMessage(m, key);
    server.sendTo(client, test::Bytes(buf, buf + w.length()));
  }
  static rdr::Bytes password() { return test::bytesOf(StunTurnFake::kPassword); }

  TestSocket server;
  io::IpInfo client;
};

TEST_F(ScriptedStunTest, OnlyAMatchingAuthenticatedAnswerEndsTheAttempt) {
  StunRequester a;
  stun->getCandidates(&a);
  test::Bytes keep;
  StunMessage first = nextRequest(&keep);
  ASSERT_TRUE(first.valid);
  StunAttrSlot user{kStunAttrUsername}, software{kStunAttrSoftware}, mac{kStunAttrMessageIntegrity};
  ASSERT_TRUE(first.matchAttributes({&user, &software, &mac}));
  EXPECT_EQ(test::text(user.attribute->bytes.length, user.attribute->bytes.data), "stun user");

  io::IpInfo outside("192.0.2.44", 40000);
  // Five answers with one flaw each: a foreign transaction, no integrity attribute, no mapped
  // address, the wrong key, and an indication in place of a response. Each must be dropped and
  // leave the attempt running.
  answer(first, StunMessage::SuccessResponse, outside, password(), true, true);
  answer(first, StunMessage::SuccessResponse, outside, password(), false);
  answer(first, StunMessage::SuccessResponse, io::IpInfo(), password());
  answer(first, StunMessage::SuccessResponse, outside, test::bytesOf("another key"));
  answer(first, StunMessage::Indication, outside, password());
  test::settle();
  EXPECT_EQ(a.reports, 0);
  EXPECT_EQ(logged("Received mismatched STUN packet"), 1);
  EXPECT_EQ(logged("Invalid Binding success response"), 1);
  // Unsigned, or signed with another key.
  EXPECT_EQ(logged("Discarding invalid/unauthenticated STUN packet"), 2);
  EXPECT_EQ(logged("Received unexpected message class"), 1);

  // Retransmission goes on with the same transaction.
  test::advance(500);
  StunMessage again = nextRequest(&keep);
  ASSERT_TRUE(again.valid);
  EXPECT_EQ(0, std::memcmp(again.transactionId, first.transactionId, kStunTransactionIdSize));
  // The same kind of answer without a flaw ends the attempt, which shows that the earlier ones
  // failed for their flaws alone.
  answer(again, StunMessage::SuccessResponse, outside, password());
  ASSERT_TRUE(test::runUntil([&] { return a.reports == 1; }));
  ASSERT_EQ(a.reflexive.size(), 1u);
  EXPECT_TRUE(a.reflexive[0].second == outside);
  EXPECT_EQ(logged("Detected NAT. External address is 192.0.2.44"), 1);
}

TEST_F(ScriptedStunTest, AMappedLocalAddressOnAnotherPortIsNoNat) {
  std::vector<io::IpInfo> locals;
  HostedStun::getLocalAddresses(locals);
  if (locals.empty()) GTEST_SKIP() << "this machine has no non-loopback address";
  // A local address with a port chosen by the test: addresses are compared without their ports, so
  // this must not count as external.
  io::IpInfo mapped(locals[0].addressText(), 1234);
  StunRequester a;
  stun->getCandidates(&a);
  test::Bytes keep;
  StunMessage request = nextRequest(&keep);
  ASSERT_TRUE(request.valid);
  answer(request, StunMessage::SuccessResponse, mapped, password());
  ASSERT_TRUE(test::runUntil([&] { return a.reports == 1; }));
  EXPECT_TRUE(a.reflexive.empty());
  EXPECT_EQ(logged("Detected no NAT"), 1);
}

TEST_F(ScriptedStunTest, AnErrorAnswerDropsTheDetailsAndFinishesEveryAttempt) {
  StunRequester a, b;
  stun->getCandidates(&a);
  stun->getCandidates(&b);
  test::Bytes keep;
  StunMessage request = nextRequest(&keep);
  ASSERT_TRUE(request.valid);
  // Only one of the two requests is answered. The other attempt must end through finishAll(),
  // without waiting for its time limit.
  answer(request, StunMessage::ErrorResponse, io::IpInfo(), password());
  ASSERT_TRUE(test::runUntil([&] { return a.reports == 1 && b.reports == 1; }));
  EXPECT_TRUE(a.reflexive.empty());
  EXPECT_TRUE(b.reflexive.empty());
  EXPECT_EQ(finder->rediscovers, std::vector<std::string>{"stun"});
  // The server did answer, so only the details are thrown away and the next request may try again
  // at once.
  EXPECT_FALSE(stun->serviceDown());
  // The next request looks the service up again, in a transaction of its
  // own.
  StunRequester c;
  stun->getCandidates(&c);
  // The cache was cleared, so c causes the second search.
  EXPECT_TRUE(test::runUntil([&] { return finder->finds.size() == 2; }));
  StunMessage next = nextRequest(&keep);
  ASSERT_TRUE(next.valid);
  EXPECT_NE(0, std::memcmp(next.transactionId, request.transactionId, kStunTransactionIdSize));
}

TEST_F(HostedStunTest, CallbacksMayCancelAskAgainOrDestroyFromInsideTheirReport) {
  finder->replies["stun"] = test::stunReply(fake.address());
  // First report: cancel (nothing left to cancel) and ask again; second:
  // destroy the client.
  StunRequester a;
  // Runs inside stunComplete, when report() has already taken the attempt off the list. The cancel
  // therefore finds nothing, and asking again is not mistaken for a duplicate.
  a.then = [&] {
    stun->cancel(&a);
    if (a.reports == 1)
      stun->getCandidates(&a);
    else
      stun.reset();
  };
  stun->getCandidates(&a);
  ASSERT_TRUE(test::runUntil([&] { return a.reports == 2; }));
  // Gives a stray timer or datagram the chance to cause a third report, which must not come.
  test::settle();
  EXPECT_FALSE(stun);
  EXPECT_EQ(a.reports, 2);
  // The candidates of the second report are still there after the client is gone.
  EXPECT_EQ(a.reflexive.size(), 1u);
}

TEST_F(HostedStunTest, AServerNameIsResolvedAndACancelStopsTheLookup) {
  // Replaces the address in the reply with a name, which sends discovered() down its resolver
  // branch.
  auto named = [&](BedMap& m) {
    m.setString("any/dns-name", "localhost");
    m.value.erase(m.find("any/ip-address"));
  };
  finder->replies["stun"] = test::stunReply(fake.address(), 3600, named);
  StunRequester a;
  stun->getCandidates(&a);
  ASSERT_TRUE(test::runUntil([&] { return a.reports == 1; }));
  EXPECT_EQ(logged("Looking up STUN server at localhost"), 1);
  EXPECT_EQ(logged("Using STUN server at 127.0.0.1"), 1);
  ASSERT_EQ(a.reflexive.size(), 1u);

  // Cancelled while the name is looked up (in the pass that started the
  // look-up, so the answer cannot come first): never reported.
  stun = std::make_unique<HostedStun>(finderRef);
  StunRequester b;
  stun->getCandidates(&b);
  // Armed after getCandidates(), to cancel while the name look-up is under way.
  Later cancel([&] { stun->cancel(&b); });
  test::settle(100);
  EXPECT_EQ(b.reports, 0);
  // One look-up for a and one for b.
  EXPECT_EQ(logged("Looking up STUN server at localhost"), 2);
  // Still only the line from a: the cancelled look-up must not deliver a server.
  EXPECT_EQ(logged("Using STUN server at"), 1);
  // The single request is the one from a; b never got as far as an exchange.
  EXPECT_TRUE(waitForBindings(1));

  // Cancelled while Discovery is asked: the look-up is withdrawn.
  StunRequester c;
  // The finder now keeps the search open, so the client stays in the state where it waits for
  // Discovery.
  finder->answer = false;
  stun->getCandidates(&c);
  stun->cancel(&c);
  // The only requester has gone, so the client must withdraw the search. The earlier cancel adds
  // no entry, because Discovery had already answered by then.
  EXPECT_EQ(finder->cancels, std::vector<std::string>{"stun"});
  EXPECT_EQ(finder->pending(), 0u);
}

}  // namespace
}  // namespace hosted
