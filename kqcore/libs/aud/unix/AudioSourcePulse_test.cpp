#include "kqcore/libs/aud/unix/AudioSourcePulse.h"

#include <gtest/gtest.h>

#include <vector>

namespace aud {
namespace {

// Reads what a capture would be built from while it is told of the change.
struct Watcher : AudioSource::Callback {
  explicit Watcher(AudioSourcePulse* source) : source(source) {}
  void sourceChanged() override { seen.push_back(source->captureParams().desktopUid); }
  AudioSourcePulse* source;
  std::vector<int> seen;
};

TEST(AudioSourcePulseTest, DesktopUserReachesTheNextCapture) {
  AudioSourcePulse source("ktvqserver48x48", true);
  PulseCaptureParams before = source.captureParams();
  EXPECT_EQ(before.desktopUid, -1);
  EXPECT_TRUE(before.environment.empty());
  EXPECT_STREQ(before.iconName.c_str(), "ktvqserver48x48");
  EXPECT_TRUE(before.hideDisplay);
  EXPECT_TRUE(before.captureOutput);

  Watcher watcher(&source);
  source.registerCallback(&watcher, true);
  plat::StringMap env;
  env[plat::String("XDG_RUNTIME_DIR")] = plat::String("/run/user/1234");
  source.setDesktopUser(1234, env);
  source.setDesktopUser(-1, plat::StringMap());
  // Each change is told once, and already in place when it is.
  EXPECT_EQ(watcher.seen, (std::vector<int>{1234, -1}));
  source.registerCallback(&watcher, false);

  source.setDesktopUser(1234, env);
  PulseCaptureParams after = source.captureParams();
  EXPECT_EQ(after.desktopUid, 1234);
  ASSERT_EQ(after.environment.size(), 1u);
  EXPECT_STREQ(after.environment.begin()->second.c_str(), "/run/user/1234");
}

}  // namespace
}  // namespace aud
