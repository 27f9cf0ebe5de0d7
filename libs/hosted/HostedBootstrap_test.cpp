// The bootstrap walk against three fake bootstrap servers over loopback TLS
// (and one plain http server): the requests and their shared GETs, the
// seeded attempt order against the fake's own reading of it, what each kind
// of failure drops, the cache across restarts under a test wall clock, and
// the service lists of the bootstrap information.
#include "libs/hosted/HostedBootstrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kqcore/base/http/HttpTestServer_test.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/os/PersistentStore.h"
#include "kqcore/base/os/SystemFacts.h"
#include "kqcore/base/plat/Base64.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "libs/hosted/BootstrapCache.h"
#include "libs/hosted/BootstrapClient.h"
#include "libs/hosted/BootstrapConfig.h"
#include "libs/hosted/BootstrapRequest.h"
#include "libs/hosted/FakeCloud_test.h"
#include "libs/hosted/HostedBootstrapException.h"
#include "libs/hosted/HostedBootstrapInfo.h"
#include "libs/hosted/HostedClient.h"
#include "libs/hosted/HostedContext.h"
#include "libs/hosted/HostedTestUtil_test.h"

namespace hosted {
namespace {

using test::FakeAnswer;
using test::ScopedParam;

const char* const kPath = "/bootstrap/1.2/configuration";
const char* const kDiscovery = "https://127.0.0.1:9/discovery";
constexpr plat::Time kHour = 3600 * plat::kTimeUnitsPerSec;
constexpr plat::Time kMaxAge = 345600 * plat::kTimeUnitsPerSec;  // the recipe's

// Sets a parameter for one scope.
std::string b64(const std::string& s) {
  return plat::base64Encode(int(s.size()), reinterpret_cast<const unsigned char*>(s.data()))
      .c_str();
}

// One answer of the bootstrap table: a status and the bytes as given.
std::string answer(const std::string& bytes, int status = 200) {
  return "{\"status\": " + std::to_string(status) + ", \"body_b64\": \"" + b64(bytes) +
         "\", \"content_type\": \"application/octet-stream\"}";
}

struct SequenceOwner : HostedBootstrapCallback {
  void bootstrapComplete(const char* uri) override {
    calls++;
    uris.push_back(uri);
  }
  void bootstrapFailed(const HostedException& e) override {
    calls++;
    error = e.str();
    code = e.code();
    kind = e.kind();
  }
  int calls = 0;
  std::vector<std::string> uris;
  std::string error, code;
  HostedException::Kind kind = HostedException::kNoError;
};

class BootstrapTest : public test::FakeCloudSuite<BootstrapTest> {
 public:
  static std::vector<std::string> serves() { return {"https", "https", "https", "http"}; }

 protected:
  static constexpr int kServers = 3;
  static constexpr int kHttp = 3;

  static std::string base(int server) { return fake->url(server, kPath); }
  static std::vector<std::string> bases() {
    std::vector<std::string> b;
    for (int i = 0; i < kServers; i++) b.push_back(base(i));
    return b;
  }
  // What the servers hand out: signed by the vendor's signer, naming the
  // same servers and a Discovery URI.
  static test::Recipe served() {
    test::Recipe r;
    r.bootstrapUris = bases();
    r.configCount = 3;
    r.discoveryUri = kDiscovery;
    return r;
  }
  // The vendor package: the test CA and an unsigned built-in configuration
  // over the three servers, without a Discovery URI. Made once per fake
  // (a repeated run starts new servers on other ports): a cache is kept only
  // under the package it was written with.
  static const plat::MBuf<unsigned char>& package() {
    static std::string madeFor;
    static plat::MBuf<unsigned char> bytes;
    if (madeFor != base(0)) {
      bytes = makePackage();
      madeFor = base(0);
    }
    return bytes;
  }
  static plat::MBuf<unsigned char> makePackage() {
    test::Recipe builtIn = served();
    builtIn.sign = false;
    builtIn.discoveryUri = "";
    return test::packageOf(
        {{"vendorCfg.Certificates", test::certificatesSection({test::Pki::instance().pem("ca")})},
         {"vendorCfg.BootstrapConfig", test::makeConfig(builtIn)}});
  }

