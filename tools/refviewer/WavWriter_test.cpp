/*
 * Checks the WAV writer by reading its files back with a separate reader and comparing header
 * fields, samples and pitch. It also covers a file with no audio, refused formats, an unwritable
 * path and a write after closing. The tests share one file name inside a temporary directory that
 * is made anew for each of them.
 */
#include "tools/refviewer/WavWriter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "kqcore/base/plat/Exception.h"
#include "tools/refviewer/AudioTestSupport_test.h"

namespace refviewer {
namespace {

using audiotest::estimateFrequency;
using audiotest::readWav;
using audiotest::sine;

class WavWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/wavwriter_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the file goes first; a test that left none is
    // fine.
    unlink((dir + "/a.wav").c_str());
    rmdir(dir.c_str());
  }
  std::string path() const { return dir + "/a.wav"; }
  std::string dir;
};

// Written in two blocks and read back: the header names the format and the
// sizes, the samples keep the top bits of their depth, the tone its pitch.
TEST_F(WavWriterTest, WritesAFileThatReadsBack) {
  for (uint16_t bits : {16, 24}) {
    std::vector<int32_t> tone = sine(1000, 48000, 4800, 2);
    {
      WavWriter w(path(), 48000, 2, bits);
      // The first block is 2000 samples, which is 1000 whole stereo frames.
      w.write(std::vector<int32_t>(tone.begin(), tone.begin() + 2000));
      w.write(std::vector<int32_t>(tone.begin() + 2000, tone.end()));
      EXPECT_EQ(w.frames(), 4800u);
      w.close();
    }
    audiotest::WavFile f = readWav(path());
    ASSERT_TRUE(f.ok) << bits;
    EXPECT_EQ(f.format, 1);
    EXPECT_EQ(f.channels, 2);
    EXPECT_EQ(f.rate, 48000u);
    EXPECT_EQ(f.bits, bits);
    // For 16 bits this is 4800 * 2 * 2 = 19200, and the RIFF size below is 19236.
    EXPECT_EQ(f.dataSize, 4800u * 2 * (bits / 8));
    EXPECT_EQ(f.riffSize, 36 + f.dataSize);
    ASSERT_EQ(f.samples.size(), tone.size());
    uint32_t mask = bits == 16 ? 0xFFFF0000u : 0xFFFFFF00u;
    // The step is odd, so the checked samples alternate between both channels.
    for (size_t i = 0; i < tone.size(); i += 97)
      EXPECT_EQ(uint32_t(f.samples[i]), uint32_t(tone[i]) & mask) << i;
    EXPECT_NEAR(estimateFrequency(f.samples, 2, 1, 48000), 1000, 10);
  }
}

// A run without audio still leaves a valid, empty file; the destructor
// alone completes the header.
TEST_F(WavWriterTest, EmptyFileIsValid) {
  { WavWriter w(path(), 44100, 1, 16); }
  audiotest::WavFile f = readWav(path());
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.dataSize, 0u);
  EXPECT_EQ(f.rate, 44100u);
  EXPECT_EQ(f.channels, 1);
}

TEST_F(WavWriterTest, RefusesFormatsAndPathsItCannotWrite) {
  struct Case {
    uint32_t rate;
    uint16_t channels, bits;
  } cases[] = {{0, 2, 16}, {48000, 0, 16}, {48000, 2, 8}, {48000, 2, 32}};
  // Each case has one bad value, and the constructor refuses it before it opens the file.
  for (const Case& c : cases)
    EXPECT_THROW(WavWriter(path(), c.rate, c.channels, c.bits), plat::Exception) << c.bits;
  EXPECT_THROW(WavWriter(dir + "/missing/a.wav", 48000, 2, 16), plat::Exception);
  WavWriter w(path(), 48000, 2, 16);
  w.close();
  EXPECT_THROW(w.write({1, 2}), plat::Exception);
}

}  // namespace
}  // namespace refviewer
