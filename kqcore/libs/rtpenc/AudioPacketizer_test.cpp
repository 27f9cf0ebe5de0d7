/*
 * Tests the plain and the threaded packetizer against a synthetic audio source. A harness holds
 * the event loop, the source, a recorder and one packetizer; tests resume the capture, play blocks
 * and run the loop until the expected counts are reached. The recorder parses each packet back
 * from its bytes, so the checks cover the header as written. One test feeds both variants the same
 * input and compares the results, and a parameterised one runs once for each variant.
 */
#include "kqcore/libs/rtpenc/AudioPacketizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/os/TestLocale.h"
#include "kqcore/libs/rtp/RtpPacket.h"
#include "kqcore/libs/rtpenc/AudioCodecMgr.h"
#include "kqcore/libs/rtpenc/AudioPacketizerImpl.h"
#include "kqcore/libs/rtpenc/AudioPacketizerThreaded.h"
#include "kqcore/libs/rtpenc/AudioTestSource_test.h"

namespace rtp::test {
namespace {

// L16 is uncompressed 16-bit audio in network byte order, so payloads can be compared byte for
// byte with the samples played.
const MediaFormat kL16(97, "L16", 48000, "2", nullptr);
constexpr uint32_t kSsrc = 0x11223344;
// 100 stereo 16-bit frames a packet: a block of 480 frames makes five.
constexpr uint32_t kMaxPayload = 400;

// counter comes from AudioPacket::seq, with its full 32 bits; the other fields are parsed from the
// packet's bytes.
struct Wire {
  uint32_t counter;
  bool marker;
  int payloadType;
  uint16_t seq;
  uint32_t timestamp;
  uint32_t ssrc;
  std::vector<uint8_t> payload;
};

class Recorder : public AudioPacketizer::Callback {
 public:
  void formatChanged() override { formatChanges++; }
  void packetsReady(std::vector<AudioPacket>& packets) override {
    for (const AudioPacket& p : packets) {
      RtpPacket r = RtpPacket::parse(p.buf.length(), p.buf.data());
      EXPECT_TRUE(r.valid);
      // The payload is copied because the packetizer clears its list after the callback.
      wire.push_back({p.seq, r.marker != 0, r.payloadType, r.seq, r.timestamp, r.ssrc,
                      std::vector<uint8_t>(r.payload, r.payload + r.payloadLength)});
    }
  }
  int formatChanges = 0;
  std::vector<Wire> wire;
};

// The values index the results array of the variants test: kPlain is 0 and kThreaded is 1.
enum class Kind { kPlain, kThreaded };

class Harness {
 public:
  explicit Harness(Kind kind) {
    io::initSocketUtil();
    registerAudioEncoders();
    if (kind == Kind::kPlain)
      packetizer =
          std::make_unique<AudioPacketizerImpl>(&recorder, &source, kMaxPayload, "127.0.0.1");
    else
      packetizer =
          std::make_unique<AudioPacketizerThreaded>(&recorder, &source, kMaxPayload, "127.0.0.1");
  }
  ~Harness() { packetizer.reset(); }

  // Negotiated and resumed; returns once the capture records.
  void startSending(uint32_t ssrc = kSsrc) {
    // Format and SSRC go before the resume, so that the first captured block can already be
    // encoded.
    packetizer->setMediaFormat(kL16);
    packetizer->updateDesc(ssrc);
    packetizer->pauseCapture(false);
    ASSERT_TRUE(iotest::runUntil(loop, [&] { return source.playing(); }));
  }
  // Plays blocks and waits until the capture has handled them and `packets`
  // packets in all have come back.
  void play(int blocks, bool sound, size_t packets) {
    // Read before playing, so that blocks served from then on count towards the target. A failed
    // ASSERT in this helper returns only from the helper, which is why tests check the packet
    // count again.
    int target = source.served() + blocks;
    source.play(blocks, sound);
    ASSERT_TRUE(iotest::runUntil(
        loop, [&] { return source.served() >= target && recorder.wire.size() >= packets; }));
  }

