#include <gtest/gtest.h>

#include "tools/refviewer/AudioTestSupport_test.h"

namespace refviewer::audiotest {
namespace {

// The estimator that the audio tests rely on finds a known tone within 1%,
// whatever the rate, channel or phase.
TEST(AudioTestSupport, EstimatesASineWithinOnePercent) {
  struct Case {
    double hz;
    int rate, channels, channel;
    size_t frames, start;
  } cases[] = {
      {1000, 48000, 2, 0, 4800, 0}, {1000, 48000, 2, 1, 960, 17}, {1000, 44100, 1, 0, 4410, 5},
      {440, 48000, 2, 1, 9600, 3},  {7000, 48000, 1, 0, 2400, 0},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> s = sine(c.hz, c.rate, c.frames, c.channels, 0.5, c.start);
    EXPECT_NEAR(estimateFrequency(s, c.channels, c.channel, c.rate), c.hz, c.hz / 100) << c.hz;
  }
  // Silence and a single cycle give no estimate.
  EXPECT_EQ(estimateFrequency(std::vector<int32_t>(960, 0), 2, 0, 48000), 0);
  EXPECT_EQ(estimateFrequency(sine(1000, 48000, 30, 1), 1, 0, 48000), 0);
}

}  // namespace
}  // namespace refviewer::audiotest
