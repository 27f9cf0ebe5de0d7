// The TURN client against the fake cloud's reservation service (HTTPS) and
// the fake TURN server, or a scripted TURN server of the test's own, on
// loopback: the reservation's body and faults, the Allocate exchange and
// the transport it hands over, the schedule of a silent server and the
// "down" period on the test clock, answers that must not end the attempt,
// and the name look-up.
#include "libs/hosted/native/HostedTurn.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/Base64.h"
#include "kqcore/base/plat/JsonValue.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/hosted/FakeCloud_test.h"
#include "libs/hosted/HostedClient.h"
#include "libs/hosted/native/StunTestUtil_test.h"
#include "libs/hosted/native/TurnDgram.h"
#include "libs/hosted/native/TurnMux.h"

namespace hosted {
namespace {

using test::StunTurnFake;
using test::TestSocket;

// Counts captured lines of the client's own log source, which show steps that leave no other
// trace, such as a skipped request.
int logged(const char* needle) {
  return iotest::CaptureDest::instance().count("HostedTurn", needle);
}

// Binary values go to the fake cloud as base64 inside an object with the single key $bytes, since
// a JSON string cannot carry arbitrary bytes.
std::string jsonBytes(const void* data, int length) {
  return "{\"$bytes\": \"" +
         std::string(plat::base64Encode(length, static_cast<const unsigned char*>(data)).c_str()) +
         "\"}";
}
std::string jsonBytes(const char* text) {
  return jsonBytes(text, int(strlen(text)));
}

// Records what the client reports. It keeps its own copies, because the lists passed to
// turnSucceeded() are locals of the reporting attempt, and it holds the transport until the test
// lets go of it.
struct TurnOutcome : HostedTurnCallback {
  void turnSucceeded(HostSockets& hostDgrams, std::vector<ReflexiveCandidate>& reflexiveCandidates,
                     plat::SharedPtr<TurnDgram> turnDgram) override {
    successes++;
    hosts = hostDgrams;
    reflexive = reflexiveCandidates;
    turn = turnDgram;
    if (then) then();
  }
  void turnFailed(const HostedTurnException& error) override {
    codes.push_back(error.code());
    texts.push_back(error.str());
    failedAt = test::fakeNow();
    if (then) then();
  }
  // Counts both kinds, so a wait for any report also ends on the unexpected one, and the assertion
  // after it can say which came.
  int reports() const { return successes + int(codes.size()); }

  int successes = 0;
  HostSockets hosts;
  std::vector<ReflexiveCandidate> reflexive;
  plat::SharedPtr<TurnDgram> turn;
  std::vector<std::string> codes, texts;
  plat::Time failedAt = 0;
  // Runs after the outcome is recorded, so a test can act from inside the callback, for example by
  // destroying the client.
  std::function<void()> then;
};

// One fake cloud serves a whole suite, while each test gets its own TURN server, context and
// client. Derived suites inherit the static set-up and so start a cloud of their own.
class HostedTurnTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The name is expected again in the SOFTWARE attribute of the Allocate.
    os::AppInfo::setApp("hostedtest");
    cloud = new test::FakeCloud({"https"});
  }
  static void TearDownTestSuite() {
    delete cloud;
    cloud = nullptr;
  }

  explicit HostedTurnTest(std::vector<std::string> fakeArgs = {})
      : loop(test::loop()), log("*:iotest:110"), fake(std::move(fakeArgs)) {
    turnSkipSubnetsParam().setParam("", plat::kPriorityPreference);
  }
  ~HostedTurnTest() override {
    // The client goes first, so no attempt is left when the parameter is restored.
    turn.reset();
    turnSkipSubnetsParam().unsetParam(plat::kPriorityPreference, true);
  }

  void SetUp() override {
    // A cloud that cannot run skips the test, but a TURN server that does not start fails it.
    // Clearing the cloud keeps one test's requests out of the next one's counts.
    if (!cloud->ok()) GTEST_SKIP() << cloud->error();
    ASSERT_TRUE(fake.ok()) << "the fake TURN server did not start";
    ASSERT_TRUE(cloud->clear());
  }

