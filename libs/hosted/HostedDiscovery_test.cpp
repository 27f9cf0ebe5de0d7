/*
 * Runs HostedDiscovery against three fake HTTPS servers and checks both the answers callers get
 * and the requests the servers logged. The fixture serves one Discovery table on the initial path
 * and another on the path it names, then drives the event loop until an Answers object has
 * recorded something. Failures come from scripted replies such as statuses, delays and cut
 * connections, and the blacklist expires by moving a clock offset, not by waiting. Where a late
 * duplicate would matter, a test calls settle before it counts answers or requests.
 */
#include "libs/hosted/HostedDiscovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kqcore/base/http/HttpTestServer_test.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/os/PersistentStore.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/plat/TimerManager.h"
#include "libs/hosted/BootstrapConfig.h"
#include "libs/hosted/BootstrapTestUtil_test.h"
#include "libs/hosted/FakeCloud_test.h"
#include "libs/hosted/HostedClient.h"
#include "libs/hosted/HostedContext.h"
#include "libs/hosted/HostedTestUtil_test.h"

namespace hosted {
namespace {

using test::FakeAnswer;
using test::FakeRequest;
using test::ScopedParam;

// The loop's clock: the real one, moved ahead by the test.
plat::Time clockOffset = 0;
// Real time keeps running underneath the offset, so ordinary timers still fire while a test jumps
// ahead by hours.
plat::Time testClock() {
  return plat::getMonoTime() + clockOffset;
}

// Every answer one client got: "uri" or "!code: text".
struct Answers : public HostedDiscoveryCallback {
  void discovered(const char* service, const char* uri, const BedMap& reply) override {
    got.push_back(std::string(service) + " " + uri);
    // The status is optional in a reply. Keeping it shows that the decoded map, and not just the
    // URI, reaches the callback.
    auto status = reply.find("dsy/status");
    if (status != reply.end()) this->status = status->value->asString().value.c_str();
    // Runs after the answer is recorded, so a hook that deletes clients or calls find already sees
    // it in got.
    if (onAnswer) onAnswer();
  }
  void discoveryFailed(const char* service, const HostedException& error) override {
    // An exhausted sequence, for example, is recorded as "stun !BTPNoBootstrap: Hosted Bootstrap
    // error: No more Bootstrap servers".
    got.push_back(std::string(service) + " !" + error.code() + ": " + error.text());
    if (onAnswer) onAnswer();
  }
  std::vector<std::string> got;
  std::string status;
  std::function<void()> onAnswer;
};

// A sequence of one URI that counts how often it is asked.
class CountingSource : public DiscoveryUriSource, public plat::Timer::Callback {
 public:
  CountingSource(std::string uri, HostedBootstrapCallback& callback)
      : uri_(std::move(uri)), callback_(callback), timer_(this) {}
  void start() override {
    starts++;
    // The answer comes from the event loop, as with the real sources, so start never calls back
    // into its caller.
    timer_.start(0);
  }
  int maxBackoffSecs() const override { return 0; }
  void setLastError(const HostedException&) override {}
  bool handleTimeout(plat::Timer*) override {
    callback_.bootstrapComplete(uri_.c_str());
    return false;
  }
  // Shared by all instances, so a test has to zero it before counting.
  static inline int starts = 0;

 private:
  std::string uri_;
  HostedBootstrapCallback& callback_;
  plat::Timer timer_;
};

// Three servers: 0 holds the initial Discovery service ("/init"), 1 the
// Discovery service it names ("/dsy"), 2 is the one a test makes fail.
class HostedDiscoveryTest : public test::FakeCloudSuite<HostedDiscoveryTest> {
 public:
  static std::vector<std::string> serves() { return {"https", "https", "https"}; }

 protected:
  void SetUp() override {
    FakeCloudSuite::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function; going on would
    // use servers that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    // The offset is a namespace variable and would otherwise carry over from a test that moved it.
    clockOffset = 0;
    // The blacklist takes its time from the timer manager, so this is what lets a test expire it.
    loop.timerManager().setClock(&testClock);
    context->token = "dsy-token";
    serveDiscovery();
  }
  void TearDown() override { discovery.reset(); }

