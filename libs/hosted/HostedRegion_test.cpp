/*
 * Runs region searches against two local fake servers, "east" on server 0 and "west" on server 1,
 * whose reply delays decide the winner. The fixture prepares the bootstrap configuration, the
 * store and the server list; a test then sets up the cache entry, a parameter or the scripted
 * answers, calls make() and turns the event loop. Results are read from the object's getters, the
 * stored cache entry, the captured log and the servers' request log. The constructor reads the
 * cache and may send pings at once, so such preparations have to be in place before make().
 */
#include "libs/hosted/HostedRegion.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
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
#include "libs/hosted/HostedTestUtil_test.h"

namespace hosted {
namespace {

using test::FakeAnswer;
using test::ScopedParam;

// The loop's clock (the retry timers): the real one, moved ahead by the
// test. Search deadlines are tested by the cached times they come from.
plat::Time monoOffset = 0;
plat::Time testMono() {
  return plat::getMonoTime() + monoOffset;
}

constexpr plat::Time kSec = plat::kTimeUnitsPerSec;
// In seconds, so a deadline is written kDay * kSec. The tests expect one day as the refresh
// interval when they set none.
constexpr int kDay = 86400;

// Holds a string parameter at a value for the length of a scope. Setting and unsetting use the
// same priority, so the destructor takes back the level the constructor wrote.
class ScopedString {
 public:
  ScopedString(plat::StringParameter& p, const std::string& value) : p_(p) {
    p_.setParam(value.c_str(), kPriority);
  }
  ~ScopedString() { p_.unsetParam(kPriority, true); }

 private:
  static constexpr int kPriority = 60;
  plat::StringParameter& p_;
};

// A store that counts what is asked of it.
class CountingStore : public os::PersistentStore {
 public:
  // Keeps a reference, so the wrapped store has to outlive this object.
  explicit CountingStore(os::PersistentStore& inner) : inner_(inner) {}
  bool get(const char* key, plat::MBuf<unsigned char>& out) override {
    calls++;
    return inner_.get(key, out);
  }
  void set(const char* key, const plat::MBuf<unsigned char>& value) override {
    calls++;
    inner_.set(key, value);
  }
  void remove(const char* key) override {
    calls++;
    inner_.remove(key);
  }
  // Counts reads, writes and removals alike; zero therefore means the store was not touched.
  int calls = 0;

 private:
  os::PersistentStore& inner_;
};

// Servers 0 and 1 are region servers; the candidates are their "/r/region".
class HostedRegionTest : public test::FakeCloudSuite<HostedRegionTest> {
 public:
  // Both servers speak https because HostedRegion::candidates() drops items with another scheme.
  static std::vector<std::string> serves() { return {"https", "https"}; }

 protected:
  void SetUp() override {
    FakeCloudSuite::SetUp();
    // An ASSERT or a skip in the base SetUp() just returns from that function, so it has to be
    // tested for here before the servers are used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The offset is global and outlives a fixture, so the seconds added by an earlier test are
    // taken back.
    monoOffset = 0;
    // A recognisable token in the context lets the first test show that pings go out without an
    // Authorization header.
    context->token = "not-for-pings";
    loop.timerManager().setClock(&testMono);
    ASSERT_TRUE(fake->regionSet(0, "east", 40));
    ASSERT_TRUE(fake->regionSet(1, "west", 400));
    store = std::make_unique<os::PersistentStoreFile>(dir.path().c_str());
    test::Recipe r;
    r.sign = false;
    r.chain = "";
    // The longest retry delay, well above the 5 to 40 seconds that the back-off test steps
    // through, so the cap does not show there.
    r.maxBackoffSecs = 300;
    config = std::make_unique<BootstrapConfig>(test::toBuf(test::makeConfig(r)), nullptr, nullptr,
                                               false);
    serversParam = std::make_unique<ScopedString>(hostedRegionServersParam(), bothServers());
  }
  // Destroys the region while the loop, the store and the client it uses are still there.
  void TearDown() override { region.reset(); }

