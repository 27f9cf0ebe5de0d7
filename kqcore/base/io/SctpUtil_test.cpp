/*
 * Checks two io helpers: the wrapping order, range sets and byte forms of TSNs, and the RTO
 * estimator. The TSN tests mostly run tables of half-open ranges through insert, erase and the
 * diff walk, with several rows crossing from 0xFFFFFFFF to 0, where plain integer comparison would
 * fail. A random run compares the range set with an ordinary std::set. The RTO tests feed samples
 * at chosen clock times and compare the results with numbers worked out by hand, then move a model
 * between two clocks.
 */
#include "kqcore/base/io/SctpUtil.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kqcore/base/io/RtoModel.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rdr/PseudoRandomStream.h"

namespace {

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

Ranges rangesOf(const io::TsnRangeSet& set) {
  Ranges out;
  for (size_t i = 0; i < set.count(); i++) out.push_back({set[i].start, set[i].end});
  return out;
}

// Builds through insert, so pairs that overlap or touch would come out merged. Tables that need
// separate ranges must leave a gap between them.
io::TsnRangeSet setOf(const Ranges& ranges) {
  io::TsnRangeSet set;
  for (auto [s, e] : ranges) set.insert(s, e);
  return set;
}

TEST(TsnTest, OrderWrapsAround) {
  EXPECT_TRUE(io::tsnLess(1, 2));
  EXPECT_FALSE(io::tsnLess(2, 2));
  // 0xFFFFFFFF - 0 is -1 as s32, so the last number before the wrap precedes 0.
  EXPECT_TRUE(io::tsnLess(0xFFFFFFFF, 0));
  // 0x80000005 - 4 is 0x80000001, negative as s32, so the larger number comes first. The other way
  // round gives 0x7FFFFFFF, which is positive.
  EXPECT_TRUE(io::tsnLess(0x80000000u + 5, 4));
  EXPECT_FALSE(io::tsnLess(4, 0x80000000u + 5));
}

// Ends are exclusive, so 1-5 holds four TSNs. Adding 4-12 to 1-5, 6-8 and 11-20 bridges both gaps
// and leaves 1-20 with a total of 19. An empty range such as 7-7, or one already covered, must
// report no change.
TEST(TsnTest, RangeSetInsertAndErase) {
  struct Case {
    Ranges before;
    std::pair<uint32_t, uint32_t> add;
    Ranges after;
    uint64_t total;
    bool changed;
  } cases[] = {
      {{{1, 5}}, {5, 10}, {{1, 10}}, 9, true},
      {{{1, 10}}, {3, 4}, {{1, 10}}, 9, false},
      {{{1, 5}, {6, 8}, {11, 20}}, {4, 12}, {{1, 20}}, 19, true},
      {{}, {0xFFFFFFFE, 2}, {{0xFFFFFFFE, 2}}, 4, true},
      {{{10, 12}}, {2, 4}, {{2, 4}, {10, 12}}, 4, true},
      {{{10, 12}}, {8, 10}, {{8, 12}}, 4, true},
      {{{10, 12}, {20, 22}}, {8, 25}, {{8, 25}}, 17, true},
      {{{10, 12}}, {7, 7}, {{10, 12}}, 2, false},
  };
  for (const Case& c : cases) {
    io::TsnRangeSet set = setOf(c.before);
    EXPECT_EQ(set.insert(c.add.first, c.add.second).second, c.changed);
    EXPECT_EQ(rangesOf(set), c.after) << c.add.first << "-" << c.add.second;
    EXPECT_EQ(set.total(), c.total);
  }
  io::TsnRangeSet set = setOf({{1, 10}});
  // Erasing inside a range splits it: 1-10 without 5 becomes 1-5 and 6-10, nine TSNs down to
  // eight.
  EXPECT_TRUE(set.erase(5));
  EXPECT_EQ(rangesOf(set), (Ranges{{1, 5}, {6, 10}}));
  EXPECT_EQ(set.total(), 8u);
  // Erasing at an edge trims the range instead of splitting it. After the first erase of 9 the
  // range is 6-9, whose exclusive end is 9, so the second erase finds nothing.
  EXPECT_TRUE(set.erase(1));
  EXPECT_TRUE(set.erase(9));
  EXPECT_FALSE(set.erase(9));
  EXPECT_EQ(rangesOf(set), (Ranges{{2, 5}, {6, 9}}));
  // Taking the last TSN of a range must remove the range itself, not leave an empty 5-5 behind.
  EXPECT_TRUE(set.erase(2) && set.erase(3) && set.erase(4));
  EXPECT_EQ(rangesOf(set), (Ranges{{6, 9}}));
}

// Random inserts and erases near the wrap agree with a plain set of TSNs.
TEST(TsnTest, RangeSetAgreesWithAPlainSet) {
  rdr::PseudoRandomStream random(7, true);
  io::TsnRangeSet set;
  std::set<uint32_t> plain;
  // Starts 256 below the wrap. With offsets of 0 to 511, about half of the values land on each
  // side of 0.
  const uint32_t base = 0xFFFFFF00u;
  for (int i = 0; i < 20000; i++) {
    uint32_t a = base + random.readU32() % 512;
    if (random.readU8() % 3) {
      // A length of 0 is drawn too, so empty inserts are part of the mix.
      uint32_t n = random.readU32() % 12;
      set.insert(a, a + n);
      for (uint32_t t = 0; t < n; t++) plain.insert(a + t);
    } else {
      EXPECT_EQ(set.erase(a), plain.erase(a) == 1);
    }
  }
  EXPECT_EQ(set.total(), plain.size());
  uint64_t covered = 0;
  for (size_t i = 0; i < set.count(); i++) {
    // Compares with != because a range crossing the wrap has an end that is numerically below its
    // start.
    for (uint32_t t = set[i].start; t != set[i].end; t++) ASSERT_TRUE(plain.count(t)) << t;
    covered += set[i].end - set[i].start;
    if (i) {
      EXPECT_TRUE(io::tsnLess(set[i - 1].end, set[i].start));  // never touching
    }
  }
  // Each covered TSN was found in the plain set and the ranges do not overlap, so equal counts
  // mean equal sets.
  EXPECT_EQ(covered, plain.size());
}

// In the first row 1 is in neither list but within the limit, 2 is only in a, 3 is in both and
// skipped, and 4 and 5 are only in b. From 6 on neither list has the TSN and the limit of 3 is
// passed, so the walk yields nothing more.
TEST(TsnTest, DiffWalk) {
  // Appends the pairs unchanged, with no sorting or merging, so the rows must give them in serial
  // order.
  auto list = [](const Ranges& r) {
    io::TsnRangeList l;
    for (auto [s, e] : r) l.push_back({s, e});
    return l;
  };
  struct Case {
    Ranges a, b;
    uint32_t start, end, limit;
    std::vector<std::pair<uint32_t, bool>> yields;
  } cases[] = {
      {{{2, 4}}, {{3, 6}}, 1, 10, 3, {{1, false}, {2, false}, {4, true}, {5, true}}},
      {{}, {}, 5, 8, 100, {{5, false}, {6, false}, {7, false}}},
      {{{0xFFFFFFFE, 1}},
       {},
       0xFFFFFFFD,
       3,
       0xFFFFFFFD,
       {{0xFFFFFFFD, false}, {0xFFFFFFFE, false}, {0xFFFFFFFF, false}, {0, false}}},
      {{{1, 3}}, {{1, 3}}, 1, 3, 0, {}},
      {{}, {{7, 9}}, 1, 20, 1, {{1, false}, {7, true}, {8, true}}},
  };
  for (const Case& c : cases) {
    // The iterator keeps references to both lists, so they need to be named objects that outlive
    // the loop.
    io::TsnRangeList a = list(c.a), b = list(c.b);
    std::vector<std::pair<uint32_t, bool>> got;
    for (io::TsnDiffIterator it(a, b, c.start, c.end, c.limit); !it.done(); it.next())
      got.push_back({it.tsn(), it.bOnly()});
    EXPECT_EQ(got, c.yields) << c.start;
  }
}

TEST(TsnTest, ByteForms) {
  io::TsnRangeSet set = setOf({{1, 5}, {0xFFFFFFF0, 0xFFFFFFF3}});
  rdr::MemOutStream out;
  io::writeRangeSet(out, set);
  // A u32 count, then two u32 values for each of the two ranges.
  EXPECT_EQ(out.length(), 4 + 2 * 8);
  // Overlapping and touching pairs merge on reading.
  const uint8_t touching[] = {0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 5, 0, 0, 0, 9};
  rdr::MemInStream in(touching, sizeof touching);
  io::TsnRangeSet read;
  io::readRangeSet(in, read);
  EXPECT_EQ(rangesOf(read), (Ranges{{1, 9}}));
  // A reversed pair is refused, never a fatal assertion; a short one ends.
  const uint8_t reversed[] = {0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 5};
  rdr::MemInStream bad(reversed, sizeof reversed);
  io::TsnRangeSet none;
  EXPECT_THROW(io::readRangeSet(bad, none), plat::Exception);
  // Six bytes hold the count and only half of the first start, so reading runs out of input.
  rdr::MemInStream shortIn(reversed, 6);
  EXPECT_THROW(io::readRangeSet(shortIn, none), plat::Exception);
}

TEST(RtoModelTest, SamplesBoundsAndBackOff) {
  io::RtoModel m;
  m.init(3000, 1000, 60000, 4);
  EXPECT_EQ(m.rto, 3000);
  const plat::Time ms = plat::kTimeUnitsPerMs;
  // The first sample sets srtt to 100 and rttvar to half of it. 100 + 4 * 50 gives the 300
  // mentioned below.
  m.addSample(1000 * ms, 100 * ms);
  EXPECT_EQ(m.srtt, 100);
  EXPECT_EQ(m.rttvar, 50);
  EXPECT_EQ(m.rto, 1000);  // 300 raised to the minimum

  io::RtoModel big;
  big.init(3000, 1000, 60000, 4);
  // 20000 + 4 * 10000 is 60000, exactly the upper bound.
  big.addSample(1000 * ms, 20000 * ms);
  EXPECT_EQ(big.rto, 60000);

  io::RtoModel zero;
  zero.init(3000, 10, 60000, 4);
  zero.addSample(1000 * ms, 0);
  // Even a zero round trip leaves some variance, so the timeout is 4 * 15 = 60 and stays above the
  // minimum of 10.
  EXPECT_EQ(zero.rttvar, 15);
  EXPECT_EQ(zero.rto, 60);

  // 1 ms after a 100 ms srtt the gains shrink to 1 %; 100 ms after, full.
  io::RtoModel soon = m, later = m;
  soon.addSample(1001 * ms, 200 * ms);
  later.addSample(1100 * ms, 200 * ms);
  EXPECT_NEAR(soon.srtt, 100 + 0.01 * 0.125 * 100, 1e-9);
  EXPECT_NEAR(later.srtt, 100 + 0.125 * 100, 1e-9);
  // A sample far above srtt + rttvar is covered exactly.
  io::RtoModel jump = m;
  jump.addSample(2000 * ms, 5000 * ms);
  // Only the sum is pinned down, not how it is split between the two terms.
  EXPECT_DOUBLE_EQ(jump.srtt + jump.rttvar, 5000);

  m.rto = 40000;
  m.backOff();
  // Backing off stops at the maximum given to init, and a further call stays there.
  EXPECT_EQ(m.rto, 60000);
  m.backOff();
  EXPECT_EQ(m.rto, 60000);
}

TEST(RtoModelTest, TransferFormCarriesAgesNotStamps) {
  io::RtoModel fresh;
  fresh.init(3000, 1000, 60000, 4);
  rdr::MemOutStream out;
  fresh.writeState(out, 12345);
  const uint8_t expect[] = {0, 0, 0x0b, 0xb8, 0, 0, 0x03, 0xe8, 0,    0,    0xea, 0x60,
                            0, 0, 0,    4,    0, 0, 0,    0,    0xb2, 0xd0, 0x5e, 0x00};
  // Asserted first, because the comparisons below read all 48 bytes.
  ASSERT_EQ(out.length(), 48);
  EXPECT_EQ(std::string((const char*)out.data(), 24), std::string((const char*)expect, 24));
  // The second half is zero for a model that has not had a sample.
  EXPECT_EQ(std::string((const char*)out.data() + 24, 24), std::string(24, '\0'));
  rdr::MemInStream in(out.data(), out.length());
  io::RtoModel back;
  // The clock differs from the one used for writing, yet the models must match: without a sample
  // there is no age to shift.
  back.readState(in, 999);
  EXPECT_TRUE(back == fresh);

  // A sample 5 s old in a process whose clock is far ahead stays 5 s old
  // in one whose clock has just started.
  const plat::Time sec = plat::kTimeUnitsPerSec;
  io::RtoModel used = fresh;
  used.addSample(1000 * sec, sec / 10);
  rdr::MemOutStream moved;
  used.writeState(moved, 1005 * sec);
  rdr::MemInStream movedIn(moved.data(), moved.length());
  io::RtoModel there;
  there.readState(movedIn, 2 * sec);
  // Written at 1005 s, the sample from 1000 s has an age of 5 s. Read at 2 s, that puts it at 2 -
  // 5 = -3 s, so a negative stamp is a valid one.
  EXPECT_EQ(there.lastSample, -3 * sec);
  EXPECT_EQ(there.srtt, used.srtt);
  there.addSample(3 * sec, sec / 10);  // elapsed 6 s: full gains, no surprise
  EXPECT_NEAR(there.srtt, 100, 1e-9);
}

}  // namespace
