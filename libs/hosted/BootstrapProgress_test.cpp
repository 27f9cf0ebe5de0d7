/*
 * Checks BootstrapProgress by loading unsigned configurations and comparing what is handed out
 * with what stays queued. The order comes from a seeded shuffle, so no test spells out a literal
 * sequence; they compare sets, counts or positions read back from the queue. Generations count the
 * loads of one object, so the tests about reloading call load twice on it.
 */
#include "libs/hosted/BootstrapProgress.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "libs/hosted/BootstrapConfig.h"
#include "libs/hosted/BootstrapTestUtil_test.h"

namespace hosted {
namespace {

using test::Recipe;

BootstrapConfig config(const std::vector<std::string>& uris, int count,
                       const std::string& discovery = "") {
  Recipe r;
  r.sign = false;
  r.bootstrapUris = uris;
  r.configCount = count;
  r.discoveryUri = discovery;
  return BootstrapConfig(test::toBuf(test::makeConfig(r)), nullptr, nullptr, false);
}

// Copies the queue without consuming it. The back is handed out first, so this is the reverse of
// the order drain gives.
std::vector<std::string> queued(const BootstrapProgress& p) {
  std::vector<std::string> out;
  for (const auto& e : p.bootstrapToTry()) out.push_back(e.url.c_str());
  return out;
}

// Hands out everything still queued.
std::vector<std::string> drain(BootstrapProgress& p) {
  std::vector<std::string> out;
  while (!p.bootstrapToTry().empty()) out.push_back(p.nextBootstrap(nullptr));
  return out;
}

const std::vector<std::string> kTwo = {"https://b1.test/c", "http://b2.test:8080/c"};

TEST(BootstrapProgressTest, TheOrderDependsOnlyOnTheSeedText) {
  BootstrapConfig c = config(kTwo, 3);
  std::set<std::vector<std::string>> orders;
  for (const char* seed : {"server@x", "server@y", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(seed ? seed : "<null>");
    BootstrapProgress a(seed), b(seed);
    a.load(c);
    b.load(c);
    std::vector<std::string> order = drain(a);
    EXPECT_EQ(order, drain(b));
    EXPECT_EQ(std::set<std::string>(order.begin(), order.end()),
              (std::set<std::string>{"https://b1.test/c/0", "https://b1.test/c/1",
                                     "https://b1.test/c/2", "http://b2.test:8080/c/0",
                                     "http://b2.test:8080/c/1", "http://b2.test:8080/c/2"}));
    orders.insert(order);
  }
  // Three seeds must give three different orders; a shuffle that ignored the seed would leave one.
  EXPECT_EQ(orders.size(), 3u);
  // Bytes of 0x80 and above are taken as signed, unlike standard FNV-1a.
  uint64_t standard = (0xcbf29ce484222325ULL ^ 0xc3) * 0x100000001b3ULL;
  EXPECT_NE(BootstrapProgress("\xc3").seed(), standard);
  // 'C' is 0x43, below 0x80, so signed and unsigned readings agree and one xor and multiply gives
  // the exact seed.
  EXPECT_EQ(BootstrapProgress("C").seed(), (0xcbf29ce484222325ULL ^ 'C') * 0x100000001b3ULL);
}

// Loading again never brings back what was handed out; what still waits
// moves to the back and joins the new generation.
TEST(BootstrapProgressTest, ReloadingKeepsHandedOutUrlsAway) {
  BootstrapConfig c = config(kTwo, 3, "https://dsy.test/");
  BootstrapProgress p("server@x");
  p.load(c);
  // Kept as std::string copies, because the second call overwrites the member that the first
  // returned pointer reads from.
  std::string first = p.nextBootstrap(nullptr), second = p.nextBootstrap(nullptr);
  EXPECT_STREQ(p.nextDiscovery(), "https://dsy.test/");
  p.load(c);
  EXPECT_TRUE(p.discoveryToTry().empty());
  std::vector<std::string> left = queued(p);
  // Two servers with three configurations make six URLs; two were handed out, so four remain and
  // the second load adds none.
  EXPECT_EQ(left.size(), 4u);
  for (const auto& e : p.bootstrapToTry()) EXPECT_EQ(e.generation, 2u);
  for (const std::string& u : left) {
    EXPECT_NE(u, first);
    EXPECT_NE(u, second);
  }
}

// A preferred URL is found only among the entries of the newest generation.
TEST(BootstrapProgressTest, APreferredUrlMustBeOfTheNewestGeneration) {
  BootstrapProgress p("server@x");
  p.load(config({"https://old.test/c"}, 2));
  p.load(config({"https://new.test/c"}, 2));
  // The queue is now two old entries of generation 1 followed by two new ones of generation 2,
  // each pair in shuffled order.
  std::vector<std::string> q = queued(p);
  ASSERT_EQ(q.size(), 4u);
  ASSERT_EQ(q[0].rfind("https://old.test/c/", 0), 0u);
  std::string last = q[3], newer = q[2];
  ASSERT_EQ(newer.rfind("https://new.test/c/", 0), 0u);
  // The search starts below q[3], passes q[2] and stops at q[1], whose generation is 1, so the
  // preferred q[0] is not reached and the last entry is used.
  EXPECT_EQ(p.nextBootstrap(q[0].c_str()), last) << "an older generation is not searched";
  EXPECT_EQ(p.nextBootstrap(q[1].c_str()), newer) << "nor is the first older entry";
  // Only q[0] and q[1] are left, both of generation 1, so the search reaches q[0] and swaps it to
  // the back.
  EXPECT_EQ(p.nextBootstrap(q[0].c_str()), q[0]) << "within its generation it is found";
}

// A failed server loses every configuration (and so does a server whose URI
// begins with its text); a success drops the same number elsewhere.
TEST(BootstrapProgressTest, FailureBlacklistsTheServerSuccessDropsTheNumber) {
  BootstrapProgress p("server@x");
  p.load(config({"https://b.test/x", "https://b.test/xy", "https://c.test/x"}, 3));
  // Starts with the URLs that may survive the failure; the loop then removes those handed out
  // before it.
  std::set<std::string> left = {"https://c.test/x/0", "https://c.test/x/1", "https://c.test/x/2"};
  for (std::string url;;) {
    url = p.nextBootstrap(nullptr);
    left.erase(url);
    // The slash after x matters: without it a URL of the xy server would end the loop too.
    if (url.rfind("https://b.test/x/", 0) == 0) break;
  }
  p.requestFailed();
  std::vector<std::string> after = queued(p);
  EXPECT_EQ(std::set<std::string>(after.begin(), after.end()), left);

  BootstrapProgress q("server@x");
  q.load(config({"https://b.test/x", "https://c.test/x"}, 3));
  std::string got = q.nextBootstrap(nullptr);
  // The last character is the whole number here, since a count of 3 gives only 0, 1 and 2.
  char number = got.back();
  q.requestSucceeded();
  std::vector<std::string> others = queued(q);
  // Six URLs less the one handed out and its copy on the other server.
  EXPECT_EQ(others.size(), 4u);
  for (const std::string& u : others) EXPECT_NE(u.back(), number) << u;
}

// The Discovery override is the only URI ever delivered, and once.
TEST(BootstrapProgressTest, TheDiscoveryOverrideReplacesEverything) {
  hostedDiscoveryOverrideParam().setParam("https://forced.test/", 60);
  BootstrapProgress p("server@x");
  p.load(config(kTwo, 3, "https://dsy.test/"));
  EXPECT_TRUE(p.bootstrapToTry().empty());
  // The recipe's default of 300 arrives because load takes the backoff limit before it looks at
  // the override.
  EXPECT_EQ(p.maxBackoffSecs(), 300);
  ASSERT_EQ(p.discoveryToTry().size(), 1u);
  EXPECT_STREQ(p.nextDiscovery(), "https://forced.test/");
  p.load(config(kTwo, 3, "https://dsy.test/"));
  // The forced URI is in the tried set by now, so the second load does not queue it again.
  EXPECT_TRUE(p.discoveryToTry().empty());
  EXPECT_TRUE(p.bootstrapToTry().empty());
  // The parameter is one static for the whole process; left set, it would make later loads skip
  // their configuration's URIs.
  hostedDiscoveryOverrideParam().unsetParam(60, true);
}

}  // namespace
}  // namespace hosted