  std::string bothServers() const {
    return fake->url(0, "/r/region") + "," + fake->url(1, "/r/region");
  }
  // The new object is built before the assignment destroys the old one. A second make() therefore
  // acts as a restart that finds what the first object left in the store.
  void make(os::PersistentStore* s) {
    region = std::make_unique<HostedRegion>(context, client, *config, s);
  }
  void make() { make(store.get()); }
  bool runUntil(const std::function<bool()>& done) { return iotest::runUntil(loop, done); }
  // Turns the loop ten times, to give something that must not happen the chance to show itself.
  void settle() {
    for (int i = 0; i < 10; i++) loop.processEvents(20);
  }
  // Writes the entry in the layout that cache() checks: a map of the name and the time of the last
  // refresh.
  void putCache(const char* name, plat::Time when) {
    BedMap m;
    m.setString("any/name", name);
    m.setTime("any/last-refresh-time", when);
    store->set(kRegionCacheKey, encodeBed(m));
  }
  // The cached name and time; "" when there is no entry.
  std::pair<std::string, plat::Time> cache() {
    plat::MBuf<unsigned char> b;
    if (!store->get(kRegionCacheKey, b)) return {"", 0};
    BedReader reader(b.length(), b.data());
    BedPtr top = decodeBed(reader, nullptr, true);
    EXPECT_EQ(top->asMap().value.size(), 2u);
    EXPECT_STREQ(top->asMap().value[0].key.c_str(), "any/name");
    return {top->asMap().get("any/name").asString().value.c_str(),
            top->asMap().get("any/last-refresh-time").asTime().value};
  }
  // Sees lines captured while a ScopedLog for "HostedRegion" is alive, so a test creates one
  // before the make() whose messages it counts.
  static int count(const char* needle) {
    return iotest::CaptureDest::instance().count("HostedRegion", needle);
  }

