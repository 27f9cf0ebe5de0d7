/*
 * Checks when MBuf reuses its storage, what it wipes and how it copies from itself, then how
 * SharedPtr handles share and release an object. The buffer tests compare data pointers and look
 * at bytes beyond the new length. The pointer tests count live objects through Tracked, which has
 * to be back at zero when the handles are gone.
 */
#include "kqcore/base/plat/MBuf.h"

#include <cstring>
#include <numeric>

#include <gtest/gtest.h>

#include "kqcore/base/plat/SharedPtr.h"

namespace plat {
namespace {

// Bytes start at 1 and lengths stay below 256, so a zero found later can only come from wiping.
MBuf<unsigned char> counting(int len, bool wipe) {
  MBuf<unsigned char> b(len, wipe);
  for (int i = 0; i < len; i++) b[i] = static_cast<unsigned char>(i + 1);
  return b;
}

TEST(MBufTest, AssignReuseTable) {
  struct Case {
    int oldLen, srcLen, minLen;
    bool reused;
    // From 128 elements on, half must remain: 64 of 128 reuses the array, 63 does not. At 127 even
    // a single element reuses it. A minimum of 8 beats a source of 5, and a negative minimum has
    // no effect.
    int newLen;
  } cases[] = {
      {200, 10, 0, false, 10}, {12, 10, 0, true, 10}, {128, 64, 0, true, 64},
      {128, 63, 0, false, 63}, {127, 1, 0, true, 1},  {10, 20, 0, false, 20},
      {10, 5, 8, true, 8},     {10, 0, 0, true, 0},   {200, 0, 0, false, 0},
      {10, 3, -4, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.oldLen << " <- " << c.srcLen << " min " << c.minLen);
    MBuf<unsigned char> dst = counting(c.oldLen, true);
    MBuf<unsigned char> src(c.srcLen);
    for (int i = 0; i < c.srcLen; i++) src[i] = static_cast<unsigned char>(0xA0 + i);
    const unsigned char* before = dst.data();
    dst.assign(src, c.minLen);
    EXPECT_EQ(dst.length(), c.newLen);
    // A replacement array is allocated before the old one is deleted, so equal addresses really
    // mean reuse.
    EXPECT_EQ(dst.data() == before, c.reused);
    EXPECT_TRUE(dst.wipe());
    // Only the copied part is compared, since elements between the source length and the minimum
    // are not set by assign.
    for (int i = 0; i < c.srcLen; i++) ASSERT_EQ(dst[i], 0xA0 + i);
    // Reused storage: the cut-off tail is zeroed (still inside the allocation).
    if (c.reused) {
      for (int i = c.newLen; i < c.oldLen; i++) ASSERT_EQ(before[i], 0) << i;
    }
  }
}

TEST(MBufTest, TailKeptWithoutWipe) {
  MBuf<unsigned char> b = counting(12, false);
  const unsigned char* before = b.data();
  b.assign(counting(10, false));
  EXPECT_EQ(b.data(), before);
  EXPECT_EQ(before[10], 11);  // only a wiping buffer clears it
}

TEST(MBufTest, SelfAssignAndResize) {
  MBuf<unsigned char> b = counting(4, true);
  // Growing copies the elements before the old array is wiped and deleted, which is what makes a
  // source inside the buffer work.
  b.assign(b, 6);  // grows from its own elements
  ASSERT_EQ(b.length(), 6);
  for (int i = 0; i < 4; i++) EXPECT_EQ(b[i], i + 1);
  // Elements 3 and 4 move to the front of the same array, so the copy has to tolerate overlap.
  b.assign(b.data() + 2, 2);  // overlapping source within the buffer
  ASSERT_EQ(b.length(), 2);
  EXPECT_EQ(b[0], 3);
  EXPECT_EQ(b[1], 4);
  b.resize(0);
  EXPECT_EQ(b.length(), 0);

  MBuf<uint32_t> wide(3);
  wide[2] = 0xdeadbeef;
  MBuf<uint32_t> copy = wide;
  EXPECT_EQ(copy[2], 0xdeadbeefu);
  MBuf<uint32_t> moved = std::move(copy);
  EXPECT_EQ(copy.data(), nullptr);
  EXPECT_EQ(moved.length(), 3);
}

struct Tracked {
  static int alive;
  Tracked() { alive++; }
  virtual ~Tracked() { alive--; }
};
int Tracked::alive = 0;
struct Derived : Tracked {};

TEST(SharedPtrTest, RingOwnership) {
  {
    SharedPtr<Derived> a(new Derived);
    EXPECT_EQ(a.useCount(), 1);
    SharedPtr<Tracked> b = a;
    SharedPtr<Tracked> c;
    c = b;
    c = b;  // same object: no change
    SharedPtr<Tracked>& self = c;
    c = self;
    EXPECT_EQ(a.useCount(), 3);
    a.reset();
    EXPECT_EQ(Tracked::alive, 1);
    EXPECT_EQ(b.useCount(), 2);
    // Only this handle leaves the first object, which c still owns, so two objects are alive.
    b.reset(new Tracked);
    EXPECT_EQ(Tracked::alive, 2);
    EXPECT_EQ(c.useCount(), 1);
    c = b;  // c was the last handle of the first object
    EXPECT_EQ(Tracked::alive, 1);
    EXPECT_TRUE(c == b);
    EXPECT_FALSE(a);
    EXPECT_TRUE(a == nullptr);
  }
  EXPECT_EQ(Tracked::alive, 0);
}

struct Other {
  virtual ~Other() = default;
  int x = 0;
};
// Other comes first and has data, which puts the Tracked part at a nonzero offset.
struct Both : Other, Tracked {};

TEST(SharedPtrTest, StaticPointerCastJoinsTheRing) {
  {
    SharedPtr<Tracked> base(new Derived);
    SharedPtr<Derived> d = staticPointerCast<Derived>(base);
    EXPECT_EQ(d.get(), static_cast<Derived*>(base.get()));
    EXPECT_EQ(base.useCount(), 2);
    base.reset();
    EXPECT_EQ(Tracked::alive, 1);  // the cast handle keeps the object
    EXPECT_EQ(d.useCount(), 1);

    // A base at an offset: the pointer is adjusted, the ring is still one.
    Both* both = new Both;
    SharedPtr<Tracked> second(both);
    SharedPtr<Both> back = staticPointerCast<Both>(second);
    EXPECT_EQ(back.get(), both);
    EXPECT_NE(static_cast<void*>(back.get()), static_cast<void*>(second.get()));
    EXPECT_EQ(second.useCount(), 2);
    second.reset();
    // Still alive are the Derived held by d and the Both held by back.
    EXPECT_EQ(Tracked::alive, 2);
    back.reset();
    EXPECT_EQ(Tracked::alive, 1);

    SharedPtr<Tracked> empty;
    SharedPtr<Derived> none = staticPointerCast<Derived>(empty);
    EXPECT_FALSE(none);
    EXPECT_EQ(none.useCount(), 0);
  }
  EXPECT_EQ(Tracked::alive, 0);
}

}  // namespace
}  // namespace plat
