#include "tools/refviewer/AudioDecoder.h"

#include <gtest/gtest.h>

#include "tools/refviewer/AudioTestSupport_test.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {
namespace {

using audiotest::estimateFrequency;
using audiotest::sine;

std::vector<int32_t> decoded(AudioDecoder& d, const std::string& payload) {
  std::vector<int32_t> out;
  d.decode(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), out);
  return out;
}

// PCM arrives in network byte order, two's complement; every depth comes
// out at full range.
TEST(AudioDecoder, PcmInNetworkByteOrder) {
  struct Case {
    AudioCodec codec;
    std::string payload;
    std::vector<int32_t> samples;
  } cases[] = {
      {AudioCodec::L16, std::string("\x12\x34\xFF\xFE", 4), {0x12340000, -131072}},
      {AudioCodec::L16,
       std::string("\x80\x00\x7F\xFF\x00\x01\x00\x00", 8),
       {INT32_MIN, 0x7FFF0000, 0x10000, 0}},
      {AudioCodec::L24, std::string("\x12\x34\x56\xFF\xFF\xFF", 6), {0x12345600, -256}},
      {AudioCodec::L24, std::string("\x80\x00\x00\x7F\xFF\xFF", 6), {INT32_MIN, 0x7FFFFF00}},
  };
  for (const Case& c : cases) {
    AudioDecoder d(c.codec);
    EXPECT_EQ(decoded(d, c.payload), c.samples) << int(c.codec);
  }
}

// A payload that is not whole stereo frames is the server's fault: refused,
// and nothing of it is appended.
TEST(AudioDecoder, RefusesPartialFramesAndBadOpus) {
  struct Case {
    AudioCodec codec;
    size_t bytes;
  } cases[] = {{AudioCodec::L16, 2}, {AudioCodec::L16, 6}, {AudioCodec::L24, 3},
               {AudioCodec::L24, 4}, {AudioCodec::L24, 9}, {AudioCodec::Opus, 0}};
  for (const Case& c : cases) {
    AudioDecoder d(c.codec);
    std::vector<int32_t> out{7};
    std::string payload(c.bytes, '\x01');
    EXPECT_THROW(d.decode(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), out),
                 ViewerError)
        << int(c.codec) << " " << c.bytes;
    EXPECT_EQ(out, std::vector<int32_t>{7});
  }
  // A code-3 Opus packet that claims more frames than it has bytes.
  AudioDecoder opus(AudioCodec::Opus);
  EXPECT_THROW(decoded(opus, std::string("\x03\xFF", 2)), ViewerError);
}

// Opus as a sender encodes it: a 1 kHz stereo tone in 20 ms packets comes
// out at 1 kHz on both channels.
TEST(AudioDecoder, OpusToneKeepsItsFrequency) {
  AudioDecoder d(AudioCodec::Opus);
  std::vector<int32_t> out;
  std::vector<std::string> packets = audiotest::opusTone(960, 25);
  ASSERT_EQ(packets.size(), 25u);
  for (const std::string& p : packets)
    EXPECT_EQ(d.decode(reinterpret_cast<const uint8_t*>(p.data()), p.size(), out), 960u);
  ASSERT_EQ(out.size(), 25u * 960 * 2);
  // Past the codec's start-up.
  std::vector<int32_t> settled(out.begin() + 4800 * 2, out.end());
  EXPECT_NEAR(estimateFrequency(settled, 2, 0, 48000), 1000, 10);
  EXPECT_NEAR(estimateFrequency(settled, 2, 1, 48000), 1000, 10);

  // Concealment fills exactly what is asked, in Opus steps and silence.
  size_t before = out.size();
  d.conceal(1000, out);
  EXPECT_EQ(out.size() - before, 2000u);
}

TEST(AudioDecoder, PcmConcealsWithSilence) {
  AudioDecoder d(AudioCodec::L24);
  std::vector<int32_t> out;
  d.conceal(5, out);
  EXPECT_EQ(out, std::vector<int32_t>(10, 0));
}

}  // namespace
}  // namespace refviewer
