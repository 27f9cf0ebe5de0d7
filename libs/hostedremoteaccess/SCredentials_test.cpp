// The credential manager on the test clocks (the loop's and the wall clock),
// renewing with the fake directory.
#include "libs/hostedremoteaccess/SCredentials.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kqcore/base/http/HttpClient.h"
#include "kqcore/base/os/PersistentStore.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/plat/JsonValue.h"
#include "libs/hostedremoteaccess/AcctTestUtil_test.h"
#include "libs/hostedremoteaccess/CredentialsStore.h"
#include "libs/hostedremoteaccess/ServerDescription.h"

namespace hostedremoteaccess {
namespace {

using test::FakeAnswer;
using test::FakeRequest;
using test::TestClock;

constexpr plat::Time kSec = plat::kTimeUnitsPerSec;
constexpr plat::Time kDay = 86400 * kSec;

// Checks the pure time calculation without a manager or a clock: the current time, the due time
// and the cap are all passed in.
TEST(RenewalScheduleTest, Cases) {
  const plat::Time now = plat::timeFromUnix(1893456000);
  // The largest 32-bit int, so the cap plays no part in the cases that use it.
  const int noCap = 2147483647;
  // Due in the future: exactly then, at most the cap away.
  EXPECT_EQ(SCredentials::nextRenewalTime(now, now + 3600 * kSec, noCap), now + 3600 * kSec);
  EXPECT_EQ(SCredentials::nextRenewalTime(now, now + kSec, noCap), now + kSec);
  EXPECT_EQ(SCredentials::nextRenewalTime(now, now, noCap), now) << "at the renewal time";
  // Due in seven days with a cap of 60 s gives one minute from now: the cap shortens the wait, so
  // the renewal comes before it is due.
  EXPECT_EQ(SCredentials::nextRenewalTime(now, now + 7 * kDay, 60), now + 60 * kSec);
  // Past due: a moment drawn in a window that shrinks with the days gone.
  struct Past {
    // How late the renewal is, in time units, so 1 is the smallest lateness there is.
    plat::Time ago;
    // Exclusive upper bound of the delay that may be drawn.
    plat::Time below;
  };
  // The bounds are 1800, 1800, 900 and 225 s, each with 3 s added: up to half an hour when two
  // days late, half of that just past four days, and an eighth of it at ten days.
  const Past past[] = {{1, 1803 * kSec},
                       {2 * kDay, 1803 * kSec},
                       {4 * kDay + 1, 903 * kSec},
                       {10 * kDay, 228 * kSec}};
  for (const Past& p : past) {
    SCOPED_TRACE(p.ago);
    // Both start at the opposite end of the window, so the first sample replaces them.
    plat::Time lowest = now + p.below, highest = now;
    // The same lateness gives the same delay, as checked below, so repeating one call would show
    // no spread. Each pass is therefore one second later than the last; the 199 s this adds in
    // total are small beside the steps in days.
    for (int i = 0; i < 200; i++) {
      plat::Time t = SCredentials::nextRenewalTime(now, now - p.ago - i * kSec, noCap);
      EXPECT_GE(t, now);
      EXPECT_LT(t, now + p.below);
      // Delays are whole seconds.
      EXPECT_EQ((t - now) % kSec, 0);
      lowest = std::min(lowest, t);
      highest = std::max(highest, t);
    }
    EXPECT_LT(highest - lowest, p.below) << "spread";
    // For the first window this asks for more than about 450 s between the earliest and the latest
    // moment.
    EXPECT_GT(highest - lowest, p.below / 4) << "not one moment for everybody";
    EXPECT_EQ(SCredentials::nextRenewalTime(now, now - p.ago, noCap),
              SCredentials::nextRenewalTime(now, now - p.ago, noCap))
        << "the same delay for the same lateness";
  }
  // Two days late would allow up to half an hour; a cap of 1 s overrides the drawn delay too.
  EXPECT_LE(SCredentials::nextRenewalTime(now, now - 2 * kDay, 1), now + kSec) << "the cap";
}

// Turns each callback into a string, so that a test can compare kind, order and number of the
// events at once.
struct Events : public SCredentialsCallback {
  void credentialsRenewed(bool refreshed) override {
    got.push_back(refreshed ? "renewed refreshed" : "renewed");
  }
  void credentialsRenewFailed(const hosted::HostedException& e) override {
    got.push_back(std::string("failed ") + e.code());
  }
  std::vector<std::string> got;
};

// Order matters in the tests: join() writes the file first and makeManager() then loads it,
// because the manager reads the file in its constructor.
class SCredentialsTest : public test::JoinFixture {
 public:
  // The manager holds references into the fixture, such as caps, so it goes before the fixture is
  // taken down.
  void TearDown() override {
    creds.reset();
    test::JoinFixture::TearDown();
  }
  // Registers with the fake and writes the file; returns the record.
  SCredentialsData join() { return registerServer(store); }
  // When a manager already exists, the new one is built before the old one is destroyed. Tests
  // that stand for a restart therefore reset creds first.
  void makeManager(bool start = true) {
    creds = std::make_unique<SCredentials>(caps, &events, "upd", store, "User", true);
    if (start) creds->setStarted(true);
  }
  // Reads through the store and not through the manager, so it shows what a restart would find. No
  // file gives an empty, unjoined record; an incomplete one throws.
  SCredentialsData onDisk() {
    hosted::BedPtr stored = store.read();
    return stored ? SCredentialsData(stored) : SCredentialsData();
  }
  // `n` is the total number of events since the list was last cleared, not the number still to
  // come.
  bool waitEvent(size_t n = 1, int jumpMs = 300000) {
    return runUntil([&] { return events.got.size() >= n; }, jumpMs);
  }
  // Only POSTs to a path under "/servers/" count; the first registration made by join() is not
  // among them.
  int renewPosts() {
    int n = 0;
    for (const FakeRequest& r : requests())
      n += r.method == "POST" && r.path.find("/servers/") != std::string::npos;
    return n;
  }
  // A renewal that the directory never answers, seen as the `n`th POST.
  void startHeldRenewal(int n) {
    FakeAnswer hold;
    hold.drop = true;
    ASSERT_TRUE(fake->script("POST", "*", {hold}));
    creds->renewNow(false, false);
    // `n` includes the renewals sent earlier in the test. A failed ASSERT leaves only this helper,
    // which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(runUntil([&] { return renewPosts() == n; }, 0));
  }
  // Meaningful only while a renewal is scheduled: nextRenewal() is 0 otherwise, and the result
  // would be negative.
  plat::Time untilNext() const { return creds->nextRenewal() - plat::getTime(); }