  // The reservation service hands out `server` and the fake's credentials;
  // `extra` adds keys of the table (JSON).
  bool reserve(const io::IpInfo& server, const std::string& extra = "",
               const std::string& paramsExtra = "",
               const std::string& macKey = jsonBytes(StunTurnFake::kMacKey)) {
    int length = 0;
    const unsigned char* address = server.binaryAddress(&length);
    // paramsExtra comes after the standard keys. The 5-byte case uses this to give any/ip-address
    // a second time and relies on the later value counting. An empty macKey leaves that key out
    // altogether.
    std::string params = "{\"stn/att-access-token\": " + jsonBytes(StunTurnFake::kToken) +
                         ", \"stn/att-username\": \"" + StunTurnFake::kUser + "\"" +
                         (macKey.empty() ? "" : ", \"stn/mac-key\": " + macKey) +
                         ", \"any/port\": " + std::to_string(server.port()) +
                         ", \"any/ip-address\": " + jsonBytes(address, length) + paramsExtra + "}";
    return cloud->op("{\"op\": \"turn_set\", \"prefix\": \"/turnsvc\", \"params\": " + params +
                     extra + "}");
  }
  std::string uri() const { return cloud->url(0, "/turnsvc"); }
  std::vector<test::FakeRequest> posts() {
    std::vector<test::FakeRequest> out;
    for (test::FakeRequest& r : cloud->log())
      if (r.method == "POST" && r.path == "/turnsvc/1.6/turn") out.push_back(std::move(r));
    return out;
  }
  // Retransmissions count as well, which is how the silent-server test follows the schedule.
  size_t allocates() const { return fake.find({"\"Allocate\""}).size(); }
  // Enumerates as the client does, so the expected number of host sockets fits whatever machine
  // runs the test.
  static size_t localAddressCount() {
    std::vector<io::IpInfo> all;
    HostedStun::getLocalAddresses(all);
    return all.size();
  }

  static test::FakeCloud* cloud;
  io::FdSelectManager& loop;
  iotest::ScopedLog log;
  StunTurnFake fake;
  plat::SharedPtr<test::FakeCloudContext> context{new test::FakeCloudContext};
  plat::SharedPtr<HostedClient> client{new HostedClient(context, nullptr)};
  // Declared last, so it is built after the context and client it takes and destroyed before them.
  std::unique_ptr<HostedTurn> turn = std::make_unique<HostedTurn>(context, client);
};

test::FakeCloud* HostedTurnTest::cloud = nullptr;