  // The packetizer is declared last: it uses the loop, the source and the recorder, and must go
  // before them.
  io::FdSelectManager loop;
  SineSource source;
  Recorder recorder;
  std::unique_ptr<AudioPacketizer> packetizer;
};

// Big-endian 16-bit samples of what the source played from `frame` on.
std::vector<uint8_t> sinePayload(uint64_t frame, uint32_t frames) {
  std::vector<uint8_t> le = block16(48000, 2, frames, frame, true);
  // Turns the source's little-endian samples into network order: the bytes 34 12 become 12 34.
  for (size_t i = 0; i + 1 < le.size(); i += 2) std::swap(le[i], le[i + 1]);
  return le;
}

TEST(AudioPacketizerImplTest, PacketsCarryTheHeaderOfTheirCounterAndTheEncodersTimestamp) {
  os::useEnglishTexts();
  Harness h(Kind::kPlain);
  EXPECT_EQ(h.source.lastName, "Remote capture for 127.0.0.1");
  EXPECT_EQ(h.recorder.formatChanges, 1);
  h.startSending();
  // Silence sends its first run only; the sound after it starts with the
  // marker.
  h.play(1, false, 1);
  // One packet of silence and two blocks of five packets: 1 + 2 * 5 = 11.
  h.play(2, true, 11);
  ASSERT_EQ(h.recorder.wire.size(), 11u);
  uint32_t offset = static_cast<AudioPacketizerImpl&>(*h.packetizer).timestampOffset();
  for (size_t i = 0; i < h.recorder.wire.size(); i++) {
    const Wire& w = h.recorder.wire[i];
    SCOPED_TRACE("packet " + std::to_string(i));
    EXPECT_EQ(w.counter, uint32_t(i));
    EXPECT_EQ(w.seq, uint16_t(i));
    EXPECT_EQ(w.payloadType, 97);
    EXPECT_EQ(w.ssrc, kSsrc);
    EXPECT_EQ(w.marker, i == 1);
    // Five packets a block: 100, 100, 100, 100 and 80 frames.
    uint32_t frame = i == 0 ? 0 : 480 * uint32_t(1 + (i - 1) / 5) + 100 * uint32_t((i - 1) % 5);
    // Packet 8 is the third of the second sound block: 480 * (1 + 7 / 5) + 100 * (7 % 5) = 960 +
    // 200 = 1160. The difference wraps as it does in the packetizer.
    EXPECT_EQ(w.timestamp, frame - offset);
    // Packet 0 is silence, while sinePayload gives sound.
    if (i > 0) {
      EXPECT_EQ(w.payload, sinePayload(frame, (i - 1) % 5 == 4 ? 80 : 100));
    }
  }
}

TEST(AudioPacketizerImplTest, NothingIsEncodedWithoutAnSsrc) {
  Harness h(Kind::kPlain);
  h.startSending(0);
  h.play(3, true, 0);
  // Shows that the blocks were really captured, so the empty record is due to the SSRC.
  EXPECT_EQ(h.source.played(), 3);
  EXPECT_TRUE(h.recorder.wire.empty());
  h.packetizer->updateDesc(kSsrc);
  h.play(1, true, 5);
  ASSERT_EQ(h.recorder.wire.size(), 5u);
  EXPECT_EQ(h.recorder.wire[0].ssrc, kSsrc);
  // The blocks skipped without an SSRC used up no packet numbers.
  EXPECT_EQ(h.recorder.wire[0].counter, 0u);
}

TEST(AudioPacketizerImplTest, AnEncoderThatCannotBeMadeIsLoggedOnceAndANewFormatGoesOn) {
  iotest::ScopedLog log("AudioPacketizerImpl:iotest:100");
  Harness h(Kind::kPlain);
  h.startSending();
  // Replaces L16 before any block is played, so the first encoder asked for is the unregistered
  // one.
  h.packetizer->setMediaFormat(MediaFormat(9, "G722", 8000, nullptr, nullptr));
  // Logged once, not for every block.
  h.play(3, true, 0);
  EXPECT_TRUE(h.recorder.wire.empty());
  int errors = 0;
  for (const iotest::LogLine& l : iotest::CaptureDest::instance().lines())
    if (l.src == "AudioPacketizerImpl" &&
        l.text == "Error packetizing: [BadAudioCodec] AudioCodec G722 not registered")
      errors++;
  EXPECT_EQ(errors, 1);
  // Setting a format also clears the failure mark, so the next block tries again.
  h.packetizer->setMediaFormat(kL16);
  h.play(1, true, 5);
  EXPECT_EQ(h.recorder.wire.size(), 5u);
}

// What the viewer would see, with the timestamps counted from the first.
std::vector<Wire> relative(std::vector<Wire> wire) {
  // Needs a non-empty list. Unsigned subtraction copes with a wrap: 4294967290 and 474 become 0
  // and 480.
  uint32_t first = wire.front().timestamp;
  for (Wire& w : wire) w.timestamp -= first;
  return wire;
}

// The plain run must come first, as its packet count tells the threaded run how long to wait.
// play() is given 0 packets, so it returns once the blocks are served, when the worker's packets
// may still be on their way.
TEST(AudioPacketizerVariantsTest, ThreadedGivesThePacketsOfThePlainOne) {
  std::vector<Wire> results[2];
  for (Kind kind : {Kind::kPlain, Kind::kThreaded}) {
    Harness h(kind);
    EXPECT_EQ(h.packetizer->getFormat(), captureFormat(48000, 2));
    // Settings go before the resume, which the test waits for: a block
    // asked for later cannot overtake them on the worker.
    h.packetizer->setMaxPayload(600);
    h.packetizer->setLossRate(0.1f);
    h.startSending();
    h.play(4, true, 0);
    h.play(1, false, 0);
    h.play(2, true, 0);
    size_t want = kind == Kind::kPlain ? 0 : results[0].size();
    ASSERT_TRUE(iotest::runUntil(h.loop, [&] { return h.recorder.wire.size() >= want; }));
    results[int(kind)] = h.recorder.wire;
  }
  // 600 bytes hold 150 stereo frames, so 480 frames split into 150, 150, 150 and 30. Six sound
  // blocks and one packet of silence give 16 + 1 + 8 = 25.
  ASSERT_FALSE(results[0].empty());
  // 150 frames a packet: four a block.
  EXPECT_EQ(results[0].size(), 4u * 4 + 1 + 4u * 2);
  std::vector<Wire> plain = relative(results[0]), threaded = relative(results[1]);
  ASSERT_EQ(plain.size(), threaded.size());
  for (size_t i = 0; i < plain.size(); i++) {
    SCOPED_TRACE("packet " + std::to_string(i));
    EXPECT_EQ(plain[i].counter, threaded[i].counter);
    EXPECT_EQ(plain[i].seq, threaded[i].seq);
    EXPECT_EQ(plain[i].marker, threaded[i].marker);
    EXPECT_EQ(plain[i].timestamp, threaded[i].timestamp);
    EXPECT_EQ(plain[i].ssrc, threaded[i].ssrc);
    EXPECT_EQ(plain[i].payload, threaded[i].payload);
  }
}

class AudioPacketizerTest : public ::testing::TestWithParam<Kind> {};

INSTANTIATE_TEST_SUITE_P(Variants, AudioPacketizerTest,
                         ::testing::Values(Kind::kPlain, Kind::kThreaded),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           // GoogleTest appends this to the test name, so it has to be unique and
                           // free of spaces.
                           return info.param == Kind::kPlain ? "Plain" : "Threaded";
                         });

TEST_P(AudioPacketizerTest, ANewCaptureFormatIsReportedOnceAndEncodedAfterResuming) {
  Harness h(GetParam());
  h.startSending();
  h.play(1, true, 5);
  const aud::AudioFormat mono = captureFormat(48000, 1);
  h.source.setFormat(mono);
  h.source.notifySourceChanged();
  // The new capture waits, paused, for its owner.
  ASSERT_TRUE(iotest::runUntil(h.loop, [&] { return h.recorder.formatChanges == 2; }));
  // The new format is stored before the callback runs, so it is already there once the count
  // reaches 2.
  EXPECT_EQ(h.packetizer->getFormat(), mono);
  EXPECT_FALSE(h.source.playing());
  // The media format is not set again: the capture change dropped the encoder, and the next block
  // makes one for mono input.
  h.packetizer->pauseCapture(false);
  ASSERT_TRUE(iotest::runUntil(h.loop, [&] { return h.source.playing(); }));
  // Mono at 100 frames of stereo payload: two frames of L16 stereo a frame
  // of mono, same rate, so five packets again.
  h.play(1, true, 10);
  EXPECT_EQ(h.recorder.wire.size(), 10u);
  // Numbering goes on across the change of encoder: 0 to 4 before it, 5 to 9 after.
  EXPECT_EQ(h.recorder.wire[9].counter, 9u);
  EXPECT_EQ(h.recorder.formatChanges, 2);
}

TEST(AudioPacketizerThreadedTest, ASourceThatCannotStartLeavesTheDefaultFormat) {
  io::initSocketUtil();
  io::FdSelectManager loop;
  SineSource source(captureFormat(44100, 1));
  // Set before the packetizer is made, since its constructor already starts the worker and waits
  // for a format.
  source.failText = "no device";
  Recorder recorder;
  AudioPacketizerThreaded p(&recorder, &source, kMaxPayload, "127.0.0.1");
  EXPECT_EQ(p.getFormat(), aud::AudioFormat::defaultFormat());
  EXPECT_TRUE(p.getFormat().isValid());
  // The source made no capture, so the format above can only be the default.
  EXPECT_EQ(source.created, 0);
}

}  // namespace
}  // namespace rtp::test
