// The directory operations against the fake directory, on the test clock.
#include "libs/hostedremoteaccess/ServerOperations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/plat/JsonValue.h"
#include "libs/hostedremoteaccess/AcctTestUtil_test.h"
#include "libs/hostedremoteaccess/ServerDescription.h"

namespace hostedremoteaccess {
namespace {

using test::FakeAnswer;
using test::FakeRequest;

// Turns each final callback into one string in `ends`, so a test can compare the outcome and the
// number of callbacks at once. Retries are kept apart because they do not end an operation. The
// other members hold the latest payload and stay as they are when a test clears `ends`.
struct OpsRecorder : public ServerOpsCallback {
  void registrationComplete(const SCredentialsData& r, bool notAll) override {
    ends.push_back(notAll ? "complete notAll" : "complete");
    record = r;
  }
  void serverRead(plat::SharedPtr<DirServerEntry> e) override {
    ends.push_back("read");
    entry = e;
  }
  void serverUnregistered() override { ends.push_back("unregistered"); }
  void serverOpFailed(const hosted::HostedException& e) override {
    ends.push_back(std::string("failed ") + e.code());
    text = e.str();
  }
  void serverOpRetrying(int delayMs) override { retries.push_back(delayMs); }

  std::vector<std::string> ends;
  std::vector<int> retries;
  SCredentialsData record;
  plat::SharedPtr<DirServerEntry> entry;
  std::string text;
};

using test::json;

// Gives each test an idle ServerOperations wired to a recorder and to the fake directory. Tests
// start an operation, call finish(), compare `rec.ends`, and clear it before the next operation,
// because finish() waits for the list to become non-empty and expects exactly one entry.
class ServerOperationsTest : public test::DirectoryFixture {
 public:
  void SetUp() override {
    test::DirectoryFixture::SetUp();
    // A skip in the base class returns only from the base's SetUp, so it has to be looked for here
    // before the fake is used.
    if (IsSkipped()) return;
    // "pending" is the number of checks answered with "pending" before "none"; with 0 the first
    // check already completes the operation.
    ASSERT_TRUE(fake->op(R"({"op": "directory_set", "tokens": {"tok-1": "team-1"},
                             "groups": ["A", "B"], "pending": 0})"));
    // Filled by hand rather than from the operating system, so the name sent does not depend on
    // the machine running the test.
    description.name = plat::String("box");
    description.appName = plat::String("ktvqserver-x11/1.0");
    description.serverMode = plat::String("User");
  }
  // Runs until the operation's one callback, then a little longer.
  void finish() {
    ASSERT_TRUE(runUntil([&] { return !rec.ends.empty(); }));
    // A second callback for the same operation would arrive during this extra time and make the
    // count below 2.
    settle();
    EXPECT_EQ(rec.ends.size(), 1u);
    EXPECT_EQ(ops.state(), ServerOperations::kIdle);
  }
  // Registers and leaves the credentials in `rec.record` for the test to use; `ends` is emptied so
  // that the next finish() waits for its own operation.
  void joined(const plat::StringSet& groups = {}) {
    ops.registerServer("tok-1", description, "host-id-1", groups);
    finish();
    ASSERT_EQ(rec.ends, std::vector<std::string>{"complete"});
    rec.ends.clear();
  }
  static plat::SharedPtr<plat::JsonObject> body(const FakeRequest& r) {
    return plat::jsonAsObject(plat::JsonValue::parse(r.body.data(), int(r.body.size())));
  }