TEST_F(HostedTurnTest, ReservesAllocatesAndHandsOverAWorkingTransport) {
  context->token = "cloud-token";
  // The table says 1000000 while the request asks for 500000; the log line checked below expects
  // 500000 as the granted figure.
  ASSERT_TRUE(reserve(fake.address(), ", \"correlation_ids\": [42], \"bandwidth\": 1000000"));
  TurnOutcome out;
  turn->request(uri().c_str(), 42, "eu-west", 500000, &out);
  // A second request with the same callback must change nothing: one attempt is listed, and one
  // POST is found later.
  turn->request(uri().c_str(), 42, "eu-west", 500000, &out);
  EXPECT_EQ(turn->attemptCount(), 1);
  ASSERT_TRUE(test::runUntil([&] { return out.reports() > 0; }));
  ASSERT_EQ(out.successes, 1) << testing::PrintToString(out.texts);
  // The attempt has already left the list when the callback runs.
  EXPECT_EQ(turn->attemptCount(), 0);

  std::vector<test::FakeRequest> sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].bed);
  // Comparing the whole body also catches a key that should not be there.
  EXPECT_EQ(plat::JsonValue::toString(*sent[0].bed),
            plat::String("{\n  \"rns/complete-correlation-id\":42,\n  \"rns/region-name\":"
                         "\"eu-west\",\n  \"stn/transfer-bandwidth\":500000\n}"));
  ASSERT_TRUE(sent[0].header("Authorization"));
  EXPECT_EQ(*sent[0].header("Authorization"), "Bearer cloud-token");
  EXPECT_EQ(logged("TURN bandwidth: 500000B/s"), 1);
  // All these texts must meet in one record, so a single Allocate had both the right token and the
  // right MAC, and it was answered with success.
  EXPECT_EQ(fake.find({"\"Allocate\"", "\"token_ok\": true", "\"mac_ok\": true", "\"software\": \"",
                       "hostedtest", "\"answer\": \"success\""})
                .size(),
            1u);

  // On loopback the server's view is no local address: a reflexive
  // candidate on the allocation's own socket.
  ASSERT_TRUE(out.turn);
  ASSERT_EQ(out.reflexive.size(), 1u);
  EXPECT_EQ(out.reflexive[0].mux.get(), out.turn->mux().get());
  const io::IpInfo& local = out.turn->localAddress();
  EXPECT_STREQ(local.addressText(), "127.0.0.1");
  // Nothing on loopback rewrites addresses, so the server sees exactly the address and port that
  // the transport reports as its own.
  EXPECT_TRUE(out.reflexive[0].mappedAddress == local);
  EXPECT_EQ(out.hosts.size(), localAddressCount());
  EXPECT_EQ(logged("Detected NAT. Local address 127.0.0.1"), 1);

  // Bytes both ways through the relay.
  test::Collector got;
  out.turn->setIpPacketAcceptor(&got);
  TestSocket peer;
  out.turn->createChannel(peer.address());
  // The peer sends only once the channel is bound, and settle() gives the client time to read the
  // answer, so the first packet has a route back.
  ASSERT_TRUE(fake.waitFor({"\"ChannelBind\"", "success"}));
  test::settle();
  peer.sendTo(out.turn->relayedAddress(), "to the server");
  ASSERT_TRUE(test::runUntil([&] { return !got.fromPeers.empty(); }));
  EXPECT_EQ(got.fromPeers[0].data, "to the server");
  out.turn->connect(peer.address());
  // 11 is the length of the text without its terminating zero, and the peer must receive exactly
  // that.
  out.turn->sendBytes("to the peer", 11);
  test::Bytes back;
  ASSERT_TRUE(peer.receive(&back));
  EXPECT_EQ(std::string(back.begin(), back.end()), "to the peer");

  // No credential reaches the log, even at the most verbose level.
  for (const iotest::LogLine& l : iotest::CaptureDest::instance().lines())
    for (const char* secret : {StunTurnFake::kUser, StunTurnFake::kToken, StunTurnFake::kMacKey})
      EXPECT_EQ(l.text.find(secret), std::string::npos) << l.src << ": " << l.text;
  // got is declared after out and so destroyed before it; without this the transport would be left
  // with a pointer to a dead collector.
  out.turn->setIpPacketAcceptor(nullptr);
}

