/*
 * Applies the same random inserts and erases to the ring and to a std::vector and compares the
 * two.
 */
#include "kqcore/base/plat/CircularVector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// Inserts and erases anywhere, across growth and the ring's wrap, agree
// with a plain vector.
TEST(CircularVectorTest, AgreesWithAVector) {
  plat::CircularVector<int> ring;
  std::vector<int> plain;
  // A fixed seed, so that a failure can be repeated.
  srand(3);
  for (int i = 0; i < 20000; i++) {
    // Inserts win three times in five, so the content grows over the run and the ring must double
    // repeatedly.
    if (plain.empty() || rand() % 5 < 3) {
      size_t at = size_t(rand()) % (plain.size() + 1);
      ring.insert(at, i);
      plain.insert(plain.begin() + long(at), i);
    } else {
      size_t at = size_t(rand()) % plain.size();
      ring.erase(at);
      plain.erase(plain.begin() + long(at));
    }
    ASSERT_EQ(ring.size(), plain.size());
    if (i % 97 == 0) {
      for (size_t j = 0; j < plain.size(); j++) ASSERT_EQ(ring[j], plain[j]) << i;
    }
  }
  EXPECT_EQ(ring.capacity() & (ring.capacity() - 1), 0u);
  EXPECT_GE(ring.capacity(), 8u);
}

}  // namespace