  OpsRecorder rec;
  ServerDescription description;
  // Declared after `rec`, and therefore destroyed before it, since it holds a pointer to the
  // recorder.
  ServerOperations ops{caps, &rec};
};

TEST_F(ServerOperationsTest, RegisterWaitsForThePrincipalToPropagate) {
  // Three "pending" answers and then "none" make four checks, with delays of 50 + 150 + 450 + 1350
  // = 2000 ms.
  ASSERT_TRUE(fake->op(R"({"op": "directory_set", "pending": 3})"));
  plat::Time started = test::TestClock::mono();
  // The groups are given out of order; the body is expected to list them sorted. The warning about
  // C comes with the answer to the registration and must survive all four checks to reach the
  // callback.
  ops.registerServer("tok-1", description, "host-id-1",
                     {plat::String("B"), plat::String("A"), plat::String("C")});
  finish();
  EXPECT_EQ(rec.ends, std::vector<std::string>{"complete notAll"}) << "the team has no C";
  // Checks 50, 150, 450 and 1350 ms apart: 2 s on the test clock, none real.
  EXPECT_EQ(test::TestClock::mono() - started, 2000 * plat::kTimeUnitsPerMs);
  EXPECT_EQ(requests("/ready").size(), 4u);

  auto posts = requests("/directory/1.0/servers");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("Authorization"), nullptr) << "registering carries no credentials";
  EXPECT_EQ(*posts[0].header("Content-Type"), "application/json");
  EXPECT_EQ(posts[0].body.find('\n'), std::string::npos) << "compact JSON";
  auto b = body(posts[0]);
  std::vector<std::string> names;
  for (const auto& m : b->members()) names.push_back(m.name.c_str());
  // Pins the order in which registerServer adds the members: the conditions and groups come before
  // the description, and the host identifier last.
  EXPECT_EQ(names, (std::vector<std::string>{"token", "conditions", "groupNames", "name", "data",
                                             "serverHostId"}));
  EXPECT_STREQ(compactJson(*b->get("conditions")), R"(["vessin"])");
  EXPECT_STREQ(compactJson(*b->get("groupNames")), R"(["A","B","C"])");
  EXPECT_STREQ(b->get("serverHostId")->asString(), "host-id-1");