  // Declared ahead of the manager that refers to it, as is `events`, so both are destroyed after
  // it.
  CredentialsStore store{new os::PersistentStoreFile((dir / "store").c_str()), true};
  Events events;
  std::unique_ptr<SCredentials> creds;
};

TEST_F(SCredentialsTest, RenewsAtTheScheduledTimeAndRewritesTheFile) {
  SCredentialsData joined = join();
  makeManager();
  ASSERT_TRUE(creds->isJoined());
  EXPECT_EQ(creds->nextRenewal(), joined.renewFrom) << "an hour ahead: exactly then";
  EXPECT_EQ(renewPosts(), 0);
  // Nothing calls renewNow() here; the manager's own timer has to start the renewal.
  ASSERT_TRUE(waitEvent());
  EXPECT_EQ(events.got, std::vector<std::string>{"renewed"});
  EXPECT_GE(plat::getTime(), joined.renewFrom) << "not before it was due";
  EXPECT_LT(plat::getTime(), joined.renewFrom + 10 * kSec);
  EXPECT_EQ(renewPosts(), 1);
  SCredentialsData after = onDisk();
  EXPECT_GT(after.renewFrom, joined.renewFrom);
  // Compared in milliseconds because the file drops anything finer.
  EXPECT_EQ(after.lastRenewalTime / plat::kTimeUnitsPerMs, plat::getTime() / plat::kTimeUnitsPerMs);
  EXPECT_STREQ(after.principalPassword, joined.principalPassword)
      << "a renewal without a new password keeps the old one";
  EXPECT_EQ(creds->nextRenewal(), after.renewFrom) << "and the next one is scheduled";
  struct stat st;
  ASSERT_EQ(stat((dir / "store/CloudCredentials.bed").c_str(), &st), 0);
  // The file holds the secrets, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SCredentialsTest, AnswerWithoutSecretKeepsTheOldOne) {
  SCredentialsData joined = join();
  makeManager();
  // The answer carries neither a server secret nor a principal password. The new name and
  // principal show below that it was applied all the same.
  FakeAnswer a;
  a.contentType = "application/json";
  a.text = std::string(R"({"team": {"_id": "team-1", "name": "Team", "plan": {"_active": true}},
      "serverId": ")") +
           joined.serverId.c_str() + R"(", "name": "renamed", "principalName": "p2",
      "renewFrom": "2031-01-01T00:00:00Z"})";
  ASSERT_TRUE(fake->script("POST", "*", {a}));
  creds->renewNow(false, false);
  ASSERT_TRUE(waitEvent(1, 1000));
  EXPECT_EQ(events.got, std::vector<std::string>{"renewed"});
  SCredentialsData after = onDisk();
  EXPECT_STREQ(after.serverSecret, joined.serverSecret);
  EXPECT_STREQ(after.principalPassword, joined.principalPassword);
  EXPECT_STREQ(after.serverName, "renamed");
  EXPECT_STREQ(after.principal, "p2");
}

