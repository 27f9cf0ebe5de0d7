// The client against the real freeradius: PAP and CHAP accepted and
// refused with the server's Reply-Message, and a challenge round trip with
// State, answered right and wrong.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/plat/TimerManager.h"
#include "libs/intText/radius/FreeRadius_test.h"
#include "libs/intText/radius/RadiusClient.h"
#include "libs/intText/radius/RadiusTestResponder_test.h"

namespace intText {
namespace {

// Given to both the server and the clients, which must share the same secret. It has to stay an
// array: make() takes its length with sizeof, which on a pointer would give the size of the
// pointer.
const char kSecret[] = "fr-test-secret";

// Records the client's callbacks as short strings, one per call, so that a test can compare the
// kind of outcome and its message in a single step, for instance "reject Access denied".
class Outcome : public RadiusClientCallback {
 public:
  void radiusChallenge(const char* message) override {
    // A reply without a message arrives as a null pointer, from which a std::string must not be
    // built; "(none)" also keeps it distinct from an empty message.
    events.push_back(std::string("challenge ") + (message ? message : "(none)"));
  }
  void radiusResult(bool accepted, const char* message) override {
    events.push_back(std::string(accepted ? "accept " : "reject ") +
                     (message ? message : "(none)"));
  }
  void radiusFailed(const plat::Exception& e) override {
    events.push_back(std::string("failed ") + e.str());
  }
  std::vector<std::string> events;
};

// Shares one running server among the tests of the suite, while the recorded outcomes and the
// last-server record are new for each test, because gtest builds a fresh fixture object every
// time. Clients are created in the test bodies and point into the fixture, so they must be gone
// before it is.
class FreeRadiusTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The third field is the code asked for after the password. It is empty for alice, who is
    // accepted or refused at once, and "424242" for carol, whose correct password leads to a
    // challenge first.
    server =
        new test::FreeRadius(kSecret, {{"alice", "alice pw", ""}, {"carol", "carolpw", "424242"}});
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    // whyNot() gives the reason when the server can't be used here. The skip leaves SetUp at once
    // and the test body is not run, so such a machine reports a skipped test and not a failed one.
    if (!server->whyNot().empty()) GTEST_SKIP() << server->whyNot();
    // The replies come from a real server in real time, so the loop's timers have to follow the
    // real monotonic clock.
    test::testLoop().timerManager().setClock(&plat::getMonoTime);
  }

  std::unique_ptr<RadiusClient> make(int protocol) {
    // The 1 taken off is the terminating zero, which leaves the 14 characters of the secret. With
    // the zero included, the client would work with a different secret than the server.
    plat::MBuf<unsigned char> secret(reinterpret_cast<const unsigned char*>(kSecret),
                                     int(sizeof kSecret - 1), true);
    return std::make_unique<RadiusClient>(
        &last, &outcome, std::vector<plat::String>{plat::String(server->endpoint().c_str())},
        protocol, "ktvqserver", secret, nullptr, 5, 3, 1);
  }
  // The next outcome of an exchange.
  std::string exchange(RadiusClient& client, const char* user, const char* password) {
    // Drops what an earlier exchange on this fixture recorded. Otherwise the wait below would end
    // at once on the old event, and the second step of a challenge would be judged by the first.
    outcome.events.clear();
    client.start(user, password);
    // Runs the event loop until a callback has recorded something, whichever of the three it is.
    // If none arrives in time, the server's own log is added to the failure.
    EXPECT_TRUE(iotest::runUntil(
        test::testLoop(), [&] { return !outcome.events.empty(); }, 20000, 50))
        << server->log();
    // EXPECT_TRUE does not stop the function after a timeout, so an empty list must not be
    // indexed. The caller's comparison then fails with "nothing" as the outcome.
    return outcome.events.empty() ? "nothing" : outcome.events[0];
  }

  // Static because the suite's set-up and tear-down are static functions and run without a fixture
  // object.
  static test::FreeRadius* server;
  RadiusLastServer last;
  Outcome outcome;
};

// The definition that the static member needs outside its class. It stays null until
// SetUpTestSuite has created the server.
test::FreeRadius* FreeRadiusTest::server = nullptr;

// Covers both protocol values with the right password and with a wrong one: one that differs only
// in the case of its last letter, and an empty one. A new client per row keeps the exchanges
// independent of each other.
TEST_F(FreeRadiusTest, PapAndChapAreAcceptedAndRefusedWithTheServersText) {
  struct Case {
    int protocol;
    const char* password;
    const char* outcome;
  } cases[] = {
      {1, "alice pw", "accept (none)"},
      {1, "alice pW", "reject Access denied"},
      {0, "alice pw", "accept (none)"},
      {0, "", "reject Access denied"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<RadiusClient> client = make(c.protocol);
    EXPECT_EQ(exchange(*client, "alice", c.password), c.outcome) << c.protocol << " " << c.password;
  }
  // The clients of the loop all received the address of the same record, which must now hold the
  // endpoint in the very text that was put into their server list.
  EXPECT_STREQ(last.get(), server->endpoint().c_str());
}

// Logs carol in with two exchanges: her password brings the challenge, then the code is sent as
// the answer. A wrong or empty code must come back with "Wrong code", which shows that the server
// took it as an answer to its challenge and not as a new login.
TEST_F(FreeRadiusTest, AChallengeIsAnsweredWithItsState) {
  struct Case {
    int protocol;
    const char* code;
    const char* outcome;
  } cases[] = {
      {1, "424242", "accept (none)"},
      {0, "424242", "accept (none)"},
      {1, "424243", "reject Wrong code"},
      {0, "", "reject Wrong code"},
  };
  for (const Case& c : cases) {
    // Both exchanges of a row must use this one client, because it keeps the State of the
    // challenge between them. A new client for the second step would send the code as a plain
    // password.
    std::unique_ptr<RadiusClient> client = make(c.protocol);
    EXPECT_EQ(exchange(*client, "carol", "carolpw"),
              std::string("challenge ") + test::FreeRadius::kChallengeText);
    EXPECT_EQ(exchange(*client, "carol", c.code), c.outcome) << c.protocol << " " << c.code;
  }
  // The code alone, without the challenge's State, is refused.
  std::unique_ptr<RadiusClient> fresh = make(1);
  // The counterpart to the rows above: the code is correct, but this client has seen no challenge,
  // so the server treats it as a wrong password and answers "Access denied" in place of "Wrong
  // code".
  EXPECT_EQ(exchange(*fresh, "carol", "424242"), "reject Access denied");
}

}  // namespace
}  // namespace intText