  // A process's view: a context over the store (read at once) and a client.
  struct Cloud {
    Cloud(os::PersistentStore* store, const char* principal)
        : context(new HostedContext(principal, package(), store, nullptr, nullptr, nullptr)),
          client(context, nullptr) {}
    plat::SharedPtr<HostedContext> context;
    HostedClient client;
  };

  bool runUntil(const std::function<bool()>& done) {
    bool ok = iotest::runUntil(loop, done, 30000);
    for (int i = 0; i < 3; i++) loop.processEvents(5);
    return ok;
  }
  // The URLs the fake saw, in order.
  static std::vector<std::string> fetched() {
    std::vector<std::string> urls;
    for (const test::FakeRequest& r : fake->log()) urls.push_back(fake->url(r.server, r.path));
    return urls;
  }
  bool cacheFileExists() {
    plat::MBuf<unsigned char> b;
    return store.get(kBootstrapCacheKey, b);
  }
  // Runs a fresh sequence of `cloud` to its first outcome.
  SequenceOwner search(Cloud& cloud) {
    SequenceOwner owner;
    HostedBootstrap bootstrap(*cloud.context, cloud.client, &owner);
    bootstrap.start();
    EXPECT_EQ(owner.calls, 0);  // never inside start
    EXPECT_TRUE(runUntil([&] { return owner.calls > 0; }));
    EXPECT_EQ(owner.calls, 1);
    return owner;
  }