// Each case breaks the reservation in one way and names the code and log line it must produce.
// They share one client, so a case that started the back-off would make the next fail for the
// wrong reason.
TEST_F(HostedTurnTest, ReservationFaultsFailWithoutContactingTheTurnServer) {
  const uint8_t five[5] = {127, 0, 0, 1, 1};
  struct Case {
    const char* name;
    std::string table;        // extra keys of the service's table
    std::string paramsExtra;  // extra keys of the TURN parameters
    bool noMacKey;
    const char* code;
    const char* log;
  } cases[] = {
      {"unknown correlation id", ", \"correlation_ids\": [7]", "", false, kCodeTurnNoCompletionTask,
       "Reservation failed: HTTP status 409"},
      {"service error", ", \"status\": 500", "", false, kCodeTurnReservationFailed,
       "Reservation failed: HTTP status 500"},
      {"5-byte address", "", ", \"any/ip-address\": " + jsonBytes(five, 5), false,
       kCodeTurnReservationFailed, "Invalid any/ip-address"},
      {"no MAC key", "", "", true, kCodeTurnReservationFailed,
       "TURN reservation failed: BED key 'stn/mac-key' not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so that exactly one matching line can be demanded.
    iotest::CaptureDest::instance().clear();
    ASSERT_TRUE(reserve(fake.address(), c.table, c.paramsExtra,
                        c.noMacKey ? "" : jsonBytes(StunTurnFake::kMacKey)));
    TurnOutcome out;
    turn->request(uri().c_str(), 42, nullptr, -1, &out);
    ASSERT_TRUE(test::runUntil([&] { return out.reports() > 0; }));
    ASSERT_EQ(out.codes, std::vector<std::string>{c.code});
    // Comparing pointers is enough here, because the table holds the constants themselves.
    EXPECT_NE(out.texts[0].find(c.code == kCodeTurnNoCompletionTask
                                    ? "No completion task for this correlation id"
                                    : "Failed to reserve a TURN allocation"),
              std::string::npos)
        << out.texts[0];
    EXPECT_EQ(logged(c.log), 1);
    EXPECT_FALSE(turn->serviceDown());
  }
  // The id alone goes when no region or bandwidth is given.
  std::vector<test::FakeRequest> sent = posts();
  // One POST per case: none was repeated, and none was refused before it reached the cloud.
  ASSERT_EQ(sent.size(), std::size(cases));
  EXPECT_EQ(plat::JsonValue::toString(*sent[0].bed),
            plat::String("{\n  \"rns/complete-correlation-id\":42\n}"));
  // Waits first, so a stray Allocate still on its way would be counted.
  test::settle();
  EXPECT_EQ(allocates(), 0u);
}

// The fake records each Allocate but does not answer, which leaves only the timers to move the
// attempt.
class SilentTurnTest : public HostedTurnTest {
 protected:
  SilentTurnTest() : HostedTurnTest({"--mode", "Allocate=silent"}) {}
};

TEST_F(SilentTurnTest, TheExchangeTimesOutAndTheServiceIsLeftAloneForHalfAnHour) {
  ASSERT_TRUE(reserve(fake.address()));
  TurnOutcome out;
  turn->request(uri().c_str(), 42, nullptr, -1, &out);
  ASSERT_TRUE(test::runUntil([&] { return allocates() == 1; }));
  // Taken once the first Allocate has arrived, with the test clock not yet advanced, so it equals
  // the time of sending.
  plat::Time start = test::fakeNow();
  // Sent at 0, 500, 1500 and 3500 ms; no limit but the time.
  for (auto [ms, sent] : std::vector<std::pair<int, size_t>>{
           {499, 1}, {1, 2}, {999, 2}, {1, 3}, {1999, 3}, {1, 4}, {1499, 4}}) {
    test::advance(ms);
    // Waiting for "at least" lets a packet arrive, and the equality then catches one too many.
    EXPECT_TRUE(test::runUntil([&] { return allocates() >= sent; }) && allocates() == sent)
        << "after " << ms << " more ms";
  }
  EXPECT_EQ(out.reports(), 0);
  // Reaches 5000 ms. This one step must run both the limit timer and the zero timer that reports,
  // as nothing waits afterwards.
  test::advance(1);
  ASSERT_EQ(out.codes, std::vector<std::string>{kCodeTurnAllocationFailed});
  EXPECT_EQ(out.failedAt - start, 5000 * plat::kTimeUnitsPerMs);
  EXPECT_EQ(logged("TURN timed out after 5000ms"), 1);
  EXPECT_TRUE(turn->serviceDown());

  // Refused from the next pass, without asking the cloud.
  TurnOutcome again;
  turn->request(uri().c_str(), 43, nullptr, -1, &again);
  // No report yet: even a refusal has to wait for the event loop.
  EXPECT_EQ(again.reports(), 0);
  test::settle();
  // The code is that of the reservation, not of the allocation that brought the service down.
  EXPECT_EQ(again.codes, std::vector<std::string>{kCodeTurnReservationFailed});
  EXPECT_EQ(logged("Skipping TURN while service down"), 1);
  EXPECT_EQ(posts().size(), 1u);
  // The clock has not moved since the timeout started the back-off, so the full period is needed
  // to end it.
  test::advance(kServiceDownMs);
  EXPECT_FALSE(turn->serviceDown());
}

// A TURN server of the test's own, answering as each case needs.
class ScriptedTurnTest : public HostedTurnTest {
 protected:
  void SetUp() override {
    HostedTurnTest::SetUp();
    // The skip in the base only leaves the base's SetUp(), so it has to be tested again here.
    if (IsSkipped()) return;
    ASSERT_TRUE(reserve(server.address()));
  }
  // The caller keeps the raw bytes alive beside the parsed message. If nothing arrives the message
  // comes back unparsed, which the tests catch through its valid flag.
  StunMessage nextRequest(test::Bytes* keep) {
    StunMessage m;
    if (!server.receive(keep, &client)) return m;
    m.parse(int(keep->size()), keep->data(), StunTurnFake::macKey());
    return m;
  }
  // Echoes the method and transaction id, so only the key, the class or the attributes can make
  // the client refuse it. An answer to anything but an Allocate carries no addresses or lifetime.
  void answer(const StunMessage& request, uint32_t clazz, const io::IpInfo& mapped, rdr::Bytes key,
              bool lifetime = true) {
    StunMessage m;
    m.method = request.method;
    m.clazz = clazz;
    std::memcpy(m.transactionId, request.transactionId, kStunTransactionIdSize);
    if (clazz == StunMessage::ErrorResponse) {
      m.addErrorCode(486, "Allocation Quota Reached");
    } else if (request.method == kStunAllocate) {
      // An address from the range reserved for documentation, good enough because the test sends
      // nothing through the relay.
      m.addAddress(kStunAttrXorRelayedAddress, io::IpInfo("192.0.2.9", 50000));
      if (lifetime) m.addNumber(kStunAttrLifetime, 600);
      m.addAddress(kStunAttrXorMappedAddress, mapped);
    }
    // Added last, because the MAC covers the attributes before it.
    m.addAttribute(kStunAttrMessageIntegrity);
    uint8_t buf[kStunMaxMessage];
    StunWriter w(buf, sizeof buf);
    w.writeMessage(m, key);
    server.sendTo(client, test::Bytes(buf, buf + w.length()));
  }

  TestSocket server;
  // Hides the fixture's HostedClient of the same name: inside this class it is the address the
  // last request came from, and answer() replies there.
  io::IpInfo client;
};

TEST_F(ScriptedTurnTest, AWrongMacIsIgnoredAndAnErrorAnswerEndsTheAttempt) {
  TurnOutcome out;
  turn->request(uri().c_str(), 42, nullptr, -1, &out);
  test::Bytes keep;
  StunMessage request = nextRequest(&keep);
  ASSERT_TRUE(request.valid);
  EXPECT_EQ(request.method, uint32_t(kStunAllocate));
  // Correct in all but the key. Had it been accepted, the attempt would have reported a success.
  answer(request, StunMessage::SuccessResponse, io::IpInfo("192.0.2.1", 1), test::bytesOf("nope"));
  test::settle();
  EXPECT_EQ(out.reports(), 0);
  EXPECT_EQ(logged("Discarding invalid/unauthenticated TURN packet"), 1);
  answer(request, StunMessage::ErrorResponse, io::IpInfo(), StunTurnFake::macKey());
  ASSERT_TRUE(test::runUntil([&] { return out.reports() > 0; }));
  EXPECT_EQ(out.codes, std::vector<std::string>{kCodeTurnAllocationFailed});
  // An authenticated error is still an answer, so the service stays usable and the next request
  // really sends an Allocate.
  EXPECT_FALSE(turn->serviceDown());
  // The next attempt is a transaction of its own.
  TurnOutcome again;
  turn->request(uri().c_str(), 43, nullptr, -1, &again);
  StunMessage next = nextRequest(&keep);
  ASSERT_TRUE(next.valid);
  // With a new id, a late answer to the first Allocate cannot be taken for one to the second.
  EXPECT_NE(0, std::memcmp(next.transactionId, request.transactionId, kStunTransactionIdSize));
}

TEST_F(ScriptedTurnTest, WithoutLifetimeTheFirstRefreshComesAfter150Seconds) {
  std::vector<io::IpInfo> locals;
  HostedStun::getLocalAddresses(locals);
  TurnOutcome out;
  turn->request(uri().c_str(), 42, nullptr, -1, &out);
  test::Bytes keep;
  StunMessage request = nextRequest(&keep);
  ASSERT_TRUE(request.valid);
  // Seen from a local address (another port): no NAT.
  io::IpInfo mapped =
      locals.empty() ? io::IpInfo("192.0.2.1", 1) : io::IpInfo(locals[0].addressText(), 1);
  answer(request, StunMessage::SuccessResponse, mapped, StunTurnFake::macKey(), false);
  ASSERT_TRUE(test::runUntil([&] { return out.reports() > 0; }));
  ASSERT_EQ(out.successes, 1);
  EXPECT_EQ(out.reflexive.size(), locals.empty() ? 1u : 0u);
  if (!locals.empty()) {
    EXPECT_EQ(logged("Detected no NAT"), 1);
  }
  // Without a lifetime the client assumes 300 seconds and refreshes at half of it: nothing at
  // 149999 ms, a Refresh at 150000.
  test::advance(149999);
  test::settle();
  EXPECT_TRUE(server.drain().empty());
  test::advance(1);
  StunMessage refresh = nextRequest(&keep);
  ASSERT_TRUE(refresh.valid);
  EXPECT_EQ(refresh.method, uint32_t(kStunRefresh));
  out.turn.reset();
}

TEST_F(HostedTurnTest, ANameIsLookedUpAndCallbacksMayDestroyTheClient) {
  // The reply holds both an address and a name, and the look-up line below shows that the name
  // wins.
  ASSERT_TRUE(reserve(fake.address(), "", ", \"any/dns-name\": \"localhost\""));
  TurnOutcome out;
  // Destroys the client from within its own report, which works because the attempt is already off
  // the list and the report uses locals only.
  out.then = [&] { turn.reset(); };
  turn->request(uri().c_str(), 42, nullptr, -1, &out);
  ASSERT_TRUE(test::runUntil([&] { return out.reports() > 0; }));
  ASSERT_EQ(out.successes, 1);
  EXPECT_FALSE(turn);
  EXPECT_EQ(logged("Looking up TURN server at localhost"), 1);
  EXPECT_EQ(logged("Using TURN server at 127.0.0.1"), 1);
  EXPECT_STREQ(out.turn->serverName(), "localhost");

  // Cancelled while the name is looked up: never reported.
  turn = std::make_unique<HostedTurn>(context, client);
  TurnOutcome cancelled;
  turn->request(uri().c_str(), 42, nullptr, -1, &cancelled);
  // The log still holds the first run's line, so the second look-up makes it 2. Cancelling then
  // catches the attempt in ResolvingIp, where its destructor has to withdraw from the resolver.
  ASSERT_TRUE(test::runUntil([&] { return logged("Looking up TURN server") == 2; }));
  turn->cancel(&cancelled);
  test::settle(100);
  EXPECT_EQ(cancelled.reports(), 0);
  // Still the single line of the first run: the cancelled attempt never got as far as a server
  // address.
  EXPECT_EQ(logged("Using TURN server at"), 1);
  EXPECT_EQ(turn->attemptCount(), 0);
  out.turn.reset();
}

}  // namespace
}  // namespace hosted
