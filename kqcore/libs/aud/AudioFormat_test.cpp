#include "kqcore/libs/aud/AudioFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/aud/AudioTestFormats_test.h"

namespace aud {
namespace {

using P = ChannelPosition;

using test::fmt;

std::string describe(const AudioFormat& f) {
  FormatText t;
  f.describe(t);
  return t.c_str();
}

TEST(AudioFormatTest, Validity) {
  const auto BE = SampleCoding::IntBigEndian, LE = SampleCoding::IntLittleEndian,
             F = SampleCoding::Float;
  AudioFormat thirteen = fmt(48000, std::vector<P>(12, P::None));
  thirteen.channels = 13;
  AudioFormat badCode = fmt(48000, {P::FrontLeft, P::FrontRight});
  badCode.positions[1] = ChannelPosition(11);
  AudioFormat hugeRate = fmt(0x80000000u, {P::FrontCentre});
  struct {
    const char* what;
    AudioFormat f;
    bool valid;
  } cases[] = {
      {"default", AudioFormat::defaultFormat(), true},
      {"rate 0", fmt(0, {P::FrontCentre}), false},
      {"rate negative as signed", hugeRate, false},
      {"0 channels", fmt(48000, {}), false},
      {"13 channels", thirteen, false},
      {"12 None channels", fmt(48000, std::vector<P>(12, P::None)), true},
      {"repeated FrontLeft", fmt(48000, {P::FrontLeft, P::FrontLeft}), false},
      {"code 11", badCode, false},
      {"two None", fmt(48000, {P::None, P::None}), true},
      {"LE depth 32", fmt(48000, {P::FrontCentre}, 32, LE), false},
      {"Float depth 16", fmt(48000, {P::FrontCentre}, 16, F), false},
      {"BE depth 24", fmt(48000, {P::FrontCentre}, 24, BE), true},
      {"LE depth 16", fmt(48000, {P::FrontCentre}, 16, LE), true},
      {"Float depth 32", fmt(48000, {P::FrontCentre}, 32, F), true},
      {"BE depth 8", fmt(48000, {P::FrontCentre}, 8, BE), false},
      {"coding 3", fmt(48000, {P::FrontCentre}, 16, SampleCoding(3)), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.f.isValid(), c.valid) << c.what;
}

TEST(AudioFormatTest, Descriptions) {
  struct {
    AudioFormat f;
    const char* text;
  } cases[] = {
      {AudioFormat::defaultFormat(), "stereo 16-bit int 48000Hz"},
      {AudioFormat::mono48k(), "mono 16-bit int 48000Hz"},
      {fmt(44100, {P::SideLeft, P::SideRight}), "stereo 16-bit int 44100Hz"},
      {fmt(48000, {P::FrontLeft, P::FrontRight, P::RearLeft, P::RearRight}),
       "4.0 quadriphonic 16-bit int 48000Hz"},
      {fmt(48000, {P::FrontLeft, P::FrontRight, P::FrontCentre}), "3.0 stereo 16-bit int 48000Hz"},
      {fmt(48000, {P::SideLeft, P::SideRight, P::FrontCentre}), "3.0 side 16-bit int 48000Hz"},
      {fmt(32000, {P::FrontLeft, P::FrontRight, P::FrontCentre, P::None, P::RearLeft, P::RearRight},
           32, SampleCoding::Float),
       "6.0 surround 32-bit float 32000Hz"},
      {fmt(48000, {P::None, P::None, P::None}, 24, SampleCoding::IntLittleEndian),
       "3.0 unknown 24-bit int 48000Hz"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.f), c.text);
}

TEST(AudioFormatTest, DescriptionAppendsAndTruncatesOnCharacterBoundary) {
  FormatText t;
  std::string pad(125, 'x');
  t.append(pad.c_str());
  t.append("\xc3\xa9\xc3\xa9");  // two 2-byte characters; only one fits
  EXPECT_EQ(t.length(), 127);
  EXPECT_EQ(std::string(t.c_str()), pad + "\xc3\xa9");
  t.append("more");
  EXPECT_EQ(t.length(), 127);

  FormatText u;
  std::string pad2(126, 'x');
  u.append(pad2.c_str());
  u.append("\xc3\xa9");  // does not fit whole: dropped
  EXPECT_EQ(std::string(u.c_str()), pad2);
}

TEST(AudioFormatTest, FixedFormatsAndChannels) {
  const AudioFormat& d = AudioFormat::defaultFormat();
  EXPECT_EQ(d, fmt(48000, {P::FrontLeft, P::FrontRight}));
  EXPECT_EQ(&d, &AudioFormat::defaultFormat());
  EXPECT_EQ(AudioFormat::stereo44k(), fmt(44100, {P::FrontLeft, P::FrontRight}));
  EXPECT_EQ(AudioFormat::mono48k(), fmt(48000, {P::FrontCentre}));

  AudioFormat f = fmt(48000, {P::FrontLeft, P::FrontLeftCentre, P::FrontCentre, P::FrontRight,
                              P::FrontRightCentre, P::RearCentre});
  f.setChannels(2);
  EXPECT_EQ(f, fmt(48000, {P::FrontLeft, P::FrontRight}));  // later positions zeroed
  AudioFormat g = f;
  g.positions[5] = P::RearLeft;  // beyond the channels: no meaning
  EXPECT_TRUE(f.equalChannels(g));
  g.positions[1] = P::FrontCentre;
  EXPECT_FALSE(f.equalChannels(g));
  EXPECT_FALSE(f.equalChannels(AudioFormat::mono48k()));
}

TEST(AudioFormatTest, StreamForm) {
  AudioFormat f =
      fmt(44100, {P::FrontLeft, P::FrontRight, P::None}, 24, SampleCoding::IntLittleEndian);
  rdr::MemOutStream out;
  f.write(out);
  const unsigned char expected[] = {0, 0, 0xac, 0x44, 3, 1, 5, 0, 24, 1};
  ASSERT_EQ(out.length(), int(sizeof expected));
  EXPECT_EQ(std::memcmp(out.data(), expected, sizeof expected), 0);
  rdr::MemInStream in(out.data(), out.length());
  AudioFormat back;
  back.read(in);
  EXPECT_EQ(back, f);

  // Formats the record cannot hold or that make no sense are refused and
  // leave the target unchanged.
  const std::vector<unsigned char> bad[] = {
      {0, 0, 0xbb, 0x80, 13, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0, 16, 0},
      {0, 0, 0xbb, 0x80, 2, 1, 1, 16, 0},
      {0, 0, 0xbb, 0x80, 1, 3, 16, 2},
      {0, 0, 0, 0, 1, 3, 16, 0},
  };
  for (const auto& bytes : bad) {
    rdr::MemInStream bin(bytes.data(), int(bytes.size()));
    AudioFormat kept = AudioFormat::mono48k();
    EXPECT_THROW(kept.read(bin), plat::Exception);
    EXPECT_EQ(kept, AudioFormat::mono48k());
  }
}

TEST(AudioFormatTest, SampleRates) {
  struct {
    int rate;
    bool standard;
    int atLeast;
  } cases[] = {
      {-5, false, 8000},     {0, false, 8000},      {8000, true, 8000},    {8001, false, 11025},
      {11025, true, 11025},  {16000, true, 16000},  {22050, true, 22050},  {24000, true, 24000},
      {32000, true, 32000},  {44100, true, 44100},  {44101, false, 48000}, {48000, true, 48000},
      {96000, false, 48000}, {12000, false, 16000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isStandardSampleRate(c.rate), c.standard) << c.rate;
    EXPECT_EQ(standardSampleRateAtLeast(c.rate), c.atLeast) << c.rate;
  }
}

TEST(AudioFormatTest, ChannelCountText) {
  struct {
    const char* text;
    int value;  // 0: refused
  } cases[] = {
      {"1", 1}, {"6", 6},  {"2", 2},     {"0", 0},           {"7", 0},  {"2x", 0},
      {"", 0},  {"-1", 0}, {nullptr, 0}, {"99999999999", 0}, {" 2", 0},
  };
  for (const auto& c : cases) {
    int out = -7;
    EXPECT_EQ(parseChannelCount(out, c.text), c.value != 0) << (c.text ? c.text : "null");
    EXPECT_EQ(out, c.value ? c.value : -7);
    if (c.value) {
      EXPECT_EQ(parseChannelCountOrThrow(c.text), c.value);
    } else {
      try {
        parseChannelCountOrThrow(c.text);
        ADD_FAILURE() << "no exception";
      } catch (const plat::Exception& e) {
        EXPECT_STREQ(e.text(), "Invalid channel count");
        EXPECT_STREQ(e.type(), "BadAudioChannels");
      }
    }
  }
}

std::vector<unsigned char> s16be(std::vector<int> values) {
  std::vector<unsigned char> out;
  for (int v : values) {
    out.push_back(uint8_t(uint16_t(v) >> 8));
    out.push_back(uint8_t(v));
  }
  return out;
}

TEST(AudioSamplesTest, Silence) {
  const AudioFormat mono16 = AudioFormat::mono48k();
  const AudioFormat f32 = fmt(48000, {P::FrontCentre}, 32, SampleCoding::Float);
  std::vector<float> quiet(64, 4.0e-5f), quietNeg(64, -4.0e-5f), loud(64, 0.0f);
  loud[63] = 5.0e-5f;
  EXPECT_TRUE(isSilent(mono16, nullptr, 0));
  EXPECT_TRUE(isSilent(mono16, s16be({0, 0, 0}).data(), 3));
  EXPECT_FALSE(isSilent(mono16, s16be({0, 1, 0}).data(), 3));
  EXPECT_TRUE(isSilent(f32, quiet.data(), 64));
  EXPECT_TRUE(isSilent(f32, quietNeg.data(), 64));
  EXPECT_FALSE(isSilent(f32, loud.data(), 64));
  // One non-zero byte anywhere in a 24-bit block of either order is audible.
  for (SampleCoding coding : {SampleCoding::IntBigEndian, SampleCoding::IntLittleEndian}) {
    AudioFormat f = fmt(48000, {P::FrontLeft, P::FrontRight}, 24, coding);
    for (int at = 0; at < 12; at++) {
      std::vector<unsigned char> block(12, 0);
      block[size_t(at)] = 1;
      EXPECT_FALSE(isSilent(f, block.data(), 2)) << at;
    }
  }
  AudioFormat bad = fmt(48000, {P::FrontCentre}, 16, SampleCoding::Float);
  EXPECT_FALSE(isSilent(bad, s16be({0}).data(), 1));
}

TEST(AudioSamplesTest, LevelsAndMeter) {
  const AudioFormat stereo = AudioFormat::defaultFormat();
  // Left at full scale, right silent.
  auto block = s16be({32767, 0, -32768, 0, 32767, 0, -32768, 0});
  EXPECT_NEAR(channelRms(stereo, block.data(), 4, 0), 1.0, 1e-4);
  EXPECT_EQ(channelRms(stereo, block.data(), 4, 1), 0.0f);
  EXPECT_EQ(channelRms(stereo, block.data(), 0, 0), 0.0f);
  EXPECT_EQ(channelRms(stereo, block.data(), 4, 2), 0.0f);  // no such channel
  AudioFormat bad = fmt(48000, {P::FrontCentre}, 24, SampleCoding::Float);
  EXPECT_EQ(channelRms(bad, block.data(), 4, 0), 0.0f);

  testing::internal::CaptureStderr();
  printLevelMeter(stereo, block.data(), 4);
  // A level of 0.1 gives 3 bars.
  auto tenth = s16be({3277, 3277, -3277, -3277});
  printLevelMeter(stereo, tenth.data(), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string(15, '=') + "|" + std::string(15, ' ') + "|\r" +
                "===" + std::string(12, ' ') + "|===" + std::string(12, ' ') + "|\r");
}

TEST(AudioSamplesTest, ReadingAndWritingSamples) {
  struct {
    AudioFormat f;
    float value;
    std::vector<unsigned char> bytes;
    float readBack;
  } cases[] = {
      {AudioFormat::mono48k(), 1.0f, {0x7f, 0xff}, 32767 / 32768.0f},
      {AudioFormat::mono48k(), -1.0f, {0x80, 0x01}, -32767 / 32768.0f},
      {AudioFormat::mono48k(), -2.0f, {0x80, 0x00}, -1.0f},
      {fmt(48000, {P::FrontCentre}, 16, SampleCoding::IntLittleEndian),
       0.5f,
       {0xff, 0x3f},
       16383 / 32768.0f},
      {fmt(48000, {P::FrontCentre}, 24, SampleCoding::IntBigEndian),
       -1.0f,
       {0x80, 0x00, 0x01},
       -8388607 / 8388608.0f},
      {fmt(48000, {P::FrontCentre}, 24, SampleCoding::IntLittleEndian),
       3.0f,
       {0xff, 0xff, 0x7f},
       8388607 / 8388608.0f},
  };
  for (const auto& c : cases) {
    unsigned char buf[4] = {};
    unsigned char* w = buf;
    writeSample(c.f, w, c.value);
    ASSERT_EQ(w - buf, c.f.sampleBytes());
    EXPECT_EQ(std::vector<unsigned char>(buf, w), c.bytes) << c.value;
    const unsigned char* r = buf;
    EXPECT_EQ(readSample(c.f, r), c.readBack) << c.value;
    EXPECT_EQ(r, w);
  }
  AudioFormat bad = fmt(48000, {P::FrontCentre}, 16, SampleCoding::Float);
  const unsigned char* r = nullptr;
  EXPECT_DEATH(readSample(bad, r), "Bad coding/depth 2/16");
}

TEST(AudioSamplesTest, ChannelFromStream) {
  AudioFormat f = fmt(48000, {P::FrontLeft, P::FrontRight}, 16, SampleCoding::IntLittleEndian);
  auto samples = s16be({16384, -16384, 32767});
  std::vector<unsigned char> block(12, 0x55);
  rdr::MemInStream in(samples.data(), int(samples.size()));
  readChannelFromStream(f, block.data(), 3, in, 1, 0.5f);
  EXPECT_EQ(in.nUnread(), 0);
  // Left untouched; right at a quarter, minus a quarter and half of full scale.
  EXPECT_EQ(block, (std::vector<unsigned char>{0x55, 0x55, 0xff, 0x1f, 0x55, 0x55, 0x01, 0xe0, 0x55,
                                               0x55, 0xff, 0x3f}));
  // Too small a gain: silence, and nothing read.
  rdr::MemInStream none(samples.data(), int(samples.size()));
  readChannelFromStream(f, block.data(), 3, none, 0, 0.001f);
  EXPECT_EQ(none.nUnread(), int(samples.size()));
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(block[4], 0);
  fillSilence(f, block.data(), 3);
  EXPECT_TRUE(isSilent(f, block.data(), 3));
  // A stream that ends early throws and leaves no crash behind.
  rdr::MemInStream shortIn(samples.data(), 2);
  EXPECT_THROW(readChannelFromStream(f, block.data(), 3, shortIn, 0, 1.0f), rdr::EndOfStream);
}

}  // namespace
}  // namespace aud
