/*
 * Checks format validation, description, comparison and stream form, and the helpers for sample
 * rates and channel counts. Most tests walk a table of inputs with expected results, so a new case
 * is usually one more row. Formats come from fmt, which sets the fields directly and can therefore
 * build combinations that isValid must refuse. Where a call may fail, the tests also check that
 * its target keeps its earlier value.
 */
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

// Uses a fresh FormatText each time, so no earlier text gets into the result, and copies it out
// before the buffer goes away.
std::string describe(const AudioFormat& f) {
  FormatText t;
  f.describe(t);
  return t.c_str();
}

TEST(AudioFormatTest, Validity) {
  const auto BE = SampleCoding::IntBigEndian, LE = SampleCoding::IntLittleEndian,
             F = SampleCoding::Float;
  AudioFormat thirteen = fmt(48000, std::vector<P>(12, P::None));
  // Built with 12 positions, the most the array holds, and only then raised, so just the count is
  // out of range.
  thirteen.channels = 13;
  AudioFormat badCode = fmt(48000, {P::FrontLeft, P::FrontRight});
  // One above kMaxPositionCode, the first code that has no slot in the table of seen positions.
  badCode.positions[1] = ChannelPosition(11);
  // The lowest rate that turns negative as a signed 32-bit value.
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
  // The label names the failing row, since the comparison itself only shows two booleans.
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
  // The rows cover each word describe can choose. The 4.0 row also has front and rear channels, so
  // it fails if surround is tested before quadriphonic.
  for (const auto& c : cases) EXPECT_EQ(describe(c.f), c.text);
}

TEST(AudioFormatTest, DescriptionAppendsAndTruncatesOnCharacterBoundary) {
  FormatText t;
  // Leaves two free bytes before the limit of 127, room for exactly one of the 2-byte characters.
  std::string pad(125, 'x');
  t.append(pad.c_str());
  t.append("\xc3\xa9\xc3\xa9");  // two 2-byte characters; only one fits
  EXPECT_EQ(t.length(), 127);
  EXPECT_EQ(std::string(t.c_str()), pad + "\xc3\xa9");
  // The text is already full, so this append must change nothing.
  t.append("more");
  EXPECT_EQ(t.length(), 127);

  FormatText u;
  // Leaves one free byte, so only the first half of the character could be stored.
  std::string pad2(126, 'x');
  u.append(pad2.c_str());
  u.append("\xc3\xa9");  // does not fit whole: dropped
  EXPECT_EQ(std::string(u.c_str()), pad2);
}

TEST(AudioFormatTest, FixedFormatsAndChannels) {
  const AudioFormat& d = AudioFormat::defaultFormat();
  // Equality covers every field, so this also relies on fmt defaulting to 16-bit big-endian and
  // leaving unused positions zero.
  EXPECT_EQ(d, fmt(48000, {P::FrontLeft, P::FrontRight}));
  // Compares addresses: repeated calls must return the same object.
  EXPECT_EQ(&d, &AudioFormat::defaultFormat());
  EXPECT_EQ(AudioFormat::stereo44k(), fmt(44100, {P::FrontLeft, P::FrontRight}));
  EXPECT_EQ(AudioFormat::mono48k(), fmt(48000, {P::FrontCentre}));

  // Starts with six positions in use, so any that setChannels(2) failed to clear would break the
  // comparison below.
  AudioFormat f = fmt(48000, {P::FrontLeft, P::FrontLeftCentre, P::FrontCentre, P::FrontRight,
                              P::FrontRightCentre, P::RearCentre});
  f.setChannels(2);
  EXPECT_EQ(f, fmt(48000, {P::FrontLeft, P::FrontRight}));  // later positions zeroed
  AudioFormat g = f;
  // Makes f and g differ under operator==, while equalChannels looks only at the first two
  // positions.
  g.positions[5] = P::RearLeft;  // beyond the channels: no meaning
  EXPECT_TRUE(f.equalChannels(g));
  g.positions[1] = P::FrontCentre;
  EXPECT_FALSE(f.equalChannels(g));
  // Here the counts differ, two against one, which settles it before any position is compared.
  EXPECT_FALSE(f.equalChannels(AudioFormat::mono48k()));
}

TEST(AudioFormatTest, StreamForm) {
  AudioFormat f =
      fmt(44100, {P::FrontLeft, P::FrontRight, P::None}, 24, SampleCoding::IntLittleEndian);
  rdr::MemOutStream out;
  f.write(out);
  // 44100 is 0xac44, sent in four bytes; then come 3 channels, positions 1, 5 and 0, depth 24, and
  // coding 1 for little-endian.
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
  // In table order the records fail on 13 channels, on FrontLeft given twice, on Float with depth
  // 16, and on rate 0.
  for (const auto& bytes : bad) {
    rdr::MemInStream bin(bytes.data(), int(bytes.size()));
    // Starts from a valid format unlike all of the records, so a partial assignment would show up
    // in the comparison.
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
  // 8001 and 44101 lie just above a standard rate and must move up to the next one, while 96000
  // has none above it and falls back to 48000.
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
    // A value the parser can never store, so an unwanted write on failure is noticed.
    int out = -7;
    EXPECT_EQ(parseChannelCount(out, c.text), c.value != 0) << (c.text ? c.text : "null");
    EXPECT_EQ(out, c.value ? c.value : -7);
    if (c.value) {
      EXPECT_EQ(parseChannelCountOrThrow(c.text), c.value);
    } else {
      // Caught by hand rather than with EXPECT_THROW, because the text and type of the exception
      // are checked too.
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

}  // namespace
}  // namespace aud
