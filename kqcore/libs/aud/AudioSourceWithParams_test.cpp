/*
 * Checks, through a source that can't capture, that the cached settings hold the values in force
 * at construction, follow each later change with one notification, and are left alone once the
 * source is destroyed.
 */
#include "kqcore/libs/aud/AudioSourceWithParams.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace aud {
namespace {

class SettingsSource : public AudioSourceWithParams {
 public:
  std::unique_ptr<AudioCapture> createCapture(AudioCaptureCallback*, int, int,
                                              const char*) override {
    return nullptr;
  }
  std::string deviceNow() {
    plat::Lock lock(mutex_);
    // Builds a new string while the lock is held, so the caller's result doesn't depend on the
    // guarded member.
    return device.c_str();
  }
  bool outputNow() {
    plat::Lock lock(mutex_);
    return captureOutput;
  }
};

struct Changes : AudioSource::Callback {
  void sourceChanged() override { count++; }
  int count = 0;
};

class AudioSourceWithParamsTest : public testing::Test {
 protected:
  // The settings outlive each test; a value left at priority 10 would leak into the next one.
  ~AudioSourceWithParamsTest() override {
    audioCaptureDeviceParam().unsetParam(10, true);
    audioCaptureOutputParam().unsetParam(10, true);
  }
};

TEST_F(AudioSourceWithParamsTest, FollowsBothSettingsAndTellsEachChange) {
  audioCaptureDeviceParam().setParam("alsa_input.usb", 10);
  audioCaptureOutputParam().setParam("0", 10);
  SettingsSource source;
  // The values in force when it was made.
  EXPECT_EQ(source.deviceNow(), "alsa_input.usb");
  EXPECT_FALSE(source.outputNow());

  Changes changes;
  source.registerCallback(&changes, true);
  audioCaptureDeviceParam().setParam("+3", 10);
  EXPECT_EQ(source.deviceNow(), "+3");
  EXPECT_EQ(changes.count, 1);
  audioCaptureOutputParam().setParam("1", 10);
  EXPECT_TRUE(source.outputNow());
  EXPECT_EQ(changes.count, 2);
  // Taking the value away counts as a change too: the device falls back to the empty default and
  // the count goes to 3.
  audioCaptureDeviceParam().unsetParam(10, true);
  EXPECT_EQ(source.deviceNow(), "");
  EXPECT_EQ(changes.count, 3);
  // Needed before the source goes out of scope, because its destructor asserts that no callback is
  // left.
  source.registerCallback(&changes, false);
}

// A source that is gone hears of no change any more.
TEST_F(AudioSourceWithParamsTest, GoneSourceLeavesTheSettings) {
  auto source = std::make_unique<SettingsSource>();
  source.reset();
  // Were the destroyed source still registered, these two changes would call into freed memory.
  audioCaptureDeviceParam().setParam("later", 10);
  audioCaptureOutputParam().setParam("0", 10);
  EXPECT_STREQ(audioCaptureDeviceParam().c_str(), "later");
}

}  // namespace
}  // namespace aud
