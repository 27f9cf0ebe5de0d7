// The join, leave and refresh flows on a main loop of their own, against the
// fake directory and on the test clocks.
#include "libs/hostedremoteaccess/ServerRegistrationApp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/os/AppLoop.h"
#include "kqcore/base/os/PersistentStore.h"
#include "kqcore/base/plat/JsonValue.h"
#include "kqcore/base/plat/LogDest.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Mutex.h"
#include "libs/hostedremoteaccess/AcctTestUtil_test.h"
#include "libs/hostedremoteaccess/CloudPackage_test.h"
#include "libs/hostedremoteaccess/JoinMgrTestUtil_test.h"

namespace hostedremoteaccess {
namespace {

using test::FakeAnswer;
using test::FakeRequest;
using test::TestClock;

// A command process's main loop over the fixture's manager: a timer due
// while nothing is on the wire is reached by moving the test clocks; while
// an exchange is in flight only when `jumpInFlight` says so, so that a
// directory that stays silent times out without a real wait.
class TestLoop : public os::AppLoop::Impl {
 public:
  explicit TestLoop(io::FdSelectManager& manager) : manager_(manager) {}
  int run() override {
    plat::Time end = plat::getMonoTime() + 20 * plat::kTimeUnitsPerSec;
    quitting_ = false;
    while (!quitting_) {
      if (plat::getMonoTime() > end) {
        ADD_FAILURE() << "the flow never ended";
        return 1;
      }
      manager_.processEvents(5);
      if (quitting_) break;
      plat::Time next = manager_.timerManager().getTimeoutUnits();
      if (next <= 0) continue;
      bool idle = CapsRequest::exchangesInFlight() == 0;
      if (idle ? next <= maxIdleJumpMs * plat::kTimeUnitsPerMs : jumpInFlight && jumpInFlight())
        TestClock::advance(next);
    }
    return 0;
  }
  void quit() override { quitting_ = true; }

  int maxIdleJumpMs = 5000;
  std::function<bool()> jumpInFlight;

 private:
  io::FdSelectManager& manager_;
  bool quitting_ = false;
};

class TestApp : public ServerRegistrationApp {
 public:
  using ServerRegistrationApp::ServerRegistrationApp;
  int reloads = 0;

 protected:
  void tellServerToReload() override { reloads++; }
};

using test::json;

// A registration answer of `serverId` that asks for a new principal and so
// carries no principal password.
std::string registrationWithoutPassword(const std::string& serverId) {
  return R"({"serverId": ")" + serverId + R"(", "name": "box", "serverSecret": "s-)" + serverId +
         R"(", "principalName": "p-)" + serverId +
         R"(", "renewFrom": "2030-01-02T00:00:00Z", "team": {"_id": "team-2", "name": "Team 2",
         "rootId": "root-2", "plan": {"maxServers": 10, "maxTechnicians": 2,
         "maxViewersPerTeam": 2, "maxOdaViewersPerTeam": 3, "_active": true},
         "_expandedRoles": ["server"], "_restrictedReasons": []},
         "principalRefreshRequired": true})";
}

// Every log line of the process while it is routed here.
class LogCapture : public plat::LogDest {
 public:
  LogCapture() : plat::LogDest("registrationcap") {}
  void write(int, const char* src, const char* text) override {
    plat::Lock l(mutex_);
    lines.push_back(std::string(src) + ": " + text);
  }
  std::vector<std::string> lines;

 private:
  plat::Mutex mutex_;
};

LogCapture& logCapture() {
  static LogCapture* c = new LogCapture;
  return *c;
}
[[maybe_unused]] LogCapture& logCaptureAtStart = logCapture();

const char* const kRegisterPath = "/node0/directory/1.0/servers";

