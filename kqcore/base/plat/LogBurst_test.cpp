#include "kqcore/base/plat/LogBurst.h"

#include <gtest/gtest.h>

namespace {

TEST(LogBurstTest, OneLineABurstAndAtMostOneASecond) {
  constexpr plat::Time kSec = plat::kTimeUnitsPerSec;
  plat::LogBurst burst;
  EXPECT_FALSE(burst.inBurst());
  EXPECT_EQ(burst.end(), 0u);
  EXPECT_TRUE(burst.addAt(10 * kSec));
  EXPECT_FALSE(burst.addAt(10 * kSec, 2));
  EXPECT_FALSE(burst.addAt(10 * kSec + kSec / 4));
  EXPECT_TRUE(burst.inBurst());
  EXPECT_EQ(burst.end(), 4u);
  // A burst within a second of the last line is not logged; a later one is.
  EXPECT_FALSE(burst.addAt(10 * kSec + kSec / 2));
  EXPECT_TRUE(burst.inBurst());
  EXPECT_EQ(burst.end(), 1u);
  EXPECT_TRUE(burst.addAt(11 * kSec));
}

}  // namespace