  EXPECT_STREQ(rec.record.serverId, "srv-1");
  EXPECT_STREQ(rec.record.team.id, "team-1");
  EXPECT_STREQ(rec.record.principal, "principal-1");
  EXPECT_FALSE(rec.record.serverSecret.isNull());
  EXPECT_FALSE(rec.record.principalPassword.isNull());
  EXPECT_TRUE(rec.record.isJoined());
  // The propagation checks carry the new identity.
  for (const FakeRequest& r : requests("/ready")) EXPECT_NE(r.header("Authorization"), nullptr);
}

TEST_F(ServerOperationsTest, PrincipalThatNeverShowsUp) {
  // More pending answers than the five checks an operation makes, so both the registration and the
  // renewal below run out of time.
  ASSERT_TRUE(fake->op(R"({"op": "directory_set", "pending": 100})"));
  // The registration stands after five checks.
  iotest::ScopedLog log("*:iotest:100");
  ops.registerServer("tok-1", description, "h", {});
  finish();
  EXPECT_EQ(rec.ends, std::vector<std::string>{"complete"});
  EXPECT_EQ(requests("/ready").size(), 5u);
  // Counted before the renewal starts, so the one line belongs to the registration.
  EXPECT_EQ(iotest::CaptureDest::instance().count(
                "ServerOperations", "Cloud identifier created but principal not usable"),
            1);
  // A renewal asking for a new principal fails "DIRNoPrincipal" the same way.
  SCredentialsData joinedAs = rec.record;
  // Only `ends` is cleared, while the fake's list of requests keeps growing; that is why the count
  // after the renewal is 10, five checks for each operation.
  rec.ends.clear();
  ops.renewServer(joinedAs.serverId, joinedAs.serverSecret, description, true);
  finish();
  EXPECT_EQ(rec.ends, std::vector<std::string>{"failed DIRNoPrincipal"});
  EXPECT_EQ(requests("/ready").size(), 10u);
  // No secret in any line of the log.
  for (const auto& line : iotest::CaptureDest::instance().lines()) {
    EXPECT_EQ(line.text.find(joinedAs.serverSecret.c_str()), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find(joinedAs.principalPassword.c_str()), std::string::npos) << line.text;
  }
}

TEST_F(ServerOperationsTest, RenewalsReadAndUnregister) {
  joined();
  // A copy, because each completed renewal overwrites `rec.record` and the comparisons below need
  // the original principal and credentials.
  SCredentialsData first = rec.record;
  // A plain renewal: same principal, no password, no propagation check.
  ops.renewServer(first.serverId, first.serverSecret, description, false);
  finish();
  EXPECT_EQ(rec.ends, std::vector<std::string>{"complete"});
  EXPECT_STREQ(rec.record.principal, first.principal);
  EXPECT_TRUE(rec.record.principalPassword.isNull());
  EXPECT_EQ(requests("/ready").size(), 1u) << "only the registration's";
  auto renewals = requests("/servers/" + std::string(first.serverId.c_str()));
  ASSERT_EQ(renewals.size(), 1u);
  EXPECT_EQ(renewals[0].method, "POST");
  // renewServer adds the member only when it is true, so a plain renewal must not contain it at
  // all, not even as false.
  EXPECT_EQ(body(renewals[0])->getOptional("refreshPrincipal"), nullptr);

  // Asking for a new principal: a new one, then its propagation.
  rec.ends.clear();
  ops.renewServer(first.serverId, first.serverSecret, description, true);
  finish();
  EXPECT_EQ(rec.ends, std::vector<std::string>{"complete"});
  EXPECT_STRNE(rec.record.principal, first.principal);
  EXPECT_FALSE(rec.record.principalPassword.isNull());
  // One check from joined() and one from this renewal; the plain renewal before it added none.
  EXPECT_EQ(requests("/ready").size(), 2u);

  // The entry.
  rec.ends.clear();
  ops.readServer(first.serverId, first.serverSecret);
  finish();
  ASSERT_EQ(rec.ends, std::vector<std::string>{"read"});
  EXPECT_STREQ(rec.entry->serverId, first.serverId);
  EXPECT_STREQ(rec.entry->teamId, "team-1");

  // Unregistered, then unknown: both count as unregistered.
  for (int i = 0; i < 2; i++) {
    rec.ends.clear();
    ops.unregisterServer(first.serverId, first.serverSecret);
    finish();
    EXPECT_EQ(rec.ends, std::vector<std::string>{"unregistered"});
  }
  auto deletes = requests("/servers/" + std::string(first.serverId.c_str()));
  int n = 0;
  // Renewals and the read went to the same path, so only the method tells the deletions apart.
  for (const auto& r : deletes) n += r.method == "DELETE";
  EXPECT_EQ(n, 2);

  // A renewal of the server now gone.
  rec.ends.clear();
  // The same refusal that counts as success when unregistering is a failure for a renewal.
  ops.renewServer(first.serverId, first.serverSecret, description, false);
  finish();
  EXPECT_EQ(rec.ends, std::vector<std::string>{"failed DIRServerDeleted"});
  EXPECT_EQ(rec.text, "Hosted Application error: The server has been deleted from the Directory");
}

TEST_F(ServerOperationsTest, AnswersThatFail) {
  joined();
  SCredentialsData first = rec.record;
  // Answers are scripted for the path on the first node, where each case's request is expected to
  // go.
  const std::string renewPath =
      "/node0/directory/1.0/servers/" + std::string(first.serverId.c_str());
  // Stops right after "serverId": so that each case can append the identifier and choose which
  // members follow. Adding "S" and a password but no secret, for example, gives the answer that
  // must fail with "Expected secret".
  const std::string registration =
      R"({"team": {"_id": "T", "name": "Team", "plan": {"_active": true}}, "name": "N",
          "principalName": "P", "renewFrom": "2030-01-01T10:00:00Z", "serverId": )";
  // One operation and the answer it gets. `start` is a closure because the operations differ in
  // method and arguments; with no `answers` the fake replies by its own rules, and `path` is then
  // unused.
  struct Case {
    const char* name;
    std::function<void()> start;
    std::string path;
    std::vector<FakeAnswer> answers;
    const char* end;
    const char* text;  // the failure's text, or null
  };
  const std::string registerPath = "/node0/directory/1.0/servers";
  // The first three cases cover the choice between error codes and fields: "NameLimitReached"
  // comes with the field "name" and must still win over the bad host name. The bad token shows
  // that a refused registration keeps its HTTP code. The answers with status 200 or 201 show which
  // statuses acceptStatus lets through and which contents the handlers then reject.
  const std::vector<Case> cases = {
      {"register refused for the name",
       [&] { ops.registerServer("tok-1", description, "h", {}); },
       registerPath,
       {json(400, R"({"errors": [{"code": "Invalid", "field": "name"}]})")},
       "failed DIRBadHostname",
       "Hosted Application error: Invalid computer name"},
      {"register: name taken",
       [&] { ops.registerServer("tok-1", description, "h", {}); },
       registerPath,
       {json(409, R"({"errors": [{"code": "NameLimitReached", "field": "name"}]})")},
       "failed DIRServerNameTaken",
       nullptr},
      {"register: plan full",
       [&] { ops.registerServer("tok-1", description, "h", {}); },
       registerPath,
       {json(403, R"({"errors": [{"code": "MaxServersReached"}]})")},
       "failed DIRMaxServersReached",
       nullptr},
      {"register with a bad token",
       [&] { ops.registerServer("no-such-token", description, "h", {}); },
       "",
       {},
       "failed HTTPUnauthorized",
       nullptr},
      {"register answered without a secret",
       [&] { ops.registerServer("tok-1", description, "h", {}); },
       registerPath,
       {json(201, registration + R"("S", "principalPassword": "pw"})")},
       "failed JSON",
       "Hosted Application error: Expected secret"},
      {"register answered 200 counts, without a password it does not",
       [&] { ops.registerServer("tok-1", description, "h", {}); },
       registerPath,
       {json(200, registration + R"("S", "serverSecret": "s"})")},
       "failed JSON",
       "Hosted Application error: Expected password"},
      {"renew answered with another identifier",
       [&] { ops.renewServer(first.serverId, first.serverSecret, description, false); },
       renewPath,
       {json(200, registration + R"("other", "serverSecret": "s"})")},
       "failed JSON",
       "Hosted Application error: Cloud ID changed"},
      {"read answered 201",
       [&] { ops.readServer(first.serverId, first.serverSecret); },
       renewPath,
       {json(201, "{}")},
       "failed HTTPCreated",
       nullptr},
      {"read of an entry without identifier",
       [&] { ops.readServer(first.serverId, first.serverSecret); },
       renewPath,
       {json(200, R"({"name": "N", "teamId": "T"})")},
       "failed JSON",
       "Hosted Application error: Expected entry with server ID"},
      {"unregister failing on every node",
       [&] { ops.unregisterServer(first.serverId, first.serverSecret); },
       "*",
       {[] {
         FakeAnswer a = FakeAnswer::withStatus(500);
         // The answer must not be used up by the first request, since the client may try the other
         // nodes, and each of them has to fail.
         a.times = -1;
         return a;
       }()},
       "failed HTTPInternalServerError",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec.ends.clear();
    // Makes the client look up the directory's address afresh, so that a node chosen during one
    // case does not carry over and miss the path scripted for the next.
    caps.forgetUrl(CapsClient::kDirectoryKey);
    if (!c.answers.empty()) {
      ASSERT_TRUE(fake->script("*", c.path, c.answers));
    }
    c.start();
    finish();
    EXPECT_EQ(rec.ends, std::vector<std::string>{c.end});
    // Cases without a text check only the code.
    if (c.text) {
      EXPECT_EQ(rec.text, c.text);
    }
    // Nothing scripted is left for the next case.
    if (c.path == "*") {
      // An answer without a limit would also meet the requests of later cases, so it is removed,
      // and the join token is then set up again.
      ASSERT_TRUE(fake->clear());
      ASSERT_TRUE(fake->op(R"({"op": "directory_set", "tokens": {"tok-1": "team-1"}})"));
    }
  }
}

TEST_F(ServerOperationsTest, RetryingIsPassedOnAndDeletingStopsEverything) {
  // Scripted for one request only: the first attempt is told to wait 3 seconds, which must be
  // passed on as 3000 ms, and the repeated one gets the fake's normal answer and completes. The
  // wait must not show up as an end.
  FakeAnswer busy = json(503, "");
  busy.headers = {{"Retry-After", "3"}};
  ASSERT_TRUE(fake->script("POST", "/node0/directory/1.0/servers", {busy}));
  ops.registerServer("tok-1", description, "h", {});
  finish();
  EXPECT_EQ(rec.retries, std::vector<int>{3000});
  EXPECT_EQ(rec.ends, std::vector<std::string>{"complete"});

  // Deleted while waiting for propagation: no further request, no callback.
  ASSERT_TRUE(fake->op(R"({"op": "directory_set", "pending": 100})"));
  rec.ends.clear();
  {
    // The block's end destroys the object once its first check has reached the fake, with the
    // registration not yet reported.
    ServerOperations doomed(caps, &rec);
    doomed.registerServer("tok-1", description, "h", {});
    ASSERT_TRUE(runUntil([&] { return !requests("/ready").empty(); }, 0));
  }
  size_t checks = requests("/ready").size();
  // Ten seconds is longer than all five delays together (6050 ms), so a timer that had outlived
  // the object would have fired and sent another check.
  test::TestClock::advance(10 * plat::kTimeUnitsPerSec);
  settle();
  EXPECT_EQ(requests("/ready").size(), checks);
  // The recorder outlives the object, so a late callback would be seen here.
  EXPECT_TRUE(rec.ends.empty());
}

}  // namespace
}  // namespace hostedremoteaccess