  httptest::ScopedProxyConfig direct;
  io::FdSelectManager loop;
  plat::FileTestDir dir;
  std::unique_ptr<os::PersistentStoreFile> store;
  std::unique_ptr<BootstrapConfig> config;
  std::unique_ptr<ScopedString> serversParam;
  plat::SharedPtr<test::FakeCloudContext> context{new test::FakeCloudContext};
  // Members are initialised in the order of their declaration, so the context has to stand above
  // the client that is built from it.
  plat::SharedPtr<HostedClient> client{new HostedClient(context, nullptr)};
  std::unique_ptr<HostedRegion> region;
};

// Runs with each server as the faster one, so that the result cannot come from the order of the
// candidates. Each round goes through a whole life: search, cache entry, then a restart that uses
// the entry and sends nothing.
TEST_F(HostedRegionTest, TheFastestServerWinsAndIsReadBackAfterARestart) {
  struct Case {
    int delay0, delay1;
    const char* want;
  };
  // Wide apart: the times include connecting, which a loaded machine
  // stretches by tens of milliseconds.
  const Case cases[] = {{40, 400, "east"}, {400, 40, "west"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_TRUE(fake->clear());
    ASSERT_TRUE(fake->regionSet(0, "east", c.delay0));
    ASSERT_TRUE(fake->regionSet(1, "west", c.delay1));
    // The previous round left an entry with a deadline a day ahead; with it in place the
    // constructor would not search.
    store->remove(kRegionCacheKey);
    iotest::ScopedLog log("HostedRegion:iotest:100");
    make();
    EXPECT_TRUE(region->searching()) << "no cache: the search starts at once";
    ASSERT_TRUE(runUntil([&] { return !region->searching(); }));
    ASSERT_FALSE(region->region().isNull());
    EXPECT_STREQ(region->region().c_str(), c.want);
    EXPECT_EQ(count("Ping for "), 2);
    EXPECT_EQ(count("Performing closest region search"), 1);
    // Each time is measured: never shorter than the server's delay.
    for (const iotest::LogLine& line : iotest::CaptureDest::instance().lines()) {
      int ms = 0;
      char name[16] = "";
      // The width 15 leaves room for the terminating zero in the 16-byte name. Lines that are not
      // ping results do not fill both values and are passed over.
      if (std::sscanf(line.text.c_str(), "Ping for %15s is %dms", name, &ms) != 2) continue;
      EXPECT_GE(ms, std::string(name) == "east" ? c.delay0 : c.delay1) << line.text;
    }
    for (const test::FakeRequest& r : fake->log()) {
      EXPECT_EQ(r.method, "GET");
      EXPECT_FALSE(r.header("Authorization")) << "pings carry no credentials";
    }
    auto cached = cache();
    EXPECT_EQ(cached.first, c.want);
    constexpr plat::Time ms = plat::kTimeUnitsPerMs;
    // The division drops what lies below a millisecond, as the entry does. The live object still
    // holds the finer time, which is why its own deadline is compared unrounded below.
    EXPECT_EQ(cached.second, region->lastRefresh() / ms * ms) << "kept to the millisecond";
    EXPECT_EQ(region->nextSearch(), region->lastRefresh() + kDay * kSec);

    // A restart reads the choice back and searches one interval later.
    size_t requests = fake->log().size();
    make();
    EXPECT_STREQ(region->region().c_str(), c.want);
    // After the restart the time comes from the entry, so it equals the rounded value and the
    // deadline is counted from that.
    EXPECT_EQ(region->lastRefresh(), cached.second);
    settle();
    EXPECT_FALSE(region->searching());
    EXPECT_EQ(fake->log().size(), requests);
    EXPECT_EQ(region->nextSearch(), cached.second + kDay * kSec);
  }
}

// East answers after about 40 ms and opens the window, which closes near 1040 ms. West would need
// 4000 ms, so its request is sent but its answer plays no part.
TEST_F(HostedRegionTest, AnswersAfterTheOneSecondWindowAreDropped) {
  ASSERT_TRUE(fake->regionSet(1, "west", 4000));
  iotest::ScopedLog log("HostedRegion:iotest:100");
  make();
  ASSERT_TRUE(runUntil([&] { return !region->searching(); }));
  EXPECT_STREQ(region->region().c_str(), "east");
  EXPECT_EQ(count("Ping for east"), 1);
  EXPECT_EQ(count("Ping for west"), 0) << "decided before the slow one answered";
  EXPECT_EQ(fake->log().size(), 2u);
}

// The junk comes with the right content type, so it is the body that gets refused. West wins
// although it answers 400 ms after the request, because east's quick reply gives no usable name.
TEST_F(HostedRegionTest, BadAnswersCountAsNoAnswer) {
  FakeAnswer junk;
  junk.text = "not BED";
  junk.contentType = bedContentType;
  ASSERT_TRUE(fake->script("GET", "/r/region", {junk}, 0));
  iotest::ScopedLog log("HostedRegion:iotest:100");
  make();
  ASSERT_TRUE(runUntil([&] { return !region->searching(); }));
  EXPECT_STREQ(region->region().c_str(), "west");
  EXPECT_EQ(count("Region server returned invalid data: "), 1);
}

// From the bootstrap list, b1, b2 and the IPv6 address remain: http becomes https, the port is
// kept and what follows the name is cut. The path of b3 does not begin with "bootstrap", while b4
// and b5 carry no name. From the server list, empty items, http items and the item with a leading
// blank are dropped, and the path is not looked at. A lone comma is not an empty list, so the
// bootstrap URIs are not used in its place.
TEST_F(HostedRegionTest, Candidates) {
  std::vector<plat::String> boot = {
      plat::String("https://b1.test/bootstrap/eu/configuration"),
      plat::String("http://b2.test:8080/bootstrap/us"),
      plat::String("https://b3.test/other/eu/configuration"),
      plat::String("https://b4.test/bootstrap"),
      plat::String("https://b5.test/bootstrap/"),
      plat::String("https://[::1]:9443/bootstrap/ap/x/y"),
  };
  struct Case {
    const char* servers;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"",
       {"https://b1.test/bootstrap/eu/region", "https://b2.test:8080/bootstrap/us/region",
        "https://[::1]:9443/bootstrap/ap/region"}},
      {"https://a/region,,http://b/region, https://c/region,https://d/x",
       {"https://a/region", "https://d/x"}},
      {",", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.servers);
    EXPECT_EQ(HostedRegion::candidates(c.servers, boot), c.want);
  }
}

TEST_F(HostedRegionTest, FewerThanTwoCandidatesMeansTheDefaultRegion) {
  // The http item is dropped, which leaves one candidate and so nothing to compare.
  ScopedString one(hostedRegionServersParam(),
                   fake->url(0, "/r/region") + ",http://127.0.0.1:1/region");
  putCache("old", plat::getTime() - 2 * kDay * kSec);
  iotest::ScopedLog log("HostedRegion:iotest:100");
  make();
  EXPECT_STREQ(region->region().c_str(), "old");
  // The entry is due: the search runs at the next pass, and sends nothing.
  loop.processEvents(20);
  EXPECT_TRUE(region->region().isNull());
  EXPECT_FALSE(region->searching());
  EXPECT_EQ(count("Using default region"), 1);
  EXPECT_EQ(cache().first, "") << "the entry is removed";
  // Settling on the default region counts as a decision too: it sets the refresh time and arms the
  // next search one interval later.
  EXPECT_EQ(region->nextSearch(), region->lastRefresh() + kDay * kSec);
  settle();
  EXPECT_TRUE(fake->log().empty());
}

TEST_F(HostedRegionTest, AnOverrideFixesTheRegion) {
  ScopedString fixed(hostedRegionParam(), "eu-fixed");
  CountingStore counting(*store);
  iotest::ScopedLog log("HostedRegion:iotest:100");
  make(&counting);
  EXPECT_STREQ(region->region().c_str(), "eu-fixed");
  EXPECT_EQ(count("Set region override: eu-fixed"), 1);
  settle();
  // With a fixed region the old entry is neither read nor replaced.
  EXPECT_EQ(counting.calls, 0);
  EXPECT_TRUE(fake->log().empty());
  EXPECT_EQ(region->nextSearch(), 0);
}

// Each case stores one entry, builds the object and compares the region and the deadline. The
// lambdas delay the writing until the store has been emptied for that case.
TEST_F(HostedRegionTest, TheCacheEntryDecidesWhenToSearch) {
  // Whole milliseconds, as the cache keeps them.
  plat::Time now = plat::getTime() / plat::kTimeUnitsPerMs * plat::kTimeUnitsPerMs;
  struct Case {
    const char* name;
    std::function<void()> put;
    const char* region;       // after construction; null: default
    bool searchesAtOnce;      // pings from the constructor
    plat::Time next;          // the deadline, when no search runs at once
    bool searchesAtNextPass;  // a deadline already passed
    const char* logged;
  };
  // Two examples with the one-day interval: an entry 10 seconds old gives a deadline a day less 10
  // seconds ahead, and one two days old gives a deadline a day in the past, so its search starts
  // in the next pass. An entry dated five days ahead is not believed for its time: the deadline is
  // one interval from now, not six days.
  const Case cases[] = {
      {"recent", [&] { putCache("north", now - 10 * kSec); }, "north", false,
       now - 10 * kSec + kDay * kSec, false, nullptr},
      {"from the future", [&] { putCache("north", now + 5 * kDay * kSec); }, "north", false,
       0 /* now + interval */, false, nullptr},
      {"older than an interval", [&] { putCache("north", now - 2 * kDay * kSec); }, "north", false,
       now - kDay * kSec, true, nullptr},
      {"junk",
       [&] {
         plat::MBuf<unsigned char> b(reinterpret_cast<const unsigned char*>("junk"), 4);
         store->set(kRegionCacheKey, b);
       },
       nullptr, true, 0, false, "Failed to load from region cache: [HostedBED] "},
      {"name not a string",
       [&] {
         BedMap m;
         m.setInt("any/name", 7);
         m.setTime("any/last-refresh-time", now);
         store->set(kRegionCacheKey, encodeBed(m));
       },
       nullptr, true, 0, false, "Failed to load from region cache: [HostedBED] "},
      {"no time",
       [&] {
         // The name alone would be readable, yet the case expects the default region: an entry is
         // taken as a whole or not at all.
         BedMap m;
         m.setString("any/name", "north");
         store->set(kRegionCacheKey, encodeBed(m));
       },
       nullptr, true, 0, false,
       "Failed to load from region cache: [HostedBED] BED key 'any/last-refresh-time' not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->remove(kRegionCacheKey);
    c.put();
    iotest::ScopedLog log("HostedRegion:iotest:100");
    make();
    EXPECT_EQ(region->region().isNull(), c.region == nullptr);
    if (c.region) {
      EXPECT_STREQ(region->region().c_str(), c.region);
    }
    EXPECT_EQ(region->searching(), c.searchesAtOnce);
    if (c.logged) {
      EXPECT_EQ(count(c.logged), 1);
    }
    if (!c.searchesAtOnce && c.next) {
      EXPECT_EQ(region->nextSearch(), c.next);
    }
    if (!c.searchesAtOnce && !c.next) {
      // Taken after construction, so it is the upper bound for the deadline; the five seconds
      // below it allow for a slow machine.
      plat::Time want = plat::getTime() + kDay * kSec;
      EXPECT_LE(region->nextSearch(), want);
      EXPECT_GT(region->nextSearch(), want - 5 * kSec);
    }
    if (c.searchesAtNextPass) {
      loop.processEvents(20);
      EXPECT_TRUE(region->searching());
    }
    // Lets a running search finish before its object and the scripted answers go; without one this
    // returns at once.
    ASSERT_TRUE(runUntil([&] { return !region->searching(); }));
    region.reset();
    ASSERT_TRUE(fake->clear());
    ASSERT_TRUE(fake->regionSet(0, "east", 40));
    ASSERT_TRUE(fake->regionSet(1, "west", 400));
  }
}

// Covers both starting points: without an entry the region stays the default, and with one ten
// days old its name is kept although it is long past a usual interval.
TEST_F(HostedRegionTest, NoIntervalNoSearch) {
  ScopedParam off(hostedRegionRefreshIntervalSecsParam(), 0);
  make();
  settle();
  EXPECT_TRUE(region->region().isNull());
  EXPECT_EQ(region->nextSearch(), 0);
  putCache("north", plat::getTime() - 10 * kDay * kSec);
  make();
  settle();
  EXPECT_STREQ(region->region().c_str(), "north") << "the cached region for good";
  EXPECT_EQ(region->nextSearch(), 0);
  EXPECT_TRUE(fake->log().empty());
}

TEST_F(HostedRegionTest, FailedSearchesRetryAfterTheBackoff) {
  FakeAnswer cut;
  cut.cut = true;
  // The cut answers have to last through four failed rounds, until clear() takes them away.
  cut.times = -1;
  ASSERT_TRUE(fake->script("*", "*", {cut}));
  // An entry past its deadline gives the object a region to hold on to and still makes it search
  // in the first pass.
  putCache("north", plat::getTime() - 2 * kDay * kSec);
  iotest::ScopedLog log("HostedRegion:iotest:100");
  make();
  std::vector<int> delays;
  // The delay doubles after each failure: 5, 10, 20 and then 40 seconds, the last one being
  // checked after the loop.
  for (int secs : {5, 10, 20}) {
    SCOPED_TRACE(secs);
    std::string line = "Region search failed, retrying in " + std::to_string(secs) + " seconds...";
    ASSERT_TRUE(runUntil([&] { return count(line.c_str()) == 1; }));
    // A round sends two pings, so the log holds 2, 4 and 6 requests in the three rounds.
    EXPECT_EQ(fake->log().size(), size_t(2 * delays.size() + 2));
    delays.push_back(secs);
    EXPECT_STREQ(region->region().c_str(), "north") << "the previous region stays";
    // One second short of the delay nothing happens; then the search runs.
    monoOffset += (secs - 1) * kSec;
    settle();
    EXPECT_FALSE(region->searching());
    monoOffset += kSec;
    ASSERT_TRUE(runUntil([&] { return region->searching(); }));
  }
  // The region servers are back for the retry after 40 s.
  ASSERT_TRUE(runUntil([&] { return count("retrying in 40 seconds") == 1; }));
  ASSERT_TRUE(fake->clear());
  ASSERT_TRUE(fake->regionSet(0, "east", 40));
  ASSERT_TRUE(fake->regionSet(1, "west", 400));
  monoOffset += 40 * kSec;
  ASSERT_TRUE(runUntil([&] { return count("Using region east") == 1; }));
  EXPECT_FALSE(region->searching());
  EXPECT_EQ(cache().first, "east");
}

}  // namespace
}  // namespace hosted