class ServerRegistrationAppTest : public test::JoinFixture {
 public:
  void SetUp() override {
    test::JoinFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    owner = std::make_unique<test::Owner>(node(0));
    makeMgr();
  }
  void TearDown() override {
    mgr.reset();
    test::JoinFixture::TearDown();
  }
  void makeMgr() {
    mgr.reset();
    mgr = std::make_unique<JoinMgr>(owner.get(), keyStore, "User", false);
    ASSERT_TRUE(mgr->initError().isNull()) << mgr->initError().c_str();
  }
  // Runs `flow` with a fresh command object and loop; returns what it threw
  // ("" for success) and keeps what went to standard error.
  std::string run(const std::function<void(TestApp&)>& flow) {
    os::AppLoop appLoop(testLoop = new TestLoop(loop));
    testLoop->maxIdleJumpMs = maxIdleJumpMs;
    testLoop->jumpInFlight = jumpInFlight;
    TestApp app(*mgr);
    std::string thrown;
    ::testing::internal::CaptureStderr();
    try {
      flow(app);
    } catch (const hosted::HostedException& e) {
      thrown = std::string("[") + e.code() + "] " + e.str();
    } catch (const plat::Exception& e) {
      thrown = std::string("<") + e.type() + "> " + e.str();
    }
    stderrText = ::testing::internal::GetCapturedStderr();
    reloads = app.reloads;
    return thrown;
  }
  std::string join(const plat::StringSet& groups = {}, const char* name = nullptr,
                   const char* token = "tok") {
    return run([&](TestApp& app) { app.join(token, groups, name, -1); });
  }
  // The stored map's string at `key`, "(none)" when absent, "(no file)".
  std::string stored(const char* key) {
    hosted::BedPtr v = fileStore.read();
    if (!v) return "(no file)";
    const hosted::BedMap& map = v->asMap();
    auto it = map.find(key);
    return it == map.end() || !it->value ? "(none)" : it->value->asString().value.c_str();
  }
  SCredentialsData storedRecord() { return SCredentialsData(fileStore.read()); }

  loc::LocaleSetter locale{"en_US"};
  os::PersistentStoreFile keyStore{(dir / "store").c_str()};
  CredentialsStore fileStore{&keyStore, false};
  std::unique_ptr<test::Owner> owner;
  std::unique_ptr<JoinMgr> mgr;
  TestLoop* testLoop = nullptr;
  int maxIdleJumpMs = 5000;
  std::function<bool()> jumpInFlight;
  std::string stderrText;
  int reloads = 0;
};

TEST_F(ServerRegistrationAppTest, JoinStoresTheRegistrationAndTellsTheServer) {
  ASSERT_TRUE(fake->op(R"({"op": "directory_set", "groups": ["A"], "pending": 2})"));
  EXPECT_EQ(join({plat::String("B"), plat::String("A")}, "N"), "");
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(stderrText, "There was an error joining the specified groups\n")
      << "the team has no B; the join still succeeds";

  auto posts = requests("/directory/1.0/servers");
  ASSERT_EQ(posts.size(), 1u);
  auto body =
      plat::jsonAsObject(plat::JsonValue::parse(posts[0].body.data(), int(posts[0].body.size())));
  EXPECT_STREQ(compactJson(*body->get("groupNames")), R"(["A","B"])");
  EXPECT_STREQ(body->get("name")->asString(), "N");
  EXPECT_STREQ(body->get("token")->asString(), "tok");
  EXPECT_STREQ(body->get("serverHostId")->asString(), "upd");
  EXPECT_EQ(requests("/ready").size(), 3u) << "propagation waited for";

  SCredentialsData r = storedRecord();
  // The fake numbers its servers and principals alike.
  ASSERT_EQ(std::string(r.serverId).rfind("srv-", 0), 0u);
  EXPECT_EQ("principal-" + std::string(r.serverId).substr(4), r.principal.c_str());
  EXPECT_STREQ(r.team.id, "team-1");
  EXPECT_FALSE(r.serverSecret.isNull());
  EXPECT_FALSE(r.principalPassword.isNull());
  EXPECT_TRUE(r.isJoined());
}

