// Test helpers of the cloud account: the fake directory (the fake cloud with
// test/fakedir.py, one server per directory node), the test clocks that
// drive both the event loop's timers and the wall clock, and a loop runner
// that jumps the clocks to the next timer when it is near.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/http/HttpTestServer_test.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/plat/Time.h"
#include "libs/hosted/FakeCloud_test.h"
#include "libs/hosted/HostedClient.h"
#include "libs/hosted/HostedRequest.h"
#include "libs/hostedremoteaccess/CapsClient.h"
#include "libs/hostedremoteaccess/CapsRequest.h"
#include "libs/hostedremoteaccess/CapsUrlSource.h"
#include "libs/hostedremoteaccess/CredentialsStore.h"
#include "libs/hostedremoteaccess/ServerDescription.h"
#include "libs/hostedremoteaccess/ServerOperations.h"

#ifndef ACCT_TEST_DIR
#error "ACCT_TEST_DIR names libs/hostedremoteaccess/test"
#endif

namespace hostedremoteaccess::test {

using hosted::test::FakeAnswer;
using hosted::test::FakeCloud;
using hosted::test::FakeRequest;

// A JSON answer of the fake.
inline FakeAnswer json(int status, const std::string& body, hosted::test::Headers headers = {}) {
  FakeAnswer a;
  a.status = status;
  a.text = body;
  a.contentType = "application/json";
  a.headers = std::move(headers);
  return a;
}

// Both clocks of the process, moved only by the test.
struct TestClock {
  static plat::Time& mono() {
    static plat::Time t = 1000 * plat::kTimeUnitsPerSec;
    return t;
  }
  static plat::Time& wall() {
    // 2030-01-01 00:00:00 UTC.
    static plat::Time t = plat::timeFromUnix(1893456000);
    return t;
  }
  static plat::Time readMono() { return mono(); }
  static plat::Time readWall() { return wall(); }
  static void advance(plat::Time units) {
    mono() += units;
    wall() += units;
  }
};

// A source factory that counts what it makes, over fixed lists.
class CountingSources : public CapsUrlSourceFactory {
 public:
  std::unique_ptr<CapsUrlSource> create(const char* keyName,
                                        CapsUrlSourceCallback* callback) override {
    created++;
    return lists.create(keyName, callback);
  }
  CapsUrlListFactory lists{plat::StringMap(), 28800};
  int created = 0;
};

// Sets an integer parameter for a scope.
class ParamGuard {
 public:
  ParamGuard(plat::IntParameter& p, int v) : p_(p), old_(p) {
    p_.setParam(v, plat::kPriorityPreference);
  }
  ~ParamGuard() { p_.setParam(old_, plat::kPriorityPreference); }

 private:
  plat::IntParameter& p_;
  int old_;
};

// Collects what a registration gives.
struct Joiner : public ServerOpsCallback {
  void registrationComplete(const SCredentialsData& r, bool) override {
    record = r;
    done = true;
  }
  void serverRead(plat::SharedPtr<DirServerEntry>) override {}
  void serverUnregistered() override {}
  void serverOpFailed(const hosted::HostedException& e) override {
    ADD_FAILURE() << e.str();
    done = true;
  }
  void serverOpRetrying(int) override {}
  SCredentialsData record;
  bool done = false;
};

// The fake directory with `nodes` servers, shared by a suite.
class DirectoryFixture : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    os::AppInfo::setApp("accttest");
    fake = new FakeCloud(std::vector<std::string>(3, "https"), ACCT_TEST_DIR "/fakedir.py");
  }
  static void TearDownTestSuite() {
    delete fake;
    fake = nullptr;
  }
  void SetUp() override {
    if (!fake->ok()) GTEST_SKIP() << fake->error();
    ASSERT_TRUE(fake->clear());
    loop.timerManager().setClock(&TestClock::readMono);
    plat::setWallClock(&TestClock::readWall);
    setNodes({0, 1, 2});
  }
  void TearDown() override { plat::setWallClock(nullptr); }

  // The base address of node `i`: a path below the server, so that a
  // relative redirect shows whether it was appended to it.
  std::string node(int i) const { return fake->url(i, "/node" + std::to_string(i)); }
  void setNodes(const std::vector<int>& nodes) {
    std::string list;
    for (int i : nodes) list += (list.empty() ? "" : ";") + node(i);
    setList(list);
  }
  void setList(const std::string& list) {
    sources.lists.set(CapsClient::keyName(CapsClient::kDirectoryKey), list.c_str());
  }

  // Runs the loop until `done`; while no exchange is in flight, a timer due
  // within `jumpMs` of the test clocks is reached by moving them, so waits
  // cost no real time.
  bool runUntil(const std::function<bool()>& done, int jumpMs = 5000) {
    plat::Time end = plat::getMonoTime() + 20 * plat::kTimeUnitsPerSec;
    while (!done()) {
      if (plat::getMonoTime() > end) return false;
      loop.processEvents(5);
      if (done()) break;
      plat::Time next = loop.timerManager().getTimeoutUnits();
      if (CapsRequest::exchangesInFlight() == 0 && next > 0 &&
          next <= jumpMs * plat::kTimeUnitsPerMs)
        TestClock::advance(next);
    }
    return true;
  }
  // The fake hands out servers for the token "tok" of "team-1", due for
  // renewal an hour after each registration or renewal.
  static bool acceptJoinToken() {
    return fake->op(R"({"op": "directory_set", "tokens": {"tok": "team-1"},
                        "renew_secs": 3600})");
  }
  // Registers with the fake's token "tok" and writes the file, as the join
  // command does; returns the record.
  SCredentialsData registerServer(CredentialsStore& store) {
    Joiner j;
    ServerOperations ops(caps, &j);
    ServerDescription d;
    d.name = plat::String("box");
    ops.registerServer("tok", d, "h", {});
    EXPECT_TRUE(runUntil([&] { return j.done; }));
    store.write(*j.record.toBed());
    return j.record;
  }
  void settle() {
    for (int i = 0; i < 10; i++) loop.processEvents(10);
  }
  // The requests the fake saw for paths ending in `suffix`.
  static std::vector<FakeRequest> requests(const std::string& suffix = "") {
    std::vector<FakeRequest> out;
    for (FakeRequest& r : fake->log())
      if (r.path.size() >= suffix.size() &&
          r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0)
        out.push_back(std::move(r));
    return out;
  }
  // An HTTP date of the fake's clock plus `secs`, as a header would carry it.
  static std::string fakeDate(int skewSecs, int secs) {
    time_t t = time(nullptr) + skewSecs + secs;
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
  }

  static inline FakeCloud* fake = nullptr;
  httptest::ScopedProxyConfig direct;
  // Far beyond the clock jumps: a request in flight never times out by them.
  ParamGuard requestTimeout{hosted::hostedRequestTimeoutParam(), 3600};
  io::FdSelectManager loop;
  plat::SharedPtr<hosted::test::FakeCloudContext> context{new hosted::test::FakeCloudContext};
  hosted::HostedClient client{context, nullptr};
  CountingSources sources;
  CapsClient caps{client, sources, 600};
};

// The fake directory accepting the join token "tok", and a directory for
// the test's files.
class JoinFixture : public DirectoryFixture {
 public:
  void SetUp() override {
    DirectoryFixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(acceptJoinToken());
  }

  plat::FileTestDir dir;
};

}  // namespace hostedremoteaccess::test
