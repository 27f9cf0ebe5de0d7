#include "kqcore/base/io/UnauthenticatedLimit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace {

using Limit = io::UnauthenticatedLimit;

// Connections are numbered: the pointers stand for them.
struct Conns {
  std::vector<int> ids = std::vector<int>(64);
  const void* operator[](int i) const { return &ids[size_t(i)]; }
  int number(const void* p) const { return int(static_cast<const int*>(p) - ids.data()); }
  std::vector<int> numbers(const std::vector<const void*>& ps) const {
    std::vector<int> out;
    for (const void* p : ps) out.push_back(number(p));
    return out;
  }
};

struct Step {
  const char* peer;
  std::vector<int> closed;
  const char* limit;
};

// Admits one connection a step, numbered from 0; each step's closures and
// the bound it names.
void run(Limit& limit, const std::vector<Step>& steps) {
  Conns conns;
  for (size_t i = 0; i < steps.size(); i++) {
    SCOPED_TRACE(std::to_string(i) + " " + steps[i].peer);
    Limit::Admission a = limit.admit(conns[int(i)], steps[i].peer);
    EXPECT_EQ(conns.numbers(a.close), steps[i].closed);
    EXPECT_EQ(a.limit, steps[i].limit);
    for (const void* c : a.close) EXPECT_FALSE(limit.counts(c));
    EXPECT_TRUE(limit.counts(conns[int(i)]));
  }
}

TEST(UnauthenticatedLimitTest, AnAddressPastItsBoundClosesOnlyItsOwnOldest) {
  Limit limit({100, 3, 100});
  run(limit, {{"192.0.2.1", {}, ""},
              {"192.0.2.2", {}, ""},
              {"192.0.2.1", {}, ""},
              {"192.0.2.1", {}, ""},
              {"192.0.2.1", {0}, "per address 192.0.2.1"},
              {"192.0.2.1", {2}, "per address 192.0.2.1"},
              // Each loopback address is a host of its own.
              {"127.0.0.1", {}, ""},
              {"127.0.0.2", {}, ""},
              {"127.0.0.2", {}, ""},
              {"127.0.0.2", {}, ""},
              {"127.0.0.2", {7}, "per address 127.0.0.2"},
              // A mapped IPv4 address is that address.
              {"[::ffff:192.0.2.2]", {}, ""},
              {"::ffff:192.0.2.2", {}, ""},
              {"192.0.2.2", {1}, "per address 192.0.2.2"}});
  EXPECT_EQ(limit.size(), 10);
}

TEST(UnauthenticatedLimitTest, IPv6CountsPerSlash64AndInAggregatePerSlash56) {
  Limit limit({100, 2, 4});
  run(limit, {{"[2001:db8:4b00:1::1]", {}, ""},
              {"[2001:db8:4b00:1::2]", {}, ""},
              // Another address of the same /64.
              {"[2001:db8:4b00:1:ffff::9]", {0}, "per address 2001:db8:4b00:1::/64"},
              {"[2001:db8:4b00:2::1]", {}, ""},
              {"[2001:db8:4b00:ff::1]", {}, ""},
              // The fifth of the /56 from a fresh /64.
              {"[2001:db8:4b00:3::1]", {1}, "per prefix 2001:db8:4b00::/56"},
              // The next /56 is another source.
              {"[2001:db8:4b01::1]", {}, ""},
              // The zone of a link-local address names no other host.
              {"[fe80::1%eth0]", {}, ""},
              {"[fe80::2%eth1]", {}, ""},
              {"[fe80::3]", {7}, "per address fe80::/64"}});
}

TEST(UnauthenticatedLimitTest, ServerWideTheSourceHoldingMostLosesItsOldest) {
  Limit limit({5, 10, 10});
  run(limit, {{"192.0.2.9", {}, ""},
              {"198.51.100.1", {}, ""},
              {"198.51.100.1", {}, ""},
              {"[2001:db8::1]", {}, ""},
              {"[2001:db8:0:1::1]", {}, ""},
              // Two each from 198.51.100.1 and the /56: the older of their
              // oldest goes, not 192.0.2.9's older one.
              {"203.0.113.5", {1}, "server-wide"},
              {"203.0.113.6", {3}, "server-wide"},
              // Once every source holds one, the oldest goes. A cloud peer's
              // name counts as written.
              {"viewer@example", {0}, "server-wide"}});
  EXPECT_EQ(limit.size(), 5);
}

TEST(UnauthenticatedLimitTest, ThoseThatStopCountingMakeRoom) {
  Conns conns;
  Limit limit({2, 2, 2});
  EXPECT_TRUE(limit.admit(conns[0], "192.0.2.1").close.empty());
  EXPECT_TRUE(limit.admit(conns[1], "192.0.2.1").close.empty());
  limit.remove(conns[0]);
  limit.remove(conns[0]);
  limit.remove(conns[9]);
  EXPECT_FALSE(limit.counts(conns[0]));
  EXPECT_EQ(limit.size(), 1);
  EXPECT_TRUE(limit.admit(conns[2], "192.0.2.1").close.empty());
  EXPECT_EQ(conns.numbers(limit.admit(conns[3], "192.0.2.2").close), std::vector<int>{1});
}

}  // namespace