// The directory may leave the team's "_id" out; the file needs it, so the join
// must survive the next start.
TEST_F(SCredentialsTest, AnswerWithoutTeamIdKeepsTheJoinAcrossARestart) {
  // The id is missing in the first team and a number instead of a string in the second; both must
  // leave the known id in place.
  const char* const teams[] = {
      R"({"name": "Team 2", "plan": {"_active": true}})",
      R"({"_id": 7, "name": "Team 2", "plan": {"_active": true}})",
  };
  for (const char* team : teams) {
    SCOPED_TRACE(team);
    SCredentialsData joined = join();
    ASSERT_FALSE(joined.team.id.isNull());
    makeManager();
    FakeAnswer a;
    a.contentType = "application/json";
    a.text = std::string(R"({"team": )") + team + R"(, "serverId": ")" + joined.serverId.c_str() +
             R"(", "name": "renamed", "principalName": "p2",
        "renewFrom": "2031-01-01T00:00:00Z"})";
    ASSERT_TRUE(fake->script("POST", "*", {a}));
    // The event list outlives each pass, so without this the wait would end on the previous pass's
    // event.
    events.got.clear();
    creds->renewNow(false, false);
    ASSERT_TRUE(waitEvent(1, 1000));
    EXPECT_EQ(events.got, std::vector<std::string>{"renewed"});
    EXPECT_STREQ(creds->data().team.id, joined.team.id);
    EXPECT_STREQ(creds->data().team.name, "Team 2");
    SCredentialsData after;
    ASSERT_NO_THROW(after = onDisk()) << "the file reads back";
    EXPECT_STREQ(after.team.id, joined.team.id);
    EXPECT_STREQ(after.principal, "p2");
    // The old manager goes first, so the new one has only the file to learn the join from.
    creds.reset();
    makeManager();
    EXPECT_TRUE(creds->isJoined()) << "still joined after a restart";
    EXPECT_STREQ(creds->data().team.id, joined.team.id);
    creds.reset();
  }
}

TEST_F(SCredentialsTest, FailuresBackOffAndASuccessResetsAMinuteLater) {
  join();
  makeManager();
  // Each failure: a 500 from each of the three nodes.
  auto failNext = [&](int failures) {
    FakeAnswer down = FakeAnswer::withStatus(500);
    // A renewal fails only after all three nodes have failed, so three failures need nine answers.
    down.times = 3 * failures;
    ASSERT_TRUE(fake->script("POST", "*", {down}));
  };
  failNext(3);
  creds->renewNow(false, false);
  ASSERT_TRUE(waitEvent(1, 1000));
  EXPECT_EQ(events.got.back(), "failed HTTPInternalServerError");
  EXPECT_EQ(untilNext(), 5 * kSec);
  ASSERT_TRUE(waitEvent(2));
  EXPECT_EQ(untilNext(), 10 * kSec);
  ASSERT_TRUE(waitEvent(3));
  EXPECT_EQ(untilNext(), 20 * kSec);
  // The nine failing answers are used up, so the fourth attempt succeeds.
  ASSERT_TRUE(waitEvent(4));
  EXPECT_EQ(events.got.back(), "renewed") << "the retry after 20 s reached the directory";
  // Within the minute after a success the delay keeps growing...
  failNext(1);
  creds->renewNow(false, false);
  ASSERT_TRUE(waitEvent(5, 1000));
  // The success did not reset the back-off yet: 5, 10 and 20 s are followed by 40 s.
  EXPECT_EQ(untilNext(), 40 * kSec);
  // Asking directly does not wait for the 40 s to pass.
  creds->renewNow(false, false);
  ASSERT_TRUE(waitEvent(6, 1000));
  EXPECT_EQ(events.got.back(), "renewed");
  // ...a minute after one it starts again from 5 s.
  TestClock::advance(61 * kSec);
  failNext(1);
  creds->renewNow(false, false);
  ASSERT_TRUE(waitEvent(7, 1000));
  EXPECT_EQ(untilNext(), 5 * kSec);
}

