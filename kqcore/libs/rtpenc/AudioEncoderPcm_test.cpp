/*
 * Feeds blocks straight into PCM encoders and checks the payloads a recording callback collects:
 * their bytes, timestamps and markers. The tests cover splitting by payload size, withheld
 * silence, jumps in position, and the exceptions for formats or sizes that cannot work. The
 * capture and output rates are equal wherever payloads are checked, so timestamps can be compared
 * directly with capture positions.
 */
#include "kqcore/libs/rtpenc/AudioEncoderPcm.h"

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/libs/rtpenc/AudioCodecMgr.h"
#include "kqcore/libs/rtpenc/AudioTestCapture_test.h"

namespace rtp {
namespace {

using test::block16;
using test::captureFormat;
using test::RecordingCallback;

TEST(AudioEncoderPcmTest, SamplesGoOutBigEndianInPayloadsThatFit) {
  aud::AudioFormat capture = captureFormat(48000, 2);
  RecordingCallback cb;
  AudioEncoderPcm enc(&cb, MediaFormat(96, "L16", 48000, "2", nullptr), capture, 16);
  std::vector<uint8_t> block = block16(48000, 2, 480, 1, true);
  // 100 bytes hold 25 stereo frames: 480 frames make 19 full runs and 5.
  enc.encode(block.data(), 480, 0, 100);
  ASSERT_EQ(cb.payloads.size(), 20u);
  for (size_t i = 0; i < cb.payloads.size(); i++) {
    SCOPED_TRACE(i);
    const test::Payload& p = cb.payloads[i];
    EXPECT_EQ(p.timestamp, uint32_t(25 * i));
    EXPECT_FALSE(p.marker);
    ASSERT_EQ(p.bytes.size(), i < 19 ? 100u : 20u);
    for (size_t k = 0; k < p.bytes.size(); k += 2) {
      // Both sides use 4 bytes a stereo frame, so payload i starts 100 x i bytes into the block.
      // The capture is little-endian, so the two bytes of each sample swap places.
      size_t at = i * 100 + k;
      EXPECT_EQ(p.bytes[k], block[at + 1]);
      EXPECT_EQ(p.bytes[k + 1], block[at]);
    }
  }
}

TEST(AudioEncoderPcmTest, SilentRunsAfterSilenceStayHome) {
  aud::AudioFormat capture = captureFormat(8000, 1);
  RecordingCallback cb;
  AudioEncoderPcm enc(&cb, MediaFormat(96, "L16", 8000, nullptr, nullptr), capture, 16);
  uint64_t position = 0;
  // Each block is one payload of 80 frames.
  for (bool sound : {true, false, false, false, true, true}) {
    std::vector<uint8_t> b = block16(8000, 1, 80, position + 1, sound);
    // 160 bytes are exactly 80 mono frames of 2 bytes, which makes silence be judged once per
    // block.
    enc.encode(b.data(), 80, position, 160);
    position += 80;
  }
  // The first silent run goes out (unmarked), the next two do not; the
  // sound after them carries the marker.
  ASSERT_EQ(cb.payloads.size(), 4u);
  // The withheld runs would have been 160 and 240; the timestamp counts them all the same, so the
  // sound returns at 320.
  const uint32_t timestamps[] = {0, 80, 320, 400};
  const bool markers[] = {false, false, true, false};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(cb.payloads[i].timestamp, timestamps[i]) << i;
    EXPECT_EQ(cb.payloads[i].marker, markers[i]) << i;
  }
}

TEST(AudioEncoderPcmTest, APositionJumpRebasesTheTimestampAndMarksTheSound) {
  aud::AudioFormat capture = captureFormat(48000, 2);
  RecordingCallback cb;
  AudioEncoderPcm enc(&cb, MediaFormat(96, "L24", 48000, "2", nullptr), capture, 24);
  std::vector<uint8_t> b = block16(48000, 2, 100, 1, true);
  enc.encode(b.data(), 100, 0, 1200);
  // The encoder expects position 100 here. The jump makes it treat what came before as silence,
  // which is why this payload is marked although sound preceded it.
  enc.encode(b.data(), 100, 100000, 1200);
  ASSERT_EQ(cb.payloads.size(), 2u);
  EXPECT_FALSE(cb.payloads[0].marker);
  EXPECT_TRUE(cb.payloads[1].marker);
  EXPECT_EQ(cb.payloads[1].timestamp, 100000u);
  // 24-bit big-endian: the 16-bit sample and a zero byte.
  ASSERT_EQ(cb.payloads[1].bytes.size(), 600u);
  EXPECT_EQ(cb.payloads[1].bytes[0], b[1]);
  EXPECT_EQ(cb.payloads[1].bytes[1], b[0]);
  EXPECT_EQ(cb.payloads[1].bytes[2], 0);
}

TEST(AudioEncoderPcmTest, BadFormatsAndSizesThrow) {
  registerAudioEncoders();
  // The manager hands out the general factory type; the cast relies on the encoder manager's L16
  // entry being an encoder factory.
  AudioEncoderFactory* l16 =
      static_cast<AudioEncoderFactory*>(AudioEncoderMgr::instance().findFactory("L16"));
  aud::AudioFormat capture = captureFormat(48000, 2);
  RecordingCallback cb;
  struct Case {
    const char* params;
    int clockRate;
    const char* type;
  };
  // Each case has one fault. With both, the channel count would win, as it is parsed in the
  // initializer list before the clock rate is checked.
  const Case cases[] = {
      {"7", 48000, "BadAudioChannels"},
      {"two", 48000, "BadAudioChannels"},
      {"2", 0, "BadAudioCodec"},
      {"2", -1, "BadAudioCodec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.params) + " " + std::to_string(c.clockRate));
    try {
      // Deletes the encoder only if creation wrongly succeeds; when the constructor throws, the
      // language frees the memory of the new expression.
      delete l16->createEncoder(&cb, MediaFormat(96, "L16", c.clockRate, c.params, nullptr),
                                capture);
      ADD_FAILURE() << "no exception";
    } catch (const plat::Exception& e) {
      EXPECT_STREQ(e.type(), c.type);
    }
  }

  // A payload smaller than one frame is refused, not sent empty forever.
  AudioEncoderPcm enc(&cb, MediaFormat(96, "L16", 48000, "2", nullptr), capture, 16);
  std::vector<uint8_t> b = block16(48000, 2, 10, 1, true);
  // A stereo L16 frame takes 4 bytes, so 3 bytes hold none. The throw comes before the callback is
  // reached.
  EXPECT_THROW(enc.encode(b.data(), 10, 0, 3), plat::Exception);
  EXPECT_TRUE(cb.payloads.empty());
}

}  // namespace
}  // namespace rtp