// An answer without a principal password takes it from the credentials
// held only when it names the same server: a rejoin that made another
// server must not store the old server's password with it.
TEST_F(ServerRegistrationAppTest, MissingSecretsAreTakenOnlyFromTheSameServer) {
  ASSERT_EQ(join(), "");
  const SCredentialsData first = storedRecord();
  struct Case {
    const char* name;
    std::string serverId;
    std::string wantPassword;
  };
  const Case cases[] = {
      {"the same server", first.serverId.c_str(), first.principalPassword.c_str()},
      {"another server", "srv-other", "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fileStore.write(*first.toBed());
    makeMgr();
    ASSERT_TRUE(
        fake->script("POST", kRegisterPath, {json(201, registrationWithoutPassword(c.serverId))}));
    EXPECT_EQ(join(), "");
    EXPECT_EQ(stored("cloud/my-id"), c.serverId);
    EXPECT_EQ(stored("cloud/my-secret"), "s-" + c.serverId) << "the answer's own";
    EXPECT_EQ(stored("cloud/principal-password"), c.wantPassword);
  }
}

TEST_F(ServerRegistrationAppTest, RefreshRenewsAndKeepsThePassword) {
  // Not joined: nothing is asked and nothing written.
  EXPECT_EQ(run([](TestApp& app) { app.refresh(-1); }), "");
  EXPECT_TRUE(fake->log().empty());
  EXPECT_EQ(stored("cloud/my-id"), "(no file)");

  ASSERT_EQ(join(), "");
  const SCredentialsData first = storedRecord();
  makeMgr();
  EXPECT_EQ(run([](TestApp& app) { app.refresh(3); }), "");
  EXPECT_EQ(reloads, 1);
  auto renewals = requests("/directory/1.0/servers/" + std::string(first.serverId.c_str()));
  ASSERT_EQ(renewals.size(), 1u);
  EXPECT_EQ(renewals[0].method, "POST");
  SCredentialsData r = storedRecord();
  EXPECT_STREQ(r.serverId, first.serverId);
  EXPECT_STREQ(r.serverSecret, first.serverSecret);
  EXPECT_STREQ(r.principalPassword, first.principalPassword) << "the renewal carried none";

  // A server the directory deleted: the code the status command acts on,
  // and the file left for it to erase.
  ASSERT_TRUE(fake->op(R"({"op": "directory_delete", "id": ")" +
                       std::string(first.serverId.c_str()) + "\"}"));
  EXPECT_EQ(run([](TestApp& app) { app.refresh(-1); }).rfind("[DIRServerDeleted] ", 0), 0u);
  EXPECT_EQ(reloads, 0);
  EXPECT_EQ(stored("cloud/my-id"), first.serverId.c_str());
}

// The join command's already-joined check and the join after it run in one
// pass of the loop: the team already joined costs one renewal and no
// registration; -rejoin, another team, no membership and a server the
// directory deleted register (the last after erasing the file).
TEST_F(ServerRegistrationAppTest, JoinCommandRegistersUnlessAlreadyJoined) {
  const std::string team1 = test::joinToken("team-1", 1924992000);
  const std::string team2 = test::joinToken("team-2", 1924992000);
  ASSERT_TRUE(fake->op(R"({"op": "directory_set", "tokens": {"tok": "team-1", ")" + team1 +
                       R"(": "team-1", ")" + team2 + R"(": "team-2"}})"));
  enum Before { kNotJoined, kJoined, kDeleted };
  struct Case {
    const char* name;
    Before before;
    const std::string& token;
    bool rejoin;
    bool already;
    size_t renewals, registrations;
    int reloads;
  } cases[] = {
      {"team already joined", kJoined, team1, false, true, 1, 0, 1},
      {"rejoin", kJoined, team1, true, false, 0, 1, 1},
      {"another team", kJoined, team2, false, false, 0, 1, 1},
      {"not joined", kNotJoined, team1, false, false, 0, 1, 1},
      {"server deleted", kDeleted, team1, false, false, 1, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fileStore.erase();
    std::string oldId;
    if (c.before != kNotJoined) {
      ASSERT_EQ(join(), "");
      oldId = storedRecord().serverId.c_str();
    }
    if (c.before == kDeleted) {
      ASSERT_TRUE(fake->op(R"({"op": "directory_delete", "id": ")" + oldId + "\"}"));
    }
    makeMgr();
    size_t logStart = fake->log().size();
    bool already = false;
    EXPECT_EQ(run([&](TestApp& app) {
                already = app.joinUnlessJoined(c.token.c_str(), {}, nullptr, -1, c.rejoin);
              }),
              "");
    EXPECT_EQ(already, c.already);
    EXPECT_EQ(reloads, c.reloads);
    size_t renewals = 0, registrations = 0;
    std::vector<FakeRequest> log = fake->log();
    for (size_t i = logStart; i < log.size(); i++) {
      if (log[i].method != "POST") continue;
      if (log[i].path == kRegisterPath) registrations++;
      if (!oldId.empty() && log[i].path == std::string(kRegisterPath) + "/" + oldId) renewals++;
    }
    EXPECT_EQ(renewals, c.renewals);
    EXPECT_EQ(registrations, c.registrations);
    SCredentialsData r = storedRecord();
    EXPECT_EQ(std::string(r.serverId.c_str()) == oldId, c.already);
    EXPECT_STREQ(r.team.id, c.token == team2 ? "team-2" : "team-1");
  }
}

