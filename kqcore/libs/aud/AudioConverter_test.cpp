/*
 * Checks the converter, the channel maps, the standard layouts and the block helpers against
 * hand-worked samples and against each other. The resampling quality is a shared parameter read
 * when a converter is made, so tests set it through a scope object before building one. Results
 * may lie in a converter's buffers until its next call, so they are copied where two results are
 * compared. The test signals are chosen so that lost history, swapped channels or missing frames
 * change the numbers.
 */
#include "kqcore/libs/aud/AudioConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "kqcore/base/plat/AllocationCount_test.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/aud/AudioBlocks.h"
#include "kqcore/libs/aud/AudioTestFormats_test.h"

namespace aud {
namespace {

using P = ChannelPosition;
const auto BE = SampleCoding::IntBigEndian;
const auto LE = SampleCoding::IntLittleEndian;
const auto FL = SampleCoding::Float;

using test::fmt;

AudioFormat withCoding(AudioFormat f, uint32_t depth, SampleCoding coding) {
  f.depth = depth;
  f.coding = coding;
  return f;
}

const std::vector<P> kMono = {P::FrontCentre};
const std::vector<P> kStereo = {P::FrontLeft, P::FrontRight};
// The usual 5.1 order of sound servers; the low-frequency channel has no position.
const std::vector<P> k51 = {P::FrontLeft, P::FrontCentre, P::FrontRight,
                            P::RearLeft,  P::RearRight,   P::None};

// Sets the resampling quality for the converters made while it lives.
class QualityScope {
 public:
  // Must be made before the converter it is meant for, as the constructor copies the value. The
  // destructor restores the old one even when a failed ASSERT leaves the test early.
  explicit QualityScope(int q) : old_(AudioConverter::resampleQualityParam()) {
    AudioConverter::resampleQualityParam().setValue(q, 100);
  }
  ~QualityScope() { AudioConverter::resampleQualityParam().setValue(old_, 100); }