  // "/init" names "/dsy", which knows "rendezvous" and "stun".
  void serveDiscovery() {
    // The tables go by path, not by server: server 2 answers "/init" as well unless a script
    // overrides it, and the expiry test relies on that. A failed ASSERT here leaves only this
    // helper, not the calling test.
    ASSERT_TRUE(fake->discoverySet(
        "/init", "{\"discovery\": {\"dsy/service-uri\": \"" + fake->url(1, "/dsy") + "\"}}"));
    ASSERT_TRUE(fake->discoverySet(
        "/dsy", "{\"rendezvous\": {\"dsy/service-uri\": \"" + fake->url(1, "/rdv") +
                    "\"}, \"stun\": {\"dsy/service-uri\": \"" + fake->url(1, "/stun") +
                    "\", \"dsy/status\": \"up\"}}"));
  }
  void make(const std::vector<std::string>& initial) {
    std::vector<plat::String> uris;
    for (const std::string& u : initial) uris.emplace_back(u.c_str());
    // Each call gives a new client with an empty cache and blacklist, and with its walk at the
    // first URI.
    discovery.reset(new HostedDiscovery(context, client, HostedDiscovery::fromUris(uris, 300)));
  }
  bool runUntil(const std::function<bool()>& done) { return iotest::runUntil(loop, done); }
  // One find and its first answer.
  bool findAndWait(const char* service, Answers& a) {
    // The caller's Answers must outlive the lookup, since only its address is registered.
    discovery->find(service, &a);
    return runUntil([&] { return !a.got.empty(); });
  }
  // Keeps the loop turning after the expected answer, so that a second answer or an extra request
  // would show up in the checks that follow.
  void settle() {
    for (int i = 0; i < 10; i++) loop.processEvents(20);
  }
  // The requests of the log whose path ends with `tail`.
  static std::vector<FakeRequest> lookups(const std::string& tail) {
    std::vector<FakeRequest> out;
    // The length test comes first because the unsigned subtraction would wrap for a path shorter
    // than `tail`.
    for (FakeRequest& r : fake->log())
      if (r.path.size() >= tail.size() &&
          r.path.compare(r.path.size() - tail.size(), tail.size(), tail) == 0)
        out.push_back(std::move(r));
    return out;
  }
  static std::vector<std::string> excludesOf(const FakeRequest& r) {
    std::vector<std::string> out;
    // A GET carries no BED body and so yields an empty list.
    if (!r.bed) return out;
    auto seq = plat::jsonAsObject(r.bed)->getArray("dsy/exclude-service-uris");
    for (const auto& e : seq->elements()) out.push_back(e->asString().c_str());
    return out;
  }
  // Has the same form as a blacklist entry, so base(2) + "stun" is what an exclude list holds for
  // "stun" when server 2 is blacklisted.
  std::string base(int server) const { return fake->url(server, "/"); }

  httptest::ScopedProxyConfig direct;
  io::FdSelectManager loop;
  plat::SharedPtr<test::FakeCloudContext> context{new test::FakeCloudContext};
  plat::SharedPtr<HostedClient> client{new HostedClient(context, nullptr)};
  // Declared last and so destroyed first, while the loop, context and client it uses still exist.
  plat::SharedPtr<HostedDiscovery> discovery;
};

// Four finds for two names need three requests: one for "discovery", which both Tasks wait for,
// and one for each name.
TEST_F(HostedDiscoveryTest, LookupsShareOneDiscoveryLookupAndTheCache) {
  make({fake->url(0, "/init")});
  Answers a, b, c;
  discovery->find("rendezvous", &a);
  discovery->find("stun", &b);
  discovery->find("rendezvous", &c);
  // addCallback finds `a` already registered, so it gets a single answer.
  discovery->find("rendezvous", &a);  // the same callback once
  EXPECT_TRUE(a.got.empty() && b.got.empty() && c.got.empty()) << "never inside find";
  ASSERT_TRUE(runUntil([&] { return !a.got.empty() && !b.got.empty() && !c.got.empty(); }));
  settle();
  EXPECT_EQ(a.got, std::vector<std::string>{"rendezvous " + fake->url(1, "/rdv")});
  // `c` joined the Task that `a` had opened, so one request answered both.
  EXPECT_EQ(c.got, a.got);
  EXPECT_EQ(b.got, std::vector<std::string>{"stun " + fake->url(1, "/stun")});
  EXPECT_EQ(b.status, "up") << "the whole reply reaches the client";

  auto first = lookups("/1.6/service/discovery");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].path, "/init/1.6/service/discovery");
  EXPECT_EQ(first[0].server, 0);
  ASSERT_EQ(lookups("/1.6/service/rendezvous").size(), 1u);
  ASSERT_EQ(lookups("/1.6/service/stun").size(), 1u);
  for (const FakeRequest& r : fake->log()) {
    EXPECT_EQ(r.method, "GET") << r.path;
    ASSERT_TRUE(r.header("Authorization")) << r.path;
    EXPECT_EQ(*r.header("Authorization"), "Bearer dsy-token");
  }