// A deleted server is final, unlike the failures above: the join is dropped and no retry follows.
TEST_F(SCredentialsTest, DeletedServerErasesTheFileAndSchedulesNothing) {
  SCredentialsData joined = join();
  makeManager();
  ASSERT_TRUE(fake->op("{\"op\": \"directory_delete\", \"id\": \"" +
                       std::string(joined.serverId.c_str()) + "\"}"));
  creds->renewNow(false, false);
  ASSERT_TRUE(waitEvent(1, 1000));
  EXPECT_EQ(events.got, std::vector<std::string>{"failed DIRServerDeleted"});
  EXPECT_FALSE(creds->isJoined());
  EXPECT_FALSE(store.read()) << "the file is gone";
  EXPECT_EQ(creds->nextRenewal(), 0);
  // Gives a wrongly scheduled retry the chance to show up as a second event.
  settle();
  EXPECT_EQ(events.got.size(), 1u);
}

TEST_F(SCredentialsTest, ObsoleteStopsRenewing) {
  join();
  makeManager();
  ASSERT_TRUE(fake->script("POST", "*", {FakeAnswer::withStatus(402)}));
  creds->renewNow(false, false);
  ASSERT_TRUE(waitEvent(1, 1000));
  EXPECT_EQ(events.got, std::vector<std::string>{"failed CAPSObsolete"});
  EXPECT_TRUE(creds->obsolete());
  EXPECT_EQ(creds->nextRenewal(), 0) << "not rescheduled";
  // The time is saved as 0, so the next process to load the file renews at once, although this one
  // has stopped.
  EXPECT_EQ(onDisk().renewFrom, 0) << "due at once for the updated version";
  int posts = renewPosts();
  creds->renewNow(false, false);
  // The second request still reports a failure, but from the remembered state: the number of POSTs
  // stays the same.
  ASSERT_TRUE(waitEvent(2, 1000));
  EXPECT_EQ(events.got.back(), "failed CAPSObsolete");
  EXPECT_EQ(renewPosts(), posts) << "the directory is not asked again";
}

TEST_F(SCredentialsTest, RenewNowWithRefreshAbandonsARunningRenewal) {
  SCredentialsData joined = join();
  makeManager();
  ASSERT_NO_FATAL_FAILURE(startHeldRenewal(1));
  ASSERT_TRUE(creds->renewing());
  creds->renewNow(false, true);
  ASSERT_TRUE(waitEvent(1, 1000));
  // A single event: the abandoned renewal reports neither success nor failure.
  EXPECT_EQ(events.got, std::vector<std::string>{"renewed refreshed"});
  ASSERT_EQ(renewPosts(), 2);
  auto posts = requests("/servers/" + std::string(joined.serverId.c_str()));
  auto body = plat::jsonAsObject(
      plat::JsonValue::parse(posts.back().body.data(), int(posts.back().body.size())));
  EXPECT_TRUE(body->get("refreshPrincipal")->asBool().value());
  // The principal that came with the refresh has reached the file.
  EXPECT_STRNE(onDisk().principal, joined.principal);
  // A renewal that is running is not doubled.
  events.got.clear();
  // The third POST of this test, after the abandoned one and its replacement.
  ASSERT_NO_FATAL_FAILURE(startHeldRenewal(3));
  creds->renewNow(false, false);
  settle();
  EXPECT_EQ(renewPosts(), 3);
}