 private:
  int old_;
};

std::vector<float> floats(const void* p, int n) {
  const auto* f = static_cast<const float*>(p);
  return std::vector<float>(f, f + n);
}

// Converts to a Float output format and returns the samples.
std::vector<float> convertToFloats(AudioConverter& conv, const void* data, int frames) {
  int n = 0;
  const void* p = conv.convert(data, frames, n);
  return floats(p, n * int(conv.outFormat().channels));
}

// Matrix entry j * inputs + i is the gain from input i to output j. For 5.1 to stereo the left row
// weighs front left 1, front centre 0.71 and rear left 1; dividing by their sum, 2.71, makes the
// gains add up to 1. A selection marks silence with -1 and is empty when a mix is needed.
TEST(ChannelMapTest, GainsAndSelections) {
  struct {
    const char* what;
    std::vector<P> in, out;
    std::vector<float> matrix;  // one row per output channel
    std::vector<int> selection;
  } cases[] = {
      {"stereo to mono averages", kStereo, kMono, {0.5f, 0.5f}, {}},
      {"mono to stereo", kMono, kStereo, {0.71f, 0.71f}, {}},
      {"swapped stereo selects", {P::FrontRight, P::FrontLeft}, kStereo, {0, 1, 1, 0}, {1, 0}},
      {"missing output is silent",
       kStereo,
       {P::FrontLeft, P::FrontRight, P::None},
       {1, 0, 0, 1, 0, 0},
       {0, 1, -1}},
      {"5.1 to stereo",
       k51,
       kStereo,
       {1 / 2.71f, 0.71f / 2.71f, 0, 1 / 2.71f, 0, 0,  //
        0, 0.71f / 2.71f, 1 / 2.71f, 0, 1 / 2.71f, 0},
       {}},
      {"side to rear centre",
       {P::SideLeft, P::SideRight},
       {P::FrontCentre, P::RearCentre},
       {0, 0, 0.5f, 0.5f},
       {}},
  };
  for (const auto& c : cases) {
    ChannelMap m(fmt(48000, c.in), fmt(48000, c.out));
    ASSERT_EQ(m.matrix.length(), int(c.matrix.size())) << c.what;
    for (size_t k = 0; k < c.matrix.size(); k++)
      EXPECT_NEAR(m.matrix[int(k)], c.matrix[k], 1e-6) << c.what << " entry " << k;
    EXPECT_EQ(std::vector<int>(m.selection.data(), m.selection.data() + m.selection.length()),
              c.selection)
        << c.what;
  }
}

// The left sum is 1000 + 1420 + 4000 = 6420, which gives 2369, and the right sum is 3000 + 1420 -
// 5000 = -580, which gives -214. The tolerance of 1.5 leaves room for the truncation to 16 bits.
// The low-frequency channel is at full scale so that a leak into the mix shows.
TEST(AudioConverterTest, DownmixesFiveOneToStereo) {
  AudioFormat in = fmt(48000, k51);
  AudioFormat out = fmt(48000, kStereo);
  // FL FC FR RL RR LFE in 16-bit big-endian.
  const int16_t frame[6] = {1000, 2000, 3000, 4000, -5000, 32767};
  unsigned char block[12];
  for (int c = 0; c < 6; c++) {
    block[2 * c] = uint8_t(uint16_t(frame[c]) >> 8);
    block[2 * c + 1] = uint8_t(frame[c]);
  }
  AudioConverter conv(in, out);
  EXPECT_TRUE(AudioConverter::needsArithmetic(in, out));
  int n = -1;
  const auto* p = static_cast<const unsigned char*>(conv.convert(block, 1, n));
  ASSERT_EQ(n, 1);
  auto s16 = [&](int c) { return int(int16_t(uint16_t(p[2 * c] << 8 | p[2 * c + 1]))); };
  // (FL + 0.71 FC + RL) / 2.71, and the same on the right; LFE not mixed.
  EXPECT_NEAR(s16(0), (1000 + 0.71 * 2000 + 4000) / 2.71, 1.5);
  EXPECT_NEAR(s16(1), (3000 + 0.71 * 2000 - 5000) / 2.71, 1.5);
}

// The integer cases are compared byte by byte, since they do not pass through Float. In the 24 to
// 16 bit row 0xffffff is -1 and stays -1, 0x0000ff is 255 and becomes 0, and 0x800000 stays the
// lowest value as 0x8000.
TEST(AudioConverterTest, SampleCodingsDepthsAndSign) {
  AudioFormat mono = fmt(48000, kMono);
  struct {
    const char* what;
    AudioFormat in;
    std::vector<unsigned char> inBytes;
    AudioFormat out;
    std::vector<unsigned char> outBytes;
  } cases[] = {
      {"16 BE to 24 LE appends a zero low byte",
       mono,
       {0x80, 0x01, 0x12, 0x34},
       withCoding(mono, 24, LE),
       {0, 0x01, 0x80, 0, 0x34, 0x12}},
      {"24 BE to 16 BE truncates towards minus infinity",
       withCoding(mono, 24, BE),
       {0xff, 0xff, 0xff, 0x00, 0x00, 0xff, 0x80, 0x00, 0x00},
       mono,
       {0xff, 0xff, 0, 0, 0x80, 0}},
      {"16 LE to 16 BE swaps",
       withCoding(mono, 16, LE),
       {0x34, 0x12, 0xff, 0x7f},
       mono,
       {0x12, 0x34, 0x7f, 0xff}},
      {"24 LE to 24 BE swaps",
       withCoding(mono, 24, LE),
       {1, 2, 0x83},
       withCoding(mono, 24, BE),
       {0x83, 2, 1}},
  };
  for (const auto& c : cases) {
    AudioConverter conv(c.in, c.out);
    int n = 0;
    int frames = int(c.inBytes.size()) / c.in.frameBytes();
    const auto* p = static_cast<const unsigned char*>(conv.convert(c.inBytes.data(), frames, n));
    ASSERT_EQ(n, frames) << c.what;
    EXPECT_EQ(std::vector<unsigned char>(p, p + c.outBytes.size()), c.outBytes) << c.what;
  }

  // Float round trips with scaling, truncation and clamping.
  struct {
    uint32_t depth;
    SampleCoding coding;
    float value;
    int32_t stored;
  } floatCases[] = {
      {16, BE, 1.0f, 32767},     {16, BE, -1.0f, -32767},   {16, LE, -2.0f, -32768},
      {16, BE, 0.99999f, 32766}, {24, BE, 1.0f, 8388607},   {24, LE, -1.0f, -8388607},
      {24, BE, -3.0f, -8388608}, {24, LE, -0.5f, -4194303}, {16, BE, NAN, 0},
  };
  // Storing scales by 32767 or 8388607 and truncates towards zero: 0.99999 gives 32766.67 and is
  // stored as 32766, and -0.5 in 24 bits gives -4194303.5 and is stored as -4194303. In 16 bits -2
  // clamps to -32768, and NaN becomes 0.
  for (const auto& c : floatCases) {
    AudioFormat out = withCoding(mono, c.depth, c.coding);
    AudioConverter toInt(withCoding(mono, 32, FL), out);
    AudioConverter toFloat(out, withCoding(mono, 32, FL));
    int n = 0;
    const auto* p = static_cast<const unsigned char*>(toInt.convert(&c.value, 1, n));
    const unsigned char* q = p;
    float back = readSample(out, q);
    EXPECT_EQ(q - p, out.sampleBytes());
    // Reading divides by the full power of two, so 1.0 comes back as 32767 / 32768, slightly below
    // 1.
    double scale = c.depth == 16 ? 32768.0 : 8388608.0;
    EXPECT_EQ(back, float(c.stored / scale)) << c.value << " to " << c.depth;
    EXPECT_EQ(floats(toFloat.convert(p, 1, n), 1)[0], back);
  }
}

TEST(AudioConverterTest, ReducesBeforeAndExpandsAfterResampling) {
  // The one-step conversion equals mapping then resampling for fewer output
  // channels, and resampling then mapping for more.
  std::vector<int16_t> six(441 * 6), one(441);
  for (int n = 0; n < 441; n++) {
    // Each channel has its own frequency and offset, so a swapped or dropped one changes the
    // result. The peak is at most 8000 + 500, within 16 bits.
    for (int c = 0; c < 6; c++)
      six[size_t(n * 6 + c)] = int16_t(8000 * std::sin(0.05 * n * (c + 1)) + 100 * c);
    one[size_t(n)] = int16_t(12000 * std::sin(0.07 * n));
  }
  struct {
    const char* what;
    int quality;
    AudioFormat in, mid, out;
    const void* data;
  } cases[] = {
      {"5.1 to stereo, speex", 3, fmt(44100, k51, 16, LE), fmt(44100, kStereo, 32, FL),
       fmt(48000, kStereo, 32, FL), six.data()},
      {"5.1 to stereo, linear", -1, fmt(44100, k51, 16, LE), fmt(44100, kStereo, 32, FL),
       fmt(48000, kStereo, 32, FL), six.data()},
      {"mono to stereo, speex", 3, fmt(44100, kMono, 16, LE), fmt(48000, kMono, 32, FL),
       fmt(48000, kStereo, 32, FL), one.data()},
      {"mono to stereo, linear", -1, fmt(44100, kMono, 16, LE), fmt(48000, kMono, 32, FL),
       fmt(48000, kStereo, 32, FL), one.data()},
  };
  for (const auto& c : cases) {
    QualityScope q(c.quality);
    // For 5.1 `first` maps at 44100 and `second` resamples; for mono `first` resamples and
    // `second` maps. That is the order convert picks for each by comparing channel counts.
    AudioConverter whole(c.in, c.out), first(c.in, c.mid), second(c.mid, c.out);
    // Several blocks, so that the history kept by the resamplers is compared too.
    for (int block = 0; block < 3; block++) {
      int m = 0;
      auto direct = convertToFloats(whole, c.data, 441);
      // `mid` lies in `first` and is read before that converter runs again.
      const void* mid = first.convert(c.data, 441, m);
      auto staged = convertToFloats(second, mid, m);
      ASSERT_GT(direct.size(), 400u) << c.what;
      // Exact equality holds because both ways do the same Float operations in the same order,
      // with no rounding to integers between them.
      EXPECT_EQ(direct, staged) << c.what << " block " << block;
    }
  }
}

// Frequency from the interpolated zero crossings of one channel.
double frequencyOf(const std::vector<float>& s, int rate) {
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = 1; i < s.size(); i++) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      // Places the crossing on the straight line between the two samples: -1 followed by 3 gives i
      // - 1 + 0.25.
      double t = double(i - 1) + s[i - 1] / (s[i - 1] - s[i]);
      if (first < 0) first = t;
      last = t;
      crossings++;
    }
  }
  // A run of n crossings spans n - 1 periods, so at least two are needed.
  return (crossings - 1) / ((last - first) / rate);
}

