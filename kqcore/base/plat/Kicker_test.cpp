/*
 * Tests the Kicker without an event loop: a fake pipe counts the kicks, and the test itself plays
 * the loop by calling pipeKicked. Each test installs its own factory and puts the former one back,
 * since the factory is shared by the whole process.
 */
#include "kqcore/base/plat/Kicker.h"

#include <gtest/gtest.h>

namespace {

// Stands in for the event loop's pipe.
struct FakePipe : plat::KickerPipeCallback {
  explicit FakePipe(plat::Kicker* owner) : owner(owner) { live = this; }
  ~FakePipe() override { live = nullptr; }
  void kick() override { kicks++; }
  static plat::KickerPipeCallback* make(plat::Kicker* owner) { return new FakePipe(owner); }
  plat::Kicker* owner;
  int kicks = 0;
  // Reaches the pipe that the Kicker keeps private; null again after the scope shows that the
  // Kicker deleted it.
  static inline FakePipe* live = nullptr;
};

struct CountingKickee : plat::Kickee {
  void kicked(plat::Kicker* k) override {
    calls++;
    last = k;
  }
  int calls = 0;
  plat::Kicker* last = nullptr;
};

TEST(KickerTest, ForwardsKicksToItsPipeAndWakeUpsToItsKickee) {
  plat::KickerPipeFactory saved = plat::kickerPipeFactory();
  plat::setKickerPipeFactory(&FakePipe::make);
  CountingKickee kickee;
  {
    plat::Kicker kicker(&kickee);
    ASSERT_NE(FakePipe::live, nullptr);
    EXPECT_EQ(FakePipe::live->owner, &kicker);
    kicker.kick();
    kicker.kick();
    EXPECT_EQ(FakePipe::live->kicks, 2);
    // Kicks alone do not reach the Kickee; only pipeKicked does.
    EXPECT_EQ(kickee.calls, 0);
    kicker.pipeKicked();
    EXPECT_EQ(kickee.calls, 1);
    EXPECT_EQ(kickee.last, &kicker);
  }
  EXPECT_EQ(FakePipe::live, nullptr);
  plat::setKickerPipeFactory(saved);
}

TEST(KickerDeathTest, NeedsAnEventLoopLayer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  plat::KickerPipeFactory saved = plat::kickerPipeFactory();
  plat::setKickerPipeFactory(nullptr);
  CountingKickee kickee;
  // The message must name the factory condition, not the one on the kickee.
  EXPECT_DEATH(plat::Kicker k(&kickee), "pipeFactory");
  plat::setKickerPipeFactory(saved);
}

}  // namespace