// The directory may leave the team's "_id" out of its answer, but the file
// cannot read back without it: the flow keeps the id of the same server or
// takes the team its token names, else it fails and stores nothing.
TEST_F(ServerRegistrationAppTest, AnswerWithoutTeamIdNeverLeavesAnUnreadableFile) {
  const std::string token = test::joinToken("team-1", 1924992000);
  ASSERT_TRUE(fake->op(R"({"op": "directory_set", "tokens": {"tok": "team-1", ")" + token +
                       R"(": "team-1"}})"));
  struct Case {
    const char* name;
    bool joinedBefore;
    std::function<void(TestApp&)> flow;
    std::string thrown;
  };
  const Case cases[] = {
      {"first join, the token names no team", false,
       [](TestApp& app) { app.join("tok", {}, nullptr, -1); },
       "<> The directory's answer names no team; the computer was not joined."},
      {"first join, the token names the team", false,
       [&](TestApp& app) { app.join(token.c_str(), {}, nullptr, -1); }, ""},
      {"refresh", true, [](TestApp& app) { app.refresh(-1); }, ""},
      {"join command, team already joined", true,
       [&](TestApp& app) {
         EXPECT_TRUE(app.joinUnlessJoined(token.c_str(), {}, nullptr, -1, false));
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fileStore.erase();
    ASSERT_TRUE(fake->op(R"({"op": "directory_set", "team_without_id": false})"));
    if (c.joinedBefore) {
      ASSERT_EQ(join(), "");
    }
    const std::string before = stored("cloud/my-id");
    ASSERT_TRUE(fake->op(R"({"op": "directory_set", "team_without_id": true})"));
    makeMgr();
    EXPECT_EQ(run(c.flow), c.thrown);
    if (!c.thrown.empty()) {
      EXPECT_EQ(reloads, 0);
      EXPECT_EQ(stored("cloud/my-id"), before) << "the file is as it was";
      continue;
    }
    EXPECT_EQ(reloads, 1);
    SCredentialsData r;
    EXPECT_NO_THROW(r = storedRecord()) << "the file reads back";
    EXPECT_STREQ(r.team.id, "team-1");
    makeMgr();
    EXPECT_TRUE(mgr->creds()->isJoined()) << "joined at the next start";
  }
}

// The status refresh forgets a server the directory deleted: the file goes,
// the join manager holds no membership, and a running server is told.
TEST_F(ServerRegistrationAppTest, StatusRefreshForgetsADeletedServer) {
  ASSERT_EQ(join(), "");
  ASSERT_TRUE(fake->op(R"({"op": "directory_delete", "id": ")" +
                       std::string(storedRecord().serverId.c_str()) + "\"}"));
  makeMgr();
  EXPECT_EQ(run([](TestApp& app) { app.statusRefresh(-1); }), "");
  EXPECT_EQ(stored("cloud/my-id"), "(no file)");
  EXPECT_FALSE(mgr->creds()->isJoined());
  EXPECT_EQ(reloads, 1);
}