// Each block of 441 frames lasts 10 ms and should yield 480 frames, so 1000 blocks give 480000. A
// drifting phase would build up into a wrong total, and jumps between blocks would disturb the
// measured frequency.
TEST(AudioConverterTest, ResamplesFortyFourOneToFortyEightOverManyBlocks) {
  for (int quality : {-1, 3}) {
    QualityScope q(quality);
    AudioFormat in = fmt(44100, kMono, 32, FL);
    AudioFormat out = fmt(48000, kMono, 32, FL);
    AudioConverter conv(in, out);
    std::vector<float> block(441), output;
    int64_t total = 0;
    for (int b = 0; b < 1000; b++) {
      // The sine is continued by the absolute frame number, so the input has no jumps at block
      // edges.
      for (int n = 0; n < 441; n++)
        block[size_t(n)] = float(0.5 * std::sin(2 * M_PI * 1000 * (b * 441 + n) / 44100.0));
      auto y = convertToFloats(conv, block.data(), 441);
      total += int64_t(y.size());
      // Skip the resampler's start.
      if (b >= 10) output.insert(output.end(), y.begin(), y.end());
      EXPECT_NEAR(double(total), (b + 1) * 480.0, quality < 0 ? 1.0 : 1.0 + 64) << quality;
    }
    EXPECT_NEAR(double(total), 480000.0, 1.0) << quality;
    EXPECT_NEAR(frequencyOf(output, 48000), 1000.0, 0.5) << quality;
  }
}