  // Cached: answered on a later pass, with no request.
  size_t before = fake->log().size();
  Answers d;
  discovery->find("stun", &d);
  EXPECT_TRUE(d.got.empty());
  ASSERT_TRUE(runUntil([&] { return !d.got.empty(); }));
  EXPECT_EQ(d.got, b.got);
  EXPECT_EQ(fake->log().size(), before);
}

TEST_F(HostedDiscoveryTest, TheSequenceIsAskedOnceAndALookupOnItsWayIsJoined) {
  CountingSource::starts = 0;
  std::string init = fake->url(0, "/init");
  discovery.reset(new HostedDiscovery(context, client, [&](HostedBootstrapCallback& cb) {
    return std::unique_ptr<DiscoveryUriSource>(new CountingSource(init, cb));
  }));
  // The Discovery service answers slowly, so later finds meet its lookup on
  // the way.
  FakeAnswer slow = FakeAnswer::bed("{\"dsy/service-uri\": \"" + fake->url(1, "/dsy") + "\"}");
  // Long enough for the find on "discovery" below to run while the request is still out.
  slow.delayMs = 300;
  ASSERT_TRUE(fake->script("*", "/init/1.6/service/discovery", {slow}));
  Answers a, b, c;
  discovery->find("rendezvous", &a);
  discovery->find("stun", &b);
  // Both finds asked for the "discovery" lookup, but bootstrapping_ was already set at the second
  // one, so the source was started once.
  EXPECT_EQ(CountingSource::starts, 1) << "a second ask would skip a URI";
  // Waits until the server has logged the request, which puts the lookup on its way before `c`
  // joins it.
  ASSERT_TRUE(runUntil([&] { return lookups("/1.6/service/discovery").size() == 1; }));
  discovery->find("discovery", &c);
  ASSERT_TRUE(runUntil([&] { return !a.got.empty() && !b.got.empty() && !c.got.empty(); }));
  settle();
  // `c` is a second callback on the "discovery" Task, next to the HostedDiscovery object itself,
  // and gets the URI of the named service, not the initial one.
  EXPECT_EQ(c.got, std::vector<std::string>{"discovery " + fake->url(1, "/dsy")});
  EXPECT_EQ(lookups("/1.6/service/discovery").size(), 1u);
  EXPECT_EQ(CountingSource::starts, 1);
}

