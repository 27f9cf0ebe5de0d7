/*
 * Checks SmallVector<int> through its growth sizes, swaps between the storage kinds, copying, and
 * pushing an element of the vector itself. The tests write runs of consecutive numbers with fill()
 * and read them back with expectRun(), so a lost or misplaced element shows as a wrong value or
 * size. Small inline sizes such as 2 and 4 make a few pushes enough to reach the heap.
 */
#include "kqcore/base/plat/SmallVector.h"

#include <gtest/gtest.h>

namespace plat {
namespace {

template <typename V>
void fill(V& v, int n, int base) {
  for (int i = 0; i < n; i++) v.push_back(base + i);
}

template <typename V>
void expectRun(const V& v, int n, int base) {
  // ASSERT leaves this helper on a wrong size, before the loop could index past the elements.
  ASSERT_EQ(v.size(), static_cast<uint64_t>(n));
  for (int i = 0; i < n; i++) EXPECT_EQ(v[static_cast<uint64_t>(i)], base + i) << i;
}

TEST(SmallVectorTest, GrowthRule) {
  SmallVector<int, 20> v20;
  EXPECT_TRUE(v20.isSmall());
  EXPECT_EQ(v20.capacity(), 20u);
  fill(v20, 20, 0);
  EXPECT_TRUE(v20.isSmall());
  v20.push_back(20);
  EXPECT_FALSE(v20.isSmall());
  EXPECT_EQ(v20.capacity(), 40u);
  expectRun(v20, 21, 0);

  SmallVector<int, 4> v4;
  fill(v4, 5, 0);
  // The fifth push asks for 5 and twice the capacity is 8, so the minimum of 16 wins.
  EXPECT_EQ(v4.capacity(), 16u);
  v4.reserve(100);
  EXPECT_EQ(v4.capacity(), 100u);
  v4.reserve(50);
  EXPECT_EQ(v4.capacity(), 100u);
  expectRun(v4, 5, 0);

  SmallVector<int, 4> z;
  z.push_back(9);
  EXPECT_EQ(z.emplace_back(), 0);
  EXPECT_EQ(z.size(), 2u);
}

TEST(SmallVectorTest, PushOfOwnElementWhileGrowing) {
  SmallVector<int, 2> v;
  fill(v, 2, 7);
  v.push_back(v[0]);  // the source lives in storage that is replaced
  EXPECT_FALSE(v.isSmall());
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[2], 7);
  v.push_back(v[2]);
  EXPECT_EQ(v[3], 7);
}

TEST(SmallVectorTest, SwapSmallWithHeap) {
  SmallVector<int, 4> a, b;
  fill(a, 3, 100);
  fill(b, 50, 0);
  // b went through capacities 16, 32 and 64, so only a, with its 3 inline elements, has to change
  // storage first.
  a.swap(b);
  EXPECT_FALSE(a.isSmall());
  EXPECT_FALSE(b.isSmall());
  expectRun(a, 50, 0);
  expectRun(b, 3, 100);
}

TEST(SmallVectorTest, SwapEmptySmallWithHeap) {
  SmallVector<int, 4> a, b;
  fill(b, 10, 5);
  a.swap(b);
  expectRun(a, 10, 5);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_EQ(b.data(), nullptr);
  b.push_back(1);  // a vector without storage grows normally
  EXPECT_EQ(b.capacity(), 16u);
  expectRun(b, 1, 1);
}

TEST(SmallVectorTest, SwapBothSmall) {
  SmallVector<int, 8> a, b;
  fill(a, 6, 10);
  fill(b, 2, 50);
  a.swap(b);
  EXPECT_TRUE(a.isSmall());
  EXPECT_TRUE(b.isSmall());
  expectRun(a, 2, 50);
  expectRun(b, 6, 10);
  b.swap(a);
  expectRun(a, 6, 10);
  expectRun(b, 2, 50);
}

TEST(SmallVectorTest, CopyIsDeep) {
  SmallVector<int, 2> a;
  fill(a, 5, 1);
  SmallVector<int, 2> b(a);
  a[0] = 99;
  expectRun(b, 5, 1);
  SmallVector<int, 2> c;
  c.push_back(3);
  c = b;
  expectRun(c, 5, 1);
}

}  // namespace
}  // namespace plat