TEST(AudioConverterTest, LinearInterpolationCarriesAcrossBlocks) {
  QualityScope q(-1);
  AudioFormat in = fmt(44100, kMono, 32, FL);
  AudioConverter conv(in, fmt(48000, kMono, 32, FL));
  std::vector<float> zeros(441, 0.0f), ones(441, 1.0f);
  int m = 0;
  conv.convert(zeros.data(), 441, m);
  EXPECT_EQ(m, 479);
  double step = 44100.0 / 48000.0;
  // About -0.919: the next output lies between the old last frame and the new first one, with
  // weight 1 - 0.919 = 0.081 on the new frame.
  double phase = 479 * step - 441;
  auto y = convertToFloats(conv, ones.data(), 441);
  // Between the previous block's last frame (0) and the new first frame (1).
  EXPECT_NEAR(y[0], 1 + phase, 1e-6);
  EXPECT_GT(y[0], 0.0f);
  EXPECT_LT(y[0], 1.0f);

  // After a reset the history is gone: a block of ones starts at one.
  conv.reset();
  y = convertToFloats(conv, ones.data(), 441);
  // Without the reset this block would start at a negative phase and give 480 frames.
  EXPECT_EQ(y.size(), 479u);
  EXPECT_EQ(y[0], 1.0f);

  // An empty block gives an empty result and leaves the state alone.
  EXPECT_EQ(conv.convert(ones.data(), 0, m), ones.data());
  EXPECT_EQ(m, 0);
}

