#include "kqcore/libs/rtpenc/AudioEncoderOpus.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/rtpenc/AudioTestCapture_test.h"
#include "kqcore/libs/rtpenc/OpusException.h"

namespace rtp {
namespace {

using test::block16;
using test::captureFormat;
using test::RecordingCallback;

const MediaFormat kOpus(111, "opus", 48000, "2", nullptr);

plat::IntParameter& bitrateParam() {
  return AudioCodecInfoOpus::bitrateParam();
}

// Feeds blocks of `blockMs` (10 by default) of a capture: sound or silence.
struct Feeder {
  explicit Feeder(const aud::AudioFormat& capture, int blockMs = 10)
      : capture(capture), blockMs(blockMs) {}
  void feed(AudioEncoder& enc, double seconds, bool sound, uint32_t maxPayload = 1200) {
    uint32_t block = capture.sampleRate * uint32_t(blockMs) / 1000;
    for (int i = 0; i < int(std::lround(seconds * 1000 / blockMs)); i++) {
      std::vector<uint8_t> b =
          block16(capture.sampleRate, int(capture.channels), block, position, sound);
      enc.encode(b.data(), block, position, maxPayload);
      position += block;
    }
  }
  aud::AudioFormat capture;
  int blockMs;
  uint64_t position = 0;
};

TEST(AudioEncoderOpusTest, LongSilenceStopsPacketsAndSoundReturnsWithTheMarker) {
  aud::AudioFormat capture = captureFormat(48000, 2);
  RecordingCallback cb;
  AudioEncoderOpus enc(&cb, kOpus, capture);
  Feeder feeder(capture);

  feeder.feed(enc, 1.0, true);
  size_t soundPackets = cb.payloads.size();
  ASSERT_GT(soundPackets, 0u);
  feeder.feed(enc, 3.0, false);
  size_t afterSilence = cb.payloads.size();
  feeder.feed(enc, 1.0, true);
  ASSERT_GT(cb.payloads.size(), afterSilence);

  // Timestamps step by the frames each packet holds; during the silence
  // they stop at two seconds of it and resume where the sound starts.
  uint32_t silenceStart = 48000;
  uint32_t soundAgain = 4 * 48000;
  for (size_t i = 0; i < cb.payloads.size(); i++) {
    const test::Payload& p = cb.payloads[i];
    SCOPED_TRACE(i);
    EXPECT_FALSE(p.timestamp > silenceStart + 2 * 48000 && p.timestamp < soundAgain);
    EXPECT_EQ(p.marker, i == afterSilence);
  }
  EXPECT_GE(cb.payloads[afterSilence].timestamp, soundAgain - 960);
  EXPECT_LE(cb.payloads[afterSilence].timestamp, soundAgain);
  EXPECT_LE(cb.payloads[afterSilence - 1].timestamp, silenceStart + 2 * 48000);
  EXPECT_GE(cb.payloads[afterSilence - 1].timestamp, silenceStart + 2 * 48000 - 2880);

  // A decoder turns the packets back into the sine, loud where it was.
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  ASSERT_EQ(err, OPUS_OK);
  std::unique_ptr<OpusDecoder, void (*)(OpusDecoder*)> guard(dec, opus_decoder_destroy);
  std::vector<float> pcm(5760 * 2);
  double energy = 0;
  long frames = 0;
  for (size_t i = 0; i < soundPackets; i++) {
    const test::Payload& p = cb.payloads[i];
    int n = opus_decode_float(dec, p.bytes.data(), int(p.bytes.size()), pcm.data(), 5760, 0);
    ASSERT_GT(n, 0);
    for (int k = 0; k < 2 * n; k++) energy += double(pcm[k]) * pcm[k];
    frames += n;
  }
  double rms = std::sqrt(energy / double(2 * frames));
  // The sine's amplitude is 12000 / 32768; its RMS that over the square root of 2.
  EXPECT_NEAR(rms, 12000.0 / 32768 / std::sqrt(2.0), 0.05);
}

// Blocks of 120 ms leave the frame length to the bit rate and the payload
// size (10 ms blocks are each encoded at once, as 10 ms frames).
TEST(AudioEncoderOpusTest, FrameSizeFollowsTheBitRateAndPayloadSize) {
  struct Case {
    int bitrate;
    uint32_t maxPayload;
    uint32_t frames;  // per packet at 48 kHz
  };
  const Case cases[] = {
      {32000, 160, 1920},   // 160 x 48000 / 4000: 40 ms
      {64000, 160, 960},    // 960 frames hold just 20 ms
      {128000, 160, 480},   // 10 ms
      {510000, 160, 120},   // 160 bytes hold only 2.5 ms at that rate
      {16000, 1200, 2880},  // 60 ms at most
  };
  aud::AudioFormat capture = captureFormat(48000, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bitrate);
    ASSERT_TRUE(bitrateParam().setParam(c.bitrate, 0));
    RecordingCallback cb;
    AudioEncoderOpus enc(&cb, kOpus, capture);
    Feeder feeder(capture, 120);
    feeder.feed(enc, 0.48, true, c.maxPayload);
    ASSERT_GE(cb.payloads.size(), 2u);
    for (size_t i = 1; i < cb.payloads.size(); i++)
      EXPECT_EQ(cb.payloads[i].timestamp - cb.payloads[i - 1].timestamp, c.frames);
    for (const test::Payload& p : cb.payloads) {
      EXPECT_LE(p.bytes.size(), c.maxPayload);
      EXPECT_EQ(opus_packet_get_samples_per_frame(p.bytes.data(), 48000) *
                    opus_packet_get_nb_frames(p.bytes.data(), opus_int32(p.bytes.size())),
                int(c.frames));
    }
  }
  bitrateParam().setParam(0, 0);
}

TEST(AudioEncoderOpusTest, FrameSizes) {
  struct Case {
    uint64_t frames;
    uint32_t rate;
    uint32_t size;
  };
  const Case cases[] = {
      {0, 48000, 120},     {119, 48000, 120},   {120, 48000, 120},
      {479, 48000, 240},   {480, 48000, 480},   {1919, 48000, 960},
      {1920, 48000, 1920}, {2880, 48000, 2880}, {uint64_t(1) << 40, 48000, 2880},
      {160, 16000, 160},   {100, 8000, 80},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AudioEncoderOpus::frameSize(c.frames, c.rate), c.size) << c.frames << " " << c.rate;
}

TEST(AudioEncoderOpusTest, EncoderFormatFollowsTheCapture) {
  struct Case {
    aud::AudioFormat capture;
    uint32_t rate;
    uint32_t channels;
  };
  const Case cases[] = {
      {captureFormat(44100, 2), 48000, 2},
      {captureFormat(22050, 1), 24000, 1},
      {captureFormat(8000, 1), 8000, 1},
      {captureFormat(16000, 6, 24), 16000, 2},
      {captureFormat(96000, 2, 32, aud::SampleCoding::Float), 48000, 2},
  };
  for (const Case& c : cases) {
    RecordingCallback cb;
    AudioEncoderOpus enc(&cb, kOpus, c.capture);
    EXPECT_EQ(enc.encoderFormat().sampleRate, c.rate);
    EXPECT_EQ(enc.encoderFormat().channels, c.channels);
    EXPECT_EQ(enc.encoderFormat().coding, aud::SampleCoding::Float);
  }
}

TEST(AudioEncoderOpusTest, APositionJumpRebasesTheTimestampAndMarksTheSound) {
  aud::AudioFormat capture = captureFormat(44100, 2);
  RecordingCallback cb;
  AudioEncoderOpus enc(&cb, kOpus, capture);
  Feeder feeder(capture);
  feeder.feed(enc, 0.2, true);
  size_t before = cb.payloads.size();
  ASSERT_GT(before, 0u);
  EXPECT_FALSE(cb.payloads.front().marker);
  // The capture restarted far on: past the 32-bit range of RTP timestamps.
  feeder.position = uint64_t(44100) * 200000;
  feeder.feed(enc, 0.2, true);
  ASSERT_GT(cb.payloads.size(), before);
  EXPECT_TRUE(cb.payloads[before].marker);
  EXPECT_EQ(cb.payloads[before].timestamp, uint32_t(uint64_t(48000) * 200000));
  for (size_t i = before + 1; i < cb.payloads.size(); i++) EXPECT_FALSE(cb.payloads[i].marker);
}

TEST(AudioEncoderOpusTest, BadValuesGiveExceptionsNotCrashes) {
  aud::AudioFormat capture = captureFormat(48000, 2);
  RecordingCallback cb;
  EXPECT_THROW(AudioEncoderOpus(&cb, MediaFormat(111, "opus", 44100, "2", nullptr), capture),
               plat::Exception);

  AudioEncoderOpus enc(&cb, kOpus, capture);
  for (float loss : {-1.0f, 0.0f, 0.05f, 1.0f, 7.0f, std::numeric_limits<float>::quiet_NaN()})
    EXPECT_NO_THROW(enc.setLossRate(loss)) << loss;

  // No room for any Opus packet: libopus's refusal comes back as an
  // exception with its call and code.
  Feeder feeder(capture);
  try {
    feeder.feed(enc, 0.1, true, 0);
    ADD_FAILURE() << "no exception";
  } catch (const OpusException& e) {
    EXPECT_STREQ(e.type(), "OpusException");
    EXPECT_LT(e.code(), 0);
    EXPECT_EQ(std::string(e.text()), std::string("opus_encode_float: ") + opus_strerror(e.code()) +
                                         " (" + std::to_string(e.code()) + ")");
  }
  // The encoder goes on once the payload fits again.
  feeder.feed(enc, 0.1, true);
  EXPECT_FALSE(cb.payloads.empty());
}

}  // namespace
}  // namespace rtp