TEST_F(SCredentialsTest, LoadingAnotherIdentityCancelsTheRenewal) {
  SCredentialsData joined = join();
  makeManager();
  ASSERT_NO_FATAL_FAILURE(startHeldRenewal(1));
  SCredentialsData other = joined;
  other.serverId = plat::String("srv-other");
  // The file keeps whole milliseconds; the clock an earlier test left need not be on one.
  other.renewFrom = (plat::getTime() + 7200 * kSec) / plat::kTimeUnitsPerMs * plat::kTimeUnitsPerMs;
  // Written behind the manager's back, as another process would; it notices only when load() is
  // called.
  store.write(*other.toBed());
  EXPECT_TRUE(creds->load());
  // The running renewal belonged to the former identity, so its answer must not be applied to the
  // new one.
  EXPECT_FALSE(creds->renewing());
  EXPECT_EQ(creds->nextRenewal(), other.renewFrom);
  EXPECT_FALSE(creds->load()) << "the same file again changes nothing";
  // An incomplete file: not joined, nothing scheduled, the file left alone.
  hosted::BedPtr broken = other.toBed();
  broken->asMap().value.erase(broken->asMap().find("cloud/my-secret"));
  store.write(*broken);
  EXPECT_TRUE(creds->load());
  EXPECT_FALSE(creds->isJoined());
  EXPECT_EQ(creds->nextRenewal(), 0);
  EXPECT_TRUE(store.read());
  // Neither the cancelled renewal nor the unreadable file is reported through the callback;
  // load()'s result is the only signal.
  EXPECT_TRUE(events.got.empty());
}

// The count includes "." and ".." and the descriptor opened for the listing itself. These are the
// same in every call, so only differences between two counts mean something.
int openDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}

// Runs many failing renewals and then looks for descriptors, exchanges and timers that outlived
// them.
TEST_F(SCredentialsTest, ManyRenewalCyclesLeaveNothingBehind) {
  join();
  struct Case {
    const char* list;  // the directory's addresses
    int cycles;
    const char* failure;
  };
  const Case cases[] = {
      // No address: each cycle ends inside this process.
      {"", 10000, "failed ConfigPkg"},
      // Connections refused: each cycle opens and closes a socket.
      {"https://127.0.0.1:1/gone", 300, "failed Network"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    setList(c.list);
    // Drops the directory address kept from before, so that the new list takes effect.
    caps.forgetUrl(CapsClient::kDirectoryKey);
    events.got.clear();
    makeManager();
    auto cycle = [&](bool refresh) {
      size_t before = events.got.size();
      creds->renewNow(false, refresh);
      // Turns the loop without blocking until the cycle has reported its one result.
      while (events.got.size() == before) {
        loop.processEvents(0);
        plat::Time next = loop.timerManager().getTimeoutUnits();
        // The test clock moves only when no exchange is in flight, since a socket needs real
        // progress and not a later time. Timers more than a second away, such as the back-off of 5
        // s or more, are not jumped to.
        if (CapsRequest::exchangesInFlight() == 0 && next > 0 &&
            next <= 1000 * plat::kTimeUnitsPerMs)
          TestClock::advance(next);
      }
    };
    for (int i = 0; i < 3; i++) cycle(false);  // the pools warmed up
    // Taken after the warm-up cycles, so descriptors that are opened once and kept do not count as
    // leaks.
    int fds = openDescriptors();
    for (int i = 0; i < c.cycles; i++) {
      // Even cycles ask for a new principal and odd ones do not, so both kinds of renewal are
      // covered.
      cycle(i % 2 == 0);
      ASSERT_EQ(events.got.back(), c.failure) << i;
    }
    EXPECT_EQ(CapsRequest::exchangesInFlight(), 0);
    EXPECT_LE(openDescriptors(), fds);
    // Stopping must clear the retry that the last failure scheduled, or its timer would still be
    // found below.
    creds->setStarted(false);
    EXPECT_EQ(creds->nextRenewal(), 0);
    EXPECT_FALSE(creds->renewing());
    // What stays is shared and idles out: connections and the resolver.
    client.httpClient().closeIdleConnections();
    TestClock::advance(61 * kSec);
    settle();
    EXPECT_TRUE(loop.timerManager().empty()) << "no timer left behind";
  }
}

}  // namespace
}  // namespace hostedremoteaccess