TEST_F(ServerRegistrationAppTest, LeaveUnregistersAndErasesTheFile) {
  EXPECT_EQ(run([](TestApp& app) { app.leave(); }), "<> The computer is not joined to a team.");
  EXPECT_TRUE(fake->log().empty()) << "the directory is not asked";
  EXPECT_EQ(reloads, 0);

  ASSERT_EQ(join(), "");
  const std::string id = storedRecord().serverId.c_str();
  makeMgr();
  EXPECT_EQ(run([](TestApp& app) { app.leave(); }), "");
  EXPECT_EQ(reloads, 1);
  auto deletes = requests("/directory/1.0/servers/" + id);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].method, "DELETE");
  EXPECT_EQ(stored("cloud/my-id"), "(no file)");
}

// The directory's refusals become the user's texts; the credentials file
// stays as it was and no server is told.
TEST_F(ServerRegistrationAppTest, FailuresGiveTheUsersTexts) {
  FakeAnswer down = FakeAnswer::withStatus(500);
  down.times = -1;
  struct Case {
    const char* name;
    std::vector<FakeAnswer> answers;
    const char* token;
    std::string thrown;
  };
  const Case cases[] = {
      {"forbidden, whatever the directory says",
       {json(403, R"({"errors": [{"code": "Whatever", "message": "nope"}]})")},
       "tok",
       "[HTTPForbidden] The token is invalid or has expired."},
      {"team full",
       {json(400, R"({"errors": [{"code": "MaxServersReached"}]})")},
       "tok",
       "[DIRMaxServersReached] You cannot join this team because it is full. Add computer "
       "capacity to your subscription from your Korvane online."},
      {"bad name",
       {json(400, R"({"errors": [{"code": "Invalid", "field": "name"}]})")},
       "tok",
       "[DIRBadHostname] Unable to register with the services due to invalid computer name"},
      {"obsolete",
       {FakeAnswer::withStatus(402)},
       "tok",
       "[CAPSObsolete] Korvane Lumaris must be updated to a later version in order to join a "
       "team."},
      {"server errors",
       {down},
       "tok",
       "[HTTPInternalServerError] A networking error has occurred. Details:\n\nHosted "
       "Application error: "},
      {"any other keeps its text", {}, "no-such-token", "[HTTPUnauthorized] Hosted Application"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake->clear());
    ASSERT_TRUE(acceptJoinToken());
    if (!c.answers.empty()) {
      ASSERT_TRUE(fake->script("*", "*", c.answers));
    }
    std::string thrown = join({}, nullptr, c.token);
    EXPECT_EQ(thrown.substr(0, c.thrown.size()), c.thrown) << thrown;
    EXPECT_LE(thrown.size(), size_t(plat::Exception::kTextSize) + 32);
    EXPECT_EQ(reloads, 0);
    EXPECT_EQ(stored("cloud/my-id"), "(no file)");
  }
}

TEST_F(ServerRegistrationAppTest, BadTokenFileFailsBeforeAnyRequest) {
  std::string path = dir / "token.json";
  std::ofstream(path) << R"({"token": "tok", "expires": "2020-01-01T00:00:00Z"})";
  EXPECT_EQ(join({}, nullptr, path.c_str()), "<> The token is invalid or has expired.");
  EXPECT_TRUE(fake->log().empty());
}