TEST(AudioConverterTest, EmptyBlocksGiveEmptyResults) {
  // Every path, including those that change the rate: an empty block takes
  // the output rate without reaching the resampler.
  struct {
    const char* what;
    int quality;
    AudioFormat in, out;
  } cases[] = {
      {"rate only", 3, fmt(44100, kStereo), fmt(48000, kStereo)},
      {"fewer channels, linear", -1, fmt(44100, k51, 24, LE), fmt(48000, kStereo)},
      {"more channels", 3, fmt(44100, kMono), fmt(48000, kStereo, 32, FL)},
      {"same rate, mixed", 3, fmt(48000, k51), fmt(48000, kMono)},
  };
  std::vector<unsigned char> block(441 * 6 * 4, 0x21);
  for (const auto& c : cases) {
    QualityScope q(c.quality);
    AudioConverter conv(c.in, c.out);
    int n = -1;
    conv.convert(block.data(), 0, n);
    EXPECT_EQ(n, 0) << c.what;
    // A negative count is treated as an empty block.
    conv.convert(block.data(), -5, n);
    EXPECT_EQ(n, 0) << c.what;
    AudioFormat f = c.in;
    conv.resampleOnly(f, block.data(), 0, n);
    EXPECT_EQ(n, 0) << c.what;
    EXPECT_EQ(f.sampleRate, c.out.sampleRate) << c.what;
    conv.convert(block.data(), 441, n);
    EXPECT_GT(n, 400) << c.what;
  }
}

TEST(AudioConverterTest, UnchangedFormatsPassTheInputThrough) {
  AudioFormat a = fmt(48000, kStereo);
  AudioFormat b = a;
  b.positions[5] = P::RearLeft;  // beyond the channels: no meaning
  AudioConverter conv(a, b);
  int16_t data[4] = {1, 2, 3, 4};
  int n = 0;
  EXPECT_EQ(conv.convert(data, 2, n), data);
  EXPECT_EQ(n, 2);
  EXPECT_FALSE(AudioConverter::needsArithmetic(a, b));
  // Swapping left and right moves samples without computing any.
  EXPECT_FALSE(AudioConverter::needsArithmetic(fmt(48000, {P::FrontRight, P::FrontLeft}), a));
  EXPECT_TRUE(AudioConverter::needsArithmetic(AudioFormat::stereo44k(), a));
}

TEST(AudioConverterTest, RefusesInvalidFormats) {
  AudioFormat bad = fmt(0, kStereo);
  EXPECT_THROW(AudioConverter(bad, AudioFormat::defaultFormat()), plat::Exception);
  EXPECT_THROW(AudioConverter(AudioFormat::defaultFormat(), bad), plat::Exception);
}

// The result should be the smallest standard layout that still feeds as many outputs as the
// largest one tried. Depth and coding carry over, while the rate moves to a standard one: 12000
// becomes 16000, 44101 becomes 48000, and 96000 comes down to 48000.
TEST(AudioConverterTest, StandardLayouts) {
  struct {
    const char* what;
    AudioFormat in;
    std::vector<P> positions;
    uint32_t rate;
  } cases[] = {
      {"standard 6 kept",
       fmt(48000, {P::FrontLeft, P::FrontLeftCentre, P::FrontCentre, P::FrontRight,
                   P::FrontRightCentre, P::RearCentre}),
       {P::FrontLeft, P::FrontLeftCentre, P::FrontCentre, P::FrontRight, P::FrontRightCentre,
        P::RearCentre},
       48000},
      {"8 channels feed 4",
       fmt(44100, {P::FrontLeft, P::FrontRight, P::FrontCentre, P::None, P::RearLeft, P::RearRight,
                   P::SideLeft, P::SideRight}),
       {P::FrontLeft, P::FrontCentre, P::FrontRight, P::RearCentre},
       44100},
      {"mostly unpositioned becomes mono",
       fmt(96000, {P::FrontLeft, P::None, P::None}),
       {P::FrontCentre},
       48000},
      {"5.1 feeds 4: both rear channels fall to the rear centre",
       fmt(44101, k51),
       {P::FrontLeft, P::FrontCentre, P::FrontRight, P::RearCentre},
       48000},
      {"stereo stays", fmt(22050, kStereo, 24, LE), kStereo, 22050},
      {"odd rate rounds up", fmt(12000, kMono), kMono, 16000},
  };
  for (const auto& c : cases) {
    AudioFormat r = AudioFormat::withStandardLayout(c.in);
    AudioFormat expected = fmt(c.rate, c.positions, c.in.depth, c.in.coding);
    EXPECT_EQ(r, expected) << c.what;
  }
}