// The initial service named by one bootstrap configuration, and by the
// cloud package's own, through the bootstrap walk a process uses.
TEST_F(HostedDiscoveryTest, TheConfigurationNamesTheInitialService) {
  test::Recipe r;
  r.sign = false;
  r.chain = "";
  r.discoveryUri = fake->url(0, "/init");
  r.maxBackoffSecs = 120;
  BootstrapConfig config(test::toBuf(test::makeConfig(r)), nullptr, nullptr, false);
  plat::MBuf<unsigned char> package = test::packageOf(
      {{"vendorCfg.Certificates", test::certificatesSection({test::Pki::instance().pem("ca")})},
       {"vendorCfg.BootstrapConfig", test::makeConfig(r)}});
  plat::FileTestDir dir;
  os::PersistentStoreFile store(dir.path().c_str());
  plat::SharedPtr<HostedContext> cloud(
      new HostedContext("server@x", package, &store, nullptr, nullptr, nullptr));
  HostedClient cloudClient(cloud, nullptr);
  for (bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "bootstrap walk" : "configuration");
    // The lookups use the fixture's context and its token in both rounds; `cloud` and
    // `cloudClient` only feed the bootstrap walk.
    discovery.reset(new HostedDiscovery(context, client,
                                        walk ? HostedDiscovery::fromBootstrap(*cloud, cloudClient)
                                             : HostedDiscovery::fromConfig(config)));
    // The value from the recipe, handed through by the source; make would have given 300.
    EXPECT_EQ(discovery->maxBackoffSecs(), 120);
    Answers a;
    ASSERT_TRUE(findAndWait("stun", a));
    EXPECT_EQ(a.got, std::vector<std::string>{"stun " + fake->url(1, "/stun")});
    // The initial URI is kept here, not the "/dsy" URI it led to.
    EXPECT_STREQ(discovery->discoveryUri().c_str(), fake->url(0, "/init").c_str());
  }
  discovery.reset();  // before the context it walks
}