  httptest::ScopedProxyConfig direct;
  io::FdSelectManager loop;
  plat::FileTestDir dir;
  os::PersistentStoreFile store{dir.path().c_str()};
};

// ---- Bootstrap requests ----

struct RequestOwner : BootstrapRequestCallback {
  void bootstrapRequestComplete(BootstrapRequest* r, const BootstrapConfig& c) override {
    order.push_back(r);
    discovery = c.discoveryUris().empty() ? "" : c.discoveryUris()[0].c_str();
    signedConfig = c.isSigned();
    sent = r->sent();
    if (onCall) onCall(r);
  }
  void bootstrapRequestFailed(BootstrapRequest* r, const HostedException& e) override {
    order.push_back(r);
    error = e.str();
    code = e.code();
    kind = e.kind();
    if (onCall) onCall(r);
  }
  std::vector<BootstrapRequest*> order;
  std::function<void(BootstrapRequest*)> onCall;
  std::string discovery, error, code;
  bool signedConfig = false, sent = false;
  HostedException::Kind kind = HostedException::kNoError;
};

// Every kind of answer a bootstrap server can give, and what the client
// makes of it: only a verified signed configuration reaches the cache.
TEST_F(BootstrapTest, AnswersAreCheckedAndOnlySignedOnesCached) {
  test::Recipe plain = served();
  plain.sign = false;
  test::Recipe otherCa = served();
  otherCa.signer = "other";
  otherCa.chain = "other";
  test::Recipe tampered = served();
  tampered.tamper = [](std::string& bytes) {
    size_t at = bytes.find("portal2.test");
    ASSERT_NE(at, std::string::npos);
    bytes[at + 6] = '3';
  };
  test::Recipe early = served();
  early.validFrom = plat::getTime() + 2 * kHour;
  struct Row {
    const char* name;
    int server;
    std::string answer;
    const char* error;  // null: accepted
    const char* code;
    bool cached;
  } rows[] = {
      {"signed over https", 0, answer(test::makeConfig(served())), nullptr, nullptr, true},
      {"signed over http", kHttp, answer(test::makeConfig(served())), nullptr, nullptr, true},
      {"valid only in two hours: used all the same", 0, answer(test::makeConfig(early)), nullptr,
       nullptr, true},
      {"unsigned over https: used, not cached", 0, answer(test::makeConfig(plain)), nullptr,
       nullptr, false},
      {"unsigned over http", kHttp, answer(test::makeConfig(plain)),
       "Unable to find signature for Bootstrap", kCodeGeneralError, false},
      {"tampered", 0, answer(test::makeConfig(tampered)), "Invalid signature", kCodeGeneralError,
       false},
      {"another CA", 0, answer(test::makeConfig(otherCa)), "Untrusted Bootstrap certificate",
       kCodeGeneralError, false},
      {"not BED", 1, answer("<html>no</html>"), "Hosted Bootstrap error", kCodeBed, false},
      {"not found", 2, "{\"status\": 404}", "HTTP Not Found", "HTTPNotFound", false},
      {"cut", 0, "{\"cut\": true}", "Network failure", kCodeNetwork, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(fake->clear());
    ASSERT_TRUE(fake->bootstrapSet(r.server, kPath, "{\"0\": " + r.answer + "}"));
    Cloud cloud(&store, "server@x");
    cloud.context->bootstrapCache()->clear();
    RequestOwner owner;
    std::string url = fake->url(r.server, kPath) + "/0";
    std::unique_ptr<BootstrapRequest> request(
        new BootstrapRequest(*cloud.context, cloud.client, &owner, url.c_str()));
    ASSERT_TRUE(runUntil([&] { return !owner.order.empty(); }));
    ASSERT_EQ(owner.order.size(), 1u);
    EXPECT_TRUE(request->sent());
    if (r.error) {
      EXPECT_EQ(owner.kind, HostedException::kBootstrap);
      EXPECT_NE(owner.error.find(r.error), std::string::npos) << owner.error;
      EXPECT_EQ(owner.code, r.code);
    } else {
      EXPECT_EQ(owner.error, "");
      EXPECT_EQ(owner.discovery, kDiscovery);
    }
    EXPECT_EQ(cacheFileExists(), r.cached);
    if (r.cached) {
      EXPECT_STREQ(cloud.context->bootstrapCache()->sourceUrl(), url.c_str());
    }
    auto log = fake->log();
    ASSERT_EQ(log.size(), 1u);
    ASSERT_NE(log[0].header("Connection"), nullptr);
    EXPECT_EQ(*log[0].header("Connection"), "close");
    EXPECT_EQ(log[0].header("Authorization"), nullptr);
  }
}

// Waiters for one URL share one GET and hear the newest first; one that
// deletes another during the notification spares it the call; a request
// deleted before its timer fires sends nothing; a valid cache from the same
// URL answers without the network.
TEST_F(BootstrapTest, WaitersShareOneGetAndTheCacheAnswersItsOwnUrl) {
  ASSERT_TRUE(fake->bootstrapSet(0, kPath,
                                 "{\"1\": {\"status\": 200, \"delay_ms\": 300, \"body_b64\": \"" +
                                     b64(test::makeConfig(served())) + "\"}}"));
  Cloud cloud(&store, "server@x");
  std::string url = base(0) + "/1";
  RequestOwner owner;
  std::unique_ptr<BootstrapRequest> first, second, third, early;
  first.reset(new BootstrapRequest(*cloud.context, cloud.client, &owner, url.c_str()));
  second.reset(new BootstrapRequest(*cloud.context, cloud.client, &owner, url.c_str()));
  early.reset(new BootstrapRequest(*cloud.context, cloud.client, &owner, (base(1) + "/1").c_str()));
  early.reset();
  ASSERT_TRUE(
      runUntil([&] { return cloud.client.bootstrapClient(*cloud.context).openRequests() > 0; }));
  third.reset(new BootstrapRequest(*cloud.context, cloud.client, &owner, url.c_str()));
  owner.onCall = [&](BootstrapRequest* r) {
    if (r == third.get()) second.reset();  // another waiter, not yet called
  };
  ASSERT_TRUE(runUntil([&] { return owner.order.size() >= 2; }));
  ASSERT_EQ(owner.order.size(), 2u);
  EXPECT_EQ(owner.order[0], third.get());
  EXPECT_EQ(owner.order[1], first.get());
  EXPECT_EQ(fetched(), std::vector<std::string>{url});
  EXPECT_EQ(cloud.client.bootstrapClient(*cloud.context).openRequests(), 0u);

  // The same URL again, from a restarted process: the cache answers.
  ASSERT_TRUE(fake->clear());
  Cloud restarted(&store, "server@x");
  RequestOwner cached;
  BootstrapRequest again(*restarted.context, restarted.client, &cached, url.c_str());
  ASSERT_TRUE(runUntil([&] { return !cached.order.empty(); }));
  EXPECT_EQ(cached.discovery, kDiscovery);
  EXPECT_FALSE(cached.sent);
  EXPECT_TRUE(fake->log().empty());
}

// ---- The bootstrap sequence ----

// With every server answering 404 each numbered configuration is tried
// once, in the order the fake works out on its own from the seed text; the
// search then reports the last failure.
TEST_F(BootstrapTest, TheAttemptOrderIsTheSeededShuffleOfThePrincipalName) {
  ScopedParam attempts(hostedBootstrapMaxAttemptsParam(), 20);
  std::vector<std::vector<std::string>> orders;
  for (const char* principal : {"server@x", "other-server@y", "s\xc3\xa9rveur@z", ""}) {
    SCOPED_TRACE(principal);
    ASSERT_TRUE(fake->clear());
    Cloud cloud(&store, *principal ? principal : nullptr);
    std::string request = "\"mode\": \"sequence\", \"seed_text\": " + test::jsonQuote(principal) +
                          ", \"config_count\": 3, \"uris\": [";
    for (int i = 0; i < kServers; i++) request += (i ? ", " : "") + test::jsonQuote(base(i));
    std::vector<std::string> want = fake->bootstrapOrder(request + "]");
    ASSERT_EQ(want.size(), 9u);
    SequenceOwner owner = search(cloud);
    EXPECT_EQ(fetched(), want);
    EXPECT_EQ(owner.kind, HostedException::kBootstrap);
    EXPECT_EQ(owner.code, "HTTPNotFound") << owner.error;
    orders.push_back(want);
  }
  EXPECT_EQ(std::set<std::vector<std::string>>(orders.begin(), orders.end()).size(), orders.size());
}

// A 404 keeps the server's other configurations, a 500 or a cut connection
// drops them; the attempt limit ends a search of its own.
TEST_F(BootstrapTest, FailuresDropTheServerOnlyForServerAndNetworkErrors) {
  struct Row {
    int maxAttempts;
    std::vector<int> perServer;  // GETs each server sees
    const char* code;            // null: that of the last server tried
  } rows[] = {
      {20, {1, 1, 3}, nullptr},
      {2, {}, kCodeBootstrapLimit},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.maxAttempts);
    ScopedParam attempts(hostedBootstrapMaxAttemptsParam(), r.maxAttempts);
    ASSERT_TRUE(fake->clear());
    FakeAnswer error = FakeAnswer::withStatus(500), cut;
    error.times = cut.times = -1;
    cut.cut = true;
    ASSERT_TRUE(fake->script("GET", "*", {error}, 0));
    ASSERT_TRUE(fake->script("GET", "*", {cut}, 1));
    Cloud cloud(&store, "server@x");
    SequenceOwner owner = search(cloud);
    auto log = fake->log();
    ASSERT_FALSE(log.empty());
    if (!r.perServer.empty()) {
      std::vector<int> seen(kServers);
      for (const auto& e : log) seen[size_t(e.server)]++;
      EXPECT_EQ(seen, r.perServer);
    } else {
      EXPECT_EQ(log.size(), size_t(r.maxAttempts));
    }
    const char* lastCode[] = {"HTTPInternalServerError", kCodeNetwork, "HTTPNotFound"};
    EXPECT_EQ(owner.code, r.code ? r.code : lastCode[log.back().server]) << owner.error;
    if (r.code == kCodeBootstrapLimit) {
      EXPECT_NE(owner.error.find("Gave up after too many attempts"), std::string::npos);
    }
  }
}

// The first configuration that names a Discovery URI ends the search and is
// cached. A restart within a day tries the cached URL first and is served
// from the cache; after a day the order is the seeded one again, the failed
// fetches empty the cache and the new fetch writes it afresh.
TEST_F(BootstrapTest, TheCacheIsPreferredForADayAndRefreshedAfterFailures) {
  ScopedParam attempts(hostedBootstrapMaxAttemptsParam(), 20);
  std::vector<std::string> order;
  {
    std::string request = "\"seed_text\": \"server@x\", \"config_count\": 3, \"uris\": [";
    for (int i = 0; i < kServers; i++) request += (i ? ", " : "") + test::jsonQuote(base(i));
    order = fake->bootstrapOrder(request + "]");
  }
  ASSERT_EQ(order.size(), 9u);
  // Only the third URL in that order has a configuration.
  const std::string& good = order[2];
  int server = -1;
  for (int i = 0; i < kServers; i++)
    if (good.rfind(base(i) + "/", 0) == 0) server = i;
  ASSERT_GE(server, 0);
  std::string number = good.substr(good.rfind('/') + 1);
  auto serve = [&] {
    ASSERT_TRUE(fake->bootstrapSet(
        server, kPath, "{\"" + number + "\": " + answer(test::makeConfig(served())) + "}"));
  };
  serve();
  test::TestWallClock clock;
  plat::Time& testNow = test::TestWallClock::now();
  {
    Cloud cloud(&store, "server@x");
    SequenceOwner owner = search(cloud);
    EXPECT_EQ(owner.uris, std::vector<std::string>{kDiscovery}) << owner.error;
    EXPECT_EQ(fetched(), std::vector<std::string>(order.begin(), order.begin() + 3));
    EXPECT_STREQ(cloud.context->bootstrapCache()->sourceUrl(), good.c_str());
  }
  // Restarted an hour later: straight from the cache.
  testNow += kHour;
  ASSERT_TRUE(fake->clear());
  {
    Cloud cloud(&store, "server@x");
    ASSERT_TRUE(cloud.context->bootstrapCache()->isPreferred());
    SequenceOwner owner = search(cloud);
    EXPECT_EQ(owner.uris, std::vector<std::string>{kDiscovery}) << owner.error;
    EXPECT_TRUE(fake->log().empty());
  }
  // Two days later the cache is still valid but no longer preferred.
  testNow += 48 * kHour;
  ASSERT_TRUE(fake->clear());
  serve();
  {
    Cloud cloud(&store, "server@x");
    ASSERT_TRUE(cloud.context->bootstrapCache()->isValid());
    ASSERT_FALSE(cloud.context->bootstrapCache()->isPreferred());
    SequenceOwner owner = search(cloud);
    EXPECT_EQ(owner.uris, std::vector<std::string>{kDiscovery}) << owner.error;
    EXPECT_EQ(fetched(), std::vector<std::string>(order.begin(), order.begin() + 3));
    EXPECT_EQ(cloud.context->bootstrapCache()->expiryTime(), testNow + kMaxAge);
  }
  EXPECT_TRUE(cacheFileExists());
}

// The Discovery override is the only URI, delivered without any request and
// only once: the next search has nothing left to try at all.
TEST_F(BootstrapTest, TheDiscoveryOverrideComesWithoutAnyRequestAndOnce) {
  ScopedParam forced(hostedDiscoveryOverrideParam(), "https://127.0.0.1:9/forced");
  Cloud cloud(&store, "server@x");
  SequenceOwner owner;
  HostedBootstrap bootstrap(*cloud.context, cloud.client, &owner);
  EXPECT_TRUE(bootstrap.progress().bootstrapToTry().empty());
  bootstrap.start();
  bootstrap.start();  // one delivery armed, not two
  ASSERT_TRUE(runUntil([&] { return owner.calls > 0; }));
  EXPECT_EQ(owner.uris, std::vector<std::string>{"https://127.0.0.1:9/forced"});
  bootstrap.start();
  ASSERT_TRUE(runUntil([&] { return owner.calls > 1; }));
  EXPECT_EQ(owner.code, kCodeNoBootstrap);
  EXPECT_NE(owner.error.find("No more Bootstrap servers"), std::string::npos);
  EXPECT_TRUE(fake->log().empty());
}

// Configurations without a Discovery URI lead to the next attempt at once,
// each fetched number dropping its copies on the other servers, until the
// queue runs dry; a start while a request is open opens no second one.
TEST_F(BootstrapTest, ConfigurationsWithoutDiscoveryRunTheQueueDry) {
  ScopedParam attempts(hostedBootstrapMaxAttemptsParam(), 20);
  test::Recipe r = served();
  r.sign = false;  // over https: used, not cached
  r.discoveryUri = "";
  std::string all = "{";
  for (int n = 0; n < 3; n++) {
    all += (n ? ", \"" : "\"") + std::to_string(n) +
           "\": {\"status\": 200, \"delay_ms\": 100, \"body_b64\": \"" + b64(test::makeConfig(r)) +
           "\"}";
  }
  all += "}";
  for (int i = 0; i < kServers; i++) ASSERT_TRUE(fake->bootstrapSet(i, kPath, all));
  Cloud cloud(&store, "server@x");
  SequenceOwner owner;
  HostedBootstrap bootstrap(*cloud.context, cloud.client, &owner);
  bootstrap.start();
  ASSERT_TRUE(runUntil([&] { return fake->log().size() == 1; }));
  bootstrap.start();
  ASSERT_TRUE(runUntil([&] { return owner.calls > 0; }));
  for (int i = 0; i < 20; i++) loop.processEvents(10);
  EXPECT_EQ(owner.calls, 1);
  EXPECT_EQ(owner.code, kCodeNoBootstrap) << owner.error;
  std::set<char> numbers;
  for (const std::string& url : fetched()) numbers.insert(url.back());
  EXPECT_EQ(fetched().size(), 3u);
  EXPECT_EQ(numbers, (std::set<char>{'0', '1', '2'}));
  EXPECT_FALSE(cacheFileExists());
}

// ---- Bootstrap information ----

struct InfoOwner : HostedBootstrapInfoCallback {
  void bootstrapInfoReady(const char* uri) override {
    uris.push_back(uri);
    if (onReady) onReady();
    if (again) info->fetch(again, 0);
  }
  void bootstrapInfoFailed(const HostedException& e) override {
    failed = true;
    error = e.str();
    code = e.code();
  }
  HostedBootstrapInfo* info = nullptr;
  const HostedException* again = nullptr;
  std::function<void()> onReady;
  std::vector<std::string> uris;
  bool failed = false;
  std::string error, code;
};

// Every server's configurations answer 404: one random configuration of
// each server is tried, in the order the fake works out from the host name.
TEST_F(BootstrapTest, InfoTriesOneConfigurationOfEachServerInTheHostsOrder) {
  Cloud cloud(&store, "server@x");
  InfoOwner owner;
  HostedBootstrapInfo info(*cloud.context, cloud.client, &owner, "enterprise/auth-uris");
  info.fetch(nullptr, 0);
  ASSERT_TRUE(runUntil([&] { return owner.failed; }));
  std::string request =
      "\"mode\": \"info\", \"seed_text\": " + test::jsonQuote(os::getShortHostName().c_str()) +
      ", \"config_count\": 3, \"max\": 6, \"uris\": [";
  for (int i = 0; i < kServers; i++) request += (i ? ", " : "") + test::jsonQuote(base(i));
  std::vector<std::string> want = fake->bootstrapOrder(request + "]");
  ASSERT_EQ(want.size(), 3u);
  EXPECT_EQ(fetched(), want);
  EXPECT_EQ(owner.code, "HTTPNotFound") << owner.error;
  EXPECT_TRUE(owner.uris.empty());
}

// The list is handed out one URI at a time, the override first, an empty
// item or a repeated URI never; a configuration without the parameter is
// refused with its own message.
TEST_F(BootstrapTest, InfoHandsOutEachUriOnce) {
  ScopedParam overrides(hostedBootstrapInfoOverrideParam(),
                        "enterprise/auth-uris=https://override.test/;junk;"
                        "enterprise/other=https://no.test/");
  test::Recipe r = served();
  r.parameters = {{"enterprise/auth-uris",
                   "https://a1.test/;;https://a2.test/;https://a1.test/;https://override.test/"}};
  std::string all = "{";
  for (int n = 0; n < 3; n++)
    all += (n ? ", \"" : "\"") + std::to_string(n) + "\": " + answer(test::makeConfig(r));
  all += "}";
  HostedException refused(HostedException::kApplication, "Refused", nullptr);
  struct Row {
    const char* product;
    std::set<std::string> uris;
    const char* first;
    const char* code;
    const char* error;
  } rows[] = {
      {"enterprise/auth-uris",
       {"https://override.test/", "https://a1.test/", "https://a2.test/"},
       "https://override.test/",
       "Refused",  // the owner's own error once nothing is left
       "Hosted Application error"},
      {"enterprise/graphql-uris",
       {},
       nullptr,
       kCodeNoBootstrap,
       "Invalid Bootstrap config for product"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.product);
    ASSERT_TRUE(fake->clear());
    for (int i = 0; i < kServers; i++) ASSERT_TRUE(fake->bootstrapSet(i, kPath, all));
    Cloud cloud(&store, "server@x");
    cloud.context->bootstrapCache()->clear();
    InfoOwner owner;
    HostedBootstrapInfo info(*cloud.context, cloud.client, &owner, row.product);
    owner.info = &info;
    owner.again = &refused;
    info.fetch(nullptr, 0);
    ASSERT_TRUE(runUntil([&] { return owner.failed; }));
    EXPECT_EQ(std::set<std::string>(owner.uris.begin(), owner.uris.end()), row.uris);
    EXPECT_EQ(owner.uris.size(), row.uris.size());
    if (row.first) {
      ASSERT_FALSE(owner.uris.empty());
      EXPECT_EQ(owner.uris[0], row.first);
    }
    EXPECT_EQ(owner.code, row.code);
    EXPECT_NE(owner.error.find(row.error), std::string::npos) << owner.error;
    EXPECT_EQ(fake->log().size(), 1u) << "a fetched configuration ends the search";
    EXPECT_EQ(info.maxBackoffSecs(), 300);
  }
}

// A valid cache's configuration is tried first and does not end the search
// over the servers; when the list is longer than the attempt limit, the
// cached URL (tried first, so listed last) is the one cut away.
TEST_F(BootstrapTest, InfoStartsWithTheCacheUnlessTheLimitCutsIt) {
  test::Recipe cachedRecipe = served(), fresh = served();
  cachedRecipe.parameters = {{"enterprise/auth-uris", "https://c1.test/"}};
  fresh.parameters = {{"enterprise/auth-uris", "https://a1.test/;https://c1.test/"}};
  std::string cachedUrl = base(0) + "/1";
  struct Row {
    int maxAttempts;
    bool fromCache;  // the cached list comes first
  } rows[] = {{6, true}, {2, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.maxAttempts);
    ScopedParam attempts(hostedBootstrapMaxAttemptsParam(), row.maxAttempts);
    ASSERT_TRUE(fake->clear());
    ASSERT_TRUE(
        fake->bootstrapSet(0, kPath, "{\"1\": " + answer(test::makeConfig(cachedRecipe)) + "}"));
    {
      Cloud cloud(&store, "server@x");
      RequestOwner owner;
      BootstrapRequest fill(*cloud.context, cloud.client, &owner, cachedUrl.c_str());
      ASSERT_TRUE(runUntil([&] { return !owner.order.empty(); }));
      ASSERT_STREQ(cloud.context->bootstrapCache()->sourceUrl(), cachedUrl.c_str());
    }
    ASSERT_TRUE(fake->clear());
    std::string all = "{";
    for (int n = 0; n < 3; n++)
      all += (n ? ", \"" : "\"") + std::to_string(n) + "\": " + answer(test::makeConfig(fresh));
    for (int i = 0; i < kServers; i++) ASSERT_TRUE(fake->bootstrapSet(i, kPath, all + "}"));
    Cloud cloud(&store, "server@x");
    InfoOwner owner;
    HostedBootstrapInfo info(*cloud.context, cloud.client, &owner, "enterprise/auth-uris");
    owner.info = &info;
    HostedException none(HostedException::kNoError, nullptr, nullptr);
    owner.again = &none;
    std::vector<size_t> getsBefore;
    owner.onReady = [&] { getsBefore.push_back(fake->log().size()); };
    info.fetch(nullptr, 0);
    ASSERT_TRUE(runUntil([&] { return owner.failed; }));
    std::vector<size_t> want = {row.fromCache ? 0u : 1u, 1u};
    EXPECT_EQ(getsBefore, want) << "GETs seen before each URI";
    ASSERT_EQ(owner.uris.size(), 2u);
    EXPECT_EQ(std::set<std::string>(owner.uris.begin(), owner.uris.end()),
              (std::set<std::string>{"https://a1.test/", "https://c1.test/"}));
    if (row.fromCache) {
      EXPECT_EQ(owner.uris[0], "https://c1.test/");
    }
    // One fetch from a server other than the cached URL's either way.
    EXPECT_EQ(fake->log().size(), 1u);
    for (const std::string& url : fetched()) EXPECT_NE(url.rfind(base(0), 0), 0u) << url;
    EXPECT_EQ(owner.code, kCodeConfigPkg) << owner.error;
  }
}

}  // namespace
}  // namespace hosted