TEST(AudioConverterTest, NoAllocationOnceWarm) {
  struct {
    const char* what;
    int quality;
    AudioFormat in, out;
  } cases[] = {
      {"speex 5.1 to stereo", 3, fmt(44100, k51, 16, LE), fmt(48000, kStereo)},
      {"linear mono to stereo", -1, fmt(44100, kMono, 24, BE), fmt(48000, kStereo, 32, FL)},
      {"selection", 3, fmt(48000, {P::FrontRight, P::FrontLeft}), fmt(48000, kStereo, 24, LE)},
  };
  std::vector<unsigned char> block(441 * 6 * 4, 0x11);
  for (const auto& c : cases) {
    QualityScope q(c.quality);
    AudioConverter conv(c.in, c.out);
    int n = 0;
    // One call is not enough to warm up. With linear interpolation the first block yields 479
    // frames and the second 480, because it starts at a negative phase, so the buffers may still
    // grow by a frame.
    conv.convert(block.data(), 441, n);
    conv.convert(block.data(), 441, n);
    plat::test::AllocationCount count;
    count.start();
    // Lengths of 441, 440 and 439 in turn: shorter blocks must reuse the larger buffers.
    for (int b = 0; b < 50; b++) conv.convert(block.data(), 441 - b % 3, n);
    // Resetting must keep the buffers, so it is inside the counted part.
    conv.reset();
    conv.convert(block.data(), 441, n);
    EXPECT_EQ(count.stop(), 0) << c.what;
  }
}

TEST(AudioBlocksTest, FadeInRisesFromSilence) {
  AudioFormat f = fmt(48000, kStereo);
  std::vector<unsigned char> block(8 * 4);
  for (size_t i = 0; i < block.size(); i += 2) {
    // Together 0x7fff big-endian, the largest 16-bit sample, so that each value read back shows
    // the gain applied.
    block[i] = 0x7f;
    block[i + 1] = 0xff;
  }
  fadeIn(f, block.data(), 8);
  const unsigned char* p = block.data();
  float prev = readSample(f, p);
  EXPECT_EQ(prev, 0.0f);
  // Eight stereo frames hold 16 samples. The value must rise at each of them, also from left to
  // right within a frame, so the gain steps per sample. readSample moves `p` along.
  for (int i = 1; i < 16; i++) {
    float v = readSample(f, p);
    EXPECT_GT(v, prev) << i;
    EXPECT_LT(v, 1.0f);
    prev = v;
  }
}

// A request within the limit shortens the block by at most half: asking for 80 of 100 frames drops
// 50. A request above the limit, such as 60 with a limit of 50, drops the whole block, and so does
// asking for all of a silent one; the result is then null.
TEST(AudioBlocksTest, DropFrames) {
  AudioFormat f = fmt(48000, kMono, 32, FL);
  std::vector<float> ramp(100);
  // Rises by 0.01 a frame, so a value tells which input frame it came from.
  for (int i = 0; i < 100; i++) ramp[size_t(i)] = float(i) / 100;
  std::vector<float> silent(100, 0.0f);
  plat::MBuf<unsigned char> work;
  struct {
    const char* what;
    const std::vector<float>& data;
    int drop, maxDrop;
    int frames, dropped;
    bool whole;
  } cases[] = {
      {"part of a block", ramp, 10, 50, 90, 10, false},
      {"at most half", ramp, 80, 100, 50, 50, false},
      {"beyond the limit", ramp, 60, 50, 0, 100, true},
      {"a whole silent block", silent, 100, 100, 0, 100, true},
      {"nothing", ramp, 0, 100, 100, 0, false},
  };
  for (const auto& c : cases) {
    // Both are read and written: block length and requested drop go in, remaining and dropped
    // frames come out.
    int frames = 100, drop = c.drop;
    const void* r = dropFrames(work, f, c.maxDrop, c.data.data(), frames, drop);
    EXPECT_EQ(frames, c.frames) << c.what;
    EXPECT_EQ(drop, c.dropped) << c.what;
    EXPECT_EQ(r == nullptr, c.whole) << c.what;
    if (!r || frames == 0) continue;
    auto y = floats(r, frames);
    // Untouched up to the crossfade, which ends near the block's last frame.
    EXPECT_EQ(y[0], c.data[0]) << c.what;
    EXPECT_NEAR(y[size_t(frames - 1)], c.data[99], 0.02) << c.what;
  }
}

}  // namespace
}  // namespace aud