TEST_F(HostedDiscoveryTest, BadAnswersFailTheLookupWithAClearError) {
  std::string rdv = fake->url(1, "/rdv");
  struct Case {
    std::string name, reply;  // reply: a BED map in JSON form, or a status
    std::string want;
  };
  const Case cases[] = {
      {"no such service", "204",
       "!DSYNoService: Hosted Discovery error: Unable to find service: rendezvous"},
      {"refused", "404", "!HTTPNotFound: Hosted Discovery error: HTTP Not Found"},
      {"http scheme", "{\"dsy/service-uri\": \"http://127.0.0.1:1/rdv\"}",
       "!BED: Hosted Discovery error: Invalid URI scheme: http://127.0.0.1:1/rdv"},
      {"query", "{\"dsy/service-uri\": \"" + rdv + "?a=b\"}",
       "!BED: Hosted Discovery error: Invalid URI query: " + rdv + "?a=b"},
      {"fragment", "{\"dsy/service-uri\": \"" + rdv + "#x\"}",
       "!BED: Hosted Discovery error: Invalid URI query: " + rdv + "#x"},
      {"bad host", "{\"dsy/service-uri\": \"https://[::1/rdv\"}", "!BED: Hosted Discovery error: "},
      {"no uri", "{\"dsy/other\": \"x\"}",
       "!BED: Hosted Discovery error: BED key 'dsy/service-uri' not found"},
      {"uri not a string", "{\"dsy/service-uri\": 7}", "!BED: Hosted Discovery error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with an empty log, so the request counts below are those of the case alone.
    // The tables are then served again.
    ASSERT_TRUE(fake->clear());
    serveDiscovery();
    // Replaces the "/dsy" table with one whose only entry is the case's reply, either a map or a
    // bare status.
    ASSERT_TRUE(fake->discoverySet("/dsy", "{\"rendezvous\": " + c.reply + "}"));
    make({fake->url(0, "/init")});
    iotest::ScopedLog log("HostedDiscovery:iotest:100");
    Answers a;
    discovery->find("rendezvous", &a);
    ASSERT_TRUE(runUntil([&] { return !a.got.empty(); }));
    settle();
    ASSERT_EQ(a.got.size(), 1u);
    // rfind at position 0 is a prefix test. Two cases end at "error: " because the rest of their
    // message is left open.
    EXPECT_EQ(a.got[0].rfind("rendezvous " + c.want, 0), 0u) << a.got[0];
    // Only a reply that arrived and was rejected is logged as illegal data; the 204 and 404 cases
    // go through requestFailed instead.
    bool bed = c.want.rfind("!BED", 0) == 0;
    EXPECT_EQ(iotest::CaptureDest::instance().count("HostedDiscovery",
                                                    "Illegal Discovery service data: "),
              bed ? 1 : 0);
    // Nothing bad is cached: the next find asks again.
    Answers again;
    discovery->find("rendezvous", &again);
    ASSERT_TRUE(runUntil([&] { return !again.got.empty(); }));
    // The failed name is asked twice, while the answer for "discovery" stays cached and serves
    // both rounds.
    EXPECT_EQ(lookups("/1.6/service/rendezvous").size(), 2u);
    EXPECT_EQ(lookups("/1.6/service/discovery").size(), 1u);
  }
}

TEST_F(HostedDiscoveryTest, DiscoveryLookupRefusalsFailEveryPendingLookup) {
  struct Case {
    std::string name;
    std::string token;      // the client's token
    std::string discovery;  // the initial service's answer for "discovery"
    std::string code;
  };
  const Case cases[] = {
      {"no credentials", "", "", "HTTPUnauthorized"},
      {"wrong credentials", "other", "", "HTTPForbidden"},
      {"no Discovery service", "dsy-token", "204", "DSYNoService"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake->clear());
    std::string services = c.discovery.empty() ? "{\"discovery\": {\"dsy/service-uri\": \"" +
                                                     fake->url(1, "/dsy") + "\"}}"
                                               : "{\"discovery\": " + c.discovery + "}";
    // The last argument is the Authorization value the table requires. An empty token then gives
    // HTTPUnauthorized and a different one HTTPForbidden.
    ASSERT_TRUE(fake->discoverySet("/init", services, "Bearer dsy-token"));
    context->token = c.token;
    // A second initial URI that must not be tried.
    make({fake->url(0, "/init"), fake->url(2, "/init")});
    // Two names are pending, to show that the refusal reaches more than the first Task.
    Answers a, b;
    discovery->find("rendezvous", &a);
    discovery->find("stun", &b);
    ASSERT_TRUE(runUntil([&] { return !a.got.empty() && !b.got.empty(); }));
    settle();
    ASSERT_EQ(a.got.size(), 1u);
    ASSERT_EQ(b.got.size(), 1u);
    EXPECT_EQ(a.got[0].rfind("rendezvous !" + c.code + ":", 0), 0u) << a.got[0];
    EXPECT_EQ(b.got[0].rfind("stun !" + c.code + ":", 0), 0u) << b.got[0];
    // The refusal ended the lookup, so the source was never asked for the second URI and server 2
    // saw nothing.
    for (const FakeRequest& r : fake->log()) EXPECT_EQ(r.server, 0) << r.path;
  }
}

TEST_F(HostedDiscoveryTest, OtherDiscoveryFailuresMoveToTheNextInitialUri) {
  // 404 is not the network's fault: no blacklist, no report, the next URI.
  ASSERT_TRUE(fake->script("*", "/init/1.6/service/discovery", {FakeAnswer::withStatus(404)}, 2));
  make({fake->url(2, "/init"), fake->url(0, "/init")});
  Answers a;
  ASSERT_TRUE(findAndWait("rendezvous", a));
  EXPECT_EQ(a.got, std::vector<std::string>{"rendezvous " + fake->url(1, "/rdv")});
  // A 404 is not retryable: it goes through discoveryFailed, which drops the initial URI without
  // blacklisting it.
  EXPECT_TRUE(discovery->blacklist().uris().empty());
  for (const FakeRequest& r : fake->log()) EXPECT_EQ(r.method, "GET") << r.path;

  // With no URI left the sequence gives up, reporting the last failure.
  ASSERT_TRUE(fake->clear());
  ASSERT_TRUE(fake->script("*", "*", {FakeAnswer::withStatus(404)}, 2));
  make({fake->url(2, "/init")});
  Answers b;
  discovery->find("stun", &b);
  ASSERT_TRUE(runUntil([&] { return !b.got.empty(); }));
  // The source is asked a second time, finds its one URI used up and reports the error set last,
  // so the caller sees HTTPNotFound and not BTPNoBootstrap.
  EXPECT_EQ(b.got,
            std::vector<std::string>{"stun !HTTPNotFound: Hosted Discovery error: HTTP Not Found"});

  // A bad Discovery answer is such a failure too, and is asked once.
  ASSERT_TRUE(fake->clear());
  ASSERT_TRUE(
      fake->discoverySet("/init", "{\"discovery\": {\"dsy/service-uri\": \"http://x.test/\"}}"));
  make({fake->url(0, "/init")});
  Answers c;
  ASSERT_TRUE(findAndWait("stun", c));
  settle();
  EXPECT_EQ(c.got, std::vector<std::string>{
                       "stun !BED: Hosted Discovery error: Invalid URI scheme: http://x.test/"});
  // After the rejected answer the list is used up, so the same URI is not asked again.
  EXPECT_EQ(fake->log().size(), 1u);
}

TEST_F(HostedDiscoveryTest, NetworkFailuresBlacklistAndSendExcludeLists) {
  // The initial URI on server 2 is cut: blacklisted, the next one is used,
  // and every later lookup is a PUT naming it.
  FakeAnswer cut;
  cut.cut = true;
  cut.times = -1;
  ASSERT_TRUE(fake->script("*", "*", {cut}, 2));
  make({fake->url(2, "/init"), fake->url(0, "/init")});
  iotest::ScopedLog log("HostedDiscovery:iotest:100");
  Answers a;
  discovery->find("rendezvous", &a);
  ASSERT_TRUE(runUntil([&] { return !a.got.empty(); }));
  EXPECT_EQ(a.got, std::vector<std::string>{"rendezvous " + fake->url(1, "/rdv")})
      << "retried without a report";
  EXPECT_EQ(iotest::CaptureDest::instance().count(
                "HostedDiscovery", ("Blacklist URI: " + fake->url(2, "/init")).c_str()),
            1);

  auto first = lookups("/init/1.6/service/discovery");
  // The first request goes out before anything is blacklisted and is a GET. The second follows the
  // cut and carries the exclude list.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].server, 2);
  EXPECT_EQ(first[0].method, "GET");
  EXPECT_EQ(first[1].server, 0);
  EXPECT_EQ(first[1].method, "PUT");
  ASSERT_TRUE(first[1].header("Content-Type"));
  EXPECT_EQ(*first[1].header("Content-Type"), bedContentType);
  EXPECT_EQ(excludesOf(first[1]), std::vector<std::string>{base(2) + "discovery"});
  auto rdv = lookups("/1.6/service/rendezvous");
  ASSERT_EQ(rdv.size(), 1u);
  EXPECT_EQ(rdv[0].method, "PUT");
  // The excluded base is the same as before, but each entry ends in the name being looked up.
  EXPECT_EQ(excludesOf(rdv[0]), std::vector<std::string>{base(2) + "rendezvous"});

  // A 503 from the named Discovery service blacklists it too; the lookup
  // goes round by the initial service again and names both, in order.
  ASSERT_TRUE(fake->script("*", "/dsy/1.6/service/stun", {FakeAnswer::withStatus(503)}, 1));
  Answers b;
  discovery->find("stun", &b);
  ASSERT_TRUE(runUntil([&] { return !b.got.empty(); }));
  EXPECT_EQ(b.got, std::vector<std::string>{"stun " + fake->url(1, "/stun")});
  auto stun = lookups("/1.6/service/stun");
  // The second request goes to "/dsy" on server 1 again: the client skips only initial URIs
  // itself, and this fake keeps naming the same service.
  ASSERT_EQ(stun.size(), 2u);
  std::vector<std::string> both = {base(1) + "stun", base(2) + "stun"};
  // The blacklist is a sorted set, so the order depends on the text of the two bases; sorting here
  // avoids assuming which URL comes first.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(excludesOf(stun[1]), both);
  auto again = lookups("/init/1.6/service/discovery");
  ASSERT_EQ(again.size(), 3u);
  // Server 1 was blacklisted, not server 0, so the initial URI in use is kept.
  EXPECT_EQ(again[2].server, 0);

  // The fake's own reading of the exclude lists agrees.
  auto excludes = fake->discoveryExcludes();
  ASSERT_TRUE(excludes);
  // The four are the "discovery" and "rendezvous" lookups of the first part, then "discovery"
  // again and the second "stun". The cut request and the 503 were scripted and do not count.
  EXPECT_EQ(excludes->size(), 4) << "scripted answers bypass the table";
  EXPECT_EQ(excludesOf(stun[0]), std::vector<std::string>{base(2) + "stun"});
}

TEST_F(HostedDiscoveryTest, BlacklistedInitialUrisAreSkippedUntilTheListExpires) {
  FakeAnswer cut;
  cut.cut = true;
  // The cut is used up by the first lookup, so server 2 can answer when its URI is tried again at
  // the end.
  ASSERT_TRUE(fake->script("*", "/init/1.6/service/discovery", {cut}, 2));
  make({fake->url(2, "/init"), fake->url(0, "/init")});
  Answers a;
  ASSERT_TRUE(findAndWait("rendezvous", a));
  ASSERT_EQ(a.got, std::vector<std::string>{"rendezvous " + fake->url(1, "/rdv")});

  // A client blacklists the initial service in use: the next lookup walks
  // the initial URIs again, and both are blacklisted now.
  EXPECT_EQ(discovery->blacklistUri(fake->url(0, "/init/x").c_str()), 3605000);
  EXPECT_TRUE(discovery->discoveryUri().isNull());
  // Without this the cached "discovery" answer would serve the next find, and no initial URI would
  // be needed.
  discovery->rediscover("discovery");
  size_t requests = fake->log().size();
  auto tryStun = [&](std::vector<std::string> want) {
    Answers b;
    ASSERT_TRUE(findAndWait("stun", b));
    settle();
    EXPECT_EQ(b.got, want);
  };
  iotest::ScopedLog log("HostedDiscovery:iotest:100");
  // Both URIs were handed out earlier, so the source is at its end: it fails at once, skips
  // nothing and goes back to the first URI.
  tryStun({"stun !BTPNoBootstrap: Hosted Bootstrap error: No more Bootstrap servers"});
  // One second short of the expiry. Real time is added to the offset, so that second is also what
  // the test may take up to the next check.
  clockOffset += 3599 * plat::kTimeUnitsPerSec;
  tryStun({"stun !BTPNoBootstrap: Hosted Bootstrap error: No more Bootstrap servers"});
  EXPECT_EQ(fake->log().size(), requests) << "no blacklisted URI is asked";
  // Both lines come from the second attempt, which walked the list from the start and skipped each
  // URI in turn.
  EXPECT_EQ(iotest::CaptureDest::instance().count("HostedDiscovery",
                                                  "Skipping blacklisted Discovery URI: "),
            2);

  // One hour after the latest addition the whole list is gone: the first
  // initial URI is asked again, with GETs.
  clockOffset += 2 * plat::kTimeUnitsPerSec;
  tryStun({"stun " + fake->url(1, "/stun")});
  EXPECT_TRUE(discovery->blacklist().uris().empty());
  auto log2 = fake->log();
  // One request for "discovery" and one for "stun".
  ASSERT_EQ(log2.size(), requests + 2);
  EXPECT_EQ(log2[requests].server, 2);
  for (size_t i = requests; i < log2.size(); i++) EXPECT_EQ(log2[i].method, "GET");
}

TEST_F(HostedDiscoveryTest, BlacklistBasesAndDurations) {
  // No initial URI is needed, because blacklisting sends no request.
  make({});
  {
    ScopedParam one(hostedDiscoveryBlacklistTimeParam(), 1);
    // One second gives 1 * 1000 + 5000 ms. The parameter is back at its default for the calls
    // below.
    EXPECT_EQ(discovery->blacklistUri("https://user:pw@h.example:8443/a/b?q#f"), 6000);
  }
  EXPECT_EQ(discovery->blacklistUri("https://[::1]:9/x"), 3605000);
  EXPECT_EQ(discovery->blacklistUri("HTTPS://g.example/"), 3605000);
  iotest::ScopedLog log("HostedDiscovery:iotest:100");
  // A bad URI is logged and leaves the list alone, yet the caller still gets the usual delay.
  EXPECT_EQ(discovery->blacklistUri("nonsense"), 3605000);
  EXPECT_EQ(iotest::CaptureDest::instance().count(
                "HostedDiscovery", "Unable to add server to blacklist - Bad uri: \"nonsense\""),
            1);
  // User information, path, query and fragment are gone, the scheme is in lower case, and the port
  // and the IPv6 brackets stay.
  EXPECT_EQ(
      discovery->blacklist().uris(),
      (std::set<std::string>{"https://[::1]:9/", "https://g.example/", "https://h.example:8443/"}));
  DiscoveryBlacklist& list = discovery->blacklist();
  EXPECT_TRUE(list.contains("https://h.example:8443/other"));
  EXPECT_FALSE(list.contains("https://h.example/other")) << "the port is part of the base";
  // contains turns the exception for an unusable URI into false.
  EXPECT_FALSE(list.contains("::"));
  BedPtr body = list.makeExcludeRequest("stun");
  ASSERT_TRUE(body);
  std::vector<std::string> got;
  for (const BedPtr& v : body->asMap().get("dsy/exclude-service-uris").asSeq().value)
    got.push_back(v->asString().value.c_str());
  EXPECT_EQ(got, (std::vector<std::string>{"https://[::1]:9/stun", "https://g.example/stun",
                                           "https://h.example:8443/stun"}));
  EXPECT_EQ(body->asMap().value.size(), 1u);
  list.clear();
  // An empty list gives a null body, which makes the next lookup a plain GET.
  EXPECT_FALSE(list.makeExcludeRequest("stun"));
}

TEST_F(HostedDiscoveryTest, CallbacksMayFindAndCancelDuringDelivery) {
  make({fake->url(0, "/init")});
  // The first client to hear deletes the second, which cancels on its way
  // out, and asks again for the same name.
  auto* second = new Answers;
  struct Leaving : Answers {
    HostedDiscovery* d;
    // By now the Task has left the map for delivery, so this cancel takes effect through
    // delivering_. Without it the loop would call a deleted object.
    ~Leaving() override { d->cancel("rendezvous", this); }
  };
  auto* leaving = new Leaving;
  leaving->d = discovery.get();
  Answers first, later;
  first.onAnswer = [&] {
    delete leaving;
    leaving = nullptr;
    // The Task being delivered is already out of the map, so this find opens a new one, and
    // `later` is answered from the cache by a timer.
    discovery->find("rendezvous", &later);
  };
  discovery->find("rendezvous", &first);
  discovery->find("rendezvous", leaving);
  // Registered after `leaving`, so it also shows that the loop carries on past the cleared entry.
  discovery->find("rendezvous", second);
  ASSERT_TRUE(runUntil([&] { return !later.got.empty(); }));
  settle();
  EXPECT_EQ(first.got.size(), 1u);
  EXPECT_EQ(second->got.size(), 1u) << "a cancel reaches only its own callback";
  EXPECT_EQ(later.got, first.got);
  // The find made during delivery found the answer cached and sent nothing.
  EXPECT_EQ(lookups("/1.6/service/rendezvous").size(), 1u);
  delete second;

  // The last callback cancelled while the request is out: the answer still
  // fills the cache and reaches nobody.
  Answers gone;
  FakeAnswer slow = FakeAnswer::bed("{\"dsy/service-uri\": \"" + fake->url(1, "/s2") + "\"}");
  slow.delayMs = 400;
  ASSERT_TRUE(fake->script("*", "/dsy/1.6/service/stun", {slow}));
  discovery->find("stun", &gone);
  // The cancel has to come while the request is out; before that it would remove the Task and no
  // answer would be cached.
  ASSERT_TRUE(runUntil([&] { return lookups("/1.6/service/stun").size() == 1; }));
  discovery->cancel("stun", &gone);
  // Two rounds give the delayed answer time to arrive and be cached.
  settle();
  settle();
  EXPECT_TRUE(gone.got.empty());
  Answers late;
  discovery->find("stun", &late);
  ASSERT_TRUE(runUntil([&] { return !late.got.empty(); }));
  // "/s2" appears only in the scripted reply, so this answer can only stem from the request whose
  // callback was cancelled.
  EXPECT_EQ(late.got, std::vector<std::string>{"stun " + fake->url(1, "/s2")});
  EXPECT_EQ(lookups("/1.6/service/stun").size(), 1u);
}

}  // namespace
}  // namespace hosted