TEST_F(ServerRegistrationAppTest, SilentDirectoryTimesOut) {
  FakeAnswer silent;
  silent.drop = true;
  silent.times = -1;
  maxIdleJumpMs = 100000;
  struct Case {
    const char* name;
    std::vector<FakeAnswer> answers;
    size_t requestsBeforeJump;
    int timeoutMs;
    const char* err;
  };
  FakeAnswer busy = json(503, "");
  busy.headers = {{"Retry-After", "30"}};
  const Case cases[] = {
      {"never answers", {silent}, 1, 60000, ""},
      {"asks to wait first",
       {busy, silent},
       2,
       90000,
       "Retrying in 30 seconds due to load on Korvane services...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake->clear());
    ASSERT_TRUE(acceptJoinToken());
    ASSERT_TRUE(fake->script("POST", kRegisterPath, c.answers));
    jumpInFlight = [&] { return requests("/servers").size() >= c.requestsBeforeJump; };
    plat::Time started = TestClock::mono();
    EXPECT_EQ(join(), "<TimedOut> Timed out");
    EXPECT_EQ(TestClock::mono() - started, c.timeoutMs * plat::kTimeUnitsPerMs);
    EXPECT_EQ(stderrText, c.err);
    EXPECT_EQ(stored("cloud/my-id"), "(no file)");
    EXPECT_EQ(reloads, 0);
  }
}

// With every source at its most verbose and the requests dumped with their
// headers, the join token still reaches no log line, joined or refused.
TEST_F(ServerRegistrationAppTest, NoLogLineCarriesTheToken) {
  const std::string token = "tok-6b1f0e77c2d94a";
  ASSERT_TRUE(fake->op(R"({"op": "directory_set", "tokens": {")" + token + R"(": "team-1"}})"));
  test::ParamGuard dump(hosted::hostedRequestDumpParam(), 2);
  plat::LogSrc::logParam().setParam("*:registrationcap:110", plat::kPriorityPreference);
  logCapture().lines.clear();
  EXPECT_EQ(join({}, nullptr, token.c_str()), "");
  ASSERT_TRUE(
      fake->script("POST", kRegisterPath, {json(403, R"({"errors": [{"code": "Expired"}]})")}));
  EXPECT_NE(join({}, nullptr, token.c_str()), "");
  plat::LogSrc::logParam().unsetParam(plat::kPriorityPreference, true);
  EXPECT_GT(logCapture().lines.size(), 10u) << "the capture saw the requests";
  for (const std::string& line : logCapture().lines)
    EXPECT_EQ(line.find(token), std::string::npos) << line;
}

TEST_F(ServerRegistrationAppTest, FileThatCannotBeWrittenFailsAndKeepsTheOldOne) {
  ASSERT_EQ(join(), "");
  const SCredentialsData first = storedRecord();
  makeMgr();
  std::string blocker = dir / "blocker";
  std::ofstream(blocker) << "a file where the store's directory should be";
  keyStore.setDirectory((blocker + "/store").c_str());
  std::string thrown = join();
  keyStore.setDirectory((dir / "store").c_str());
  EXPECT_NE(thrown, "");
  EXPECT_EQ(reloads, 0) << "no server is told of a file that was not written";
  EXPECT_EQ(requests("/directory/1.0/servers").size(), 2u) << "the directory did register";
  EXPECT_STREQ(storedRecord().serverId, first.serverId);
  EXPECT_STREQ(storedRecord().principalPassword, first.principalPassword);
}

// A loop stopped from elsewhere (a signal) before the directory answered is
// no success: nothing stored, no server told.
TEST_F(ServerRegistrationAppTest, StoppedLoopIsNoSuccess) {
  FakeAnswer silent;
  silent.drop = true;
  ASSERT_TRUE(fake->script("POST", kRegisterPath, {silent}));
  struct Stopper : plat::Timer::Callback {
    bool handleTimeout(plat::Timer*) override {
      os::AppLoop::quit(0);
      return false;
    }
  } stopper;
  plat::Timer stop(&stopper);
  // The stop comes well before the time-out, once the request is out.
  jumpInFlight = [&] { return requests("/servers").size() >= 1; };
  std::string thrown = run([&](TestApp& app) {
    stop.start(10);
    app.join("tok", {}, nullptr, -1);
  });
  EXPECT_EQ(thrown, "<> Interrupted before the directory answered");
  EXPECT_EQ(reloads, 0);
  EXPECT_EQ(stored("cloud/my-id"), "(no file)");
}

TEST_F(ServerRegistrationAppTest, ServicesThatCannotStartFailEveryFlow) {
  test::Owner broken{plat::StringMap()};
  broken.failWith = "no cloud configured";
  mgr = std::make_unique<JoinMgr>(&broken, keyStore, "User", false);
  const std::function<void(TestApp&)> flows[] = {
      [](TestApp& app) { app.join("tok", {}, nullptr, -1); },
      [](TestApp& app) { app.leave(); },
      [](TestApp& app) { app.refresh(-1); },
  };
  for (const auto& flow : flows) EXPECT_EQ(run(flow), "<> no cloud configured");
  mgr.reset();
}

}  // namespace
}  // namespace hostedremoteaccess
