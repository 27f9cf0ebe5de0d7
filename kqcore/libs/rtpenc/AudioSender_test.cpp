/*
 * Tests the audio sender through a whole peer connection whose datagram, clock and sound source
 * are fakes. Most tests use the first fixture: start() answers a viewer's offer, play() pushes
 * 480-frame blocks through the capture, and takeRtp() reads back what reached the datagram. There
 * the packetizer is forced onto the test's own loop, so time moves only when a test moves it. The
 * second fixture turns packetizer threads on and uses the real clock, so its tests wait for
 * results instead of stepping to them.
 */
#include "kqcore/libs/rtpenc/AudioSender.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/libs/rtp/RtpPacket.h"
#include "kqcore/libs/rtp/RtpTestPeer_test.h"
#include "kqcore/libs/rtpenc/AudioCodecMgr.h"
#include "kqcore/libs/rtpenc/AudioPacketizerImpl.h"
#include "kqcore/libs/rtpenc/AudioTestSource_test.h"

namespace rtp::test {
namespace {

// The viewer sends and receives audio in the given formats.
std::string audioOffer(uint64_t version, std::initializer_list<std::string> rtpmaps) {
  std::string pts;
  // The payload type is the part before the first blank: "0 PCMU/8000" and "97 L16/48000/2" give "
  // 0 97", which ends the m= line.
  for (const std::string& m : rtpmaps) pts += " " + m.substr(0, m.find(' '));
  std::vector<std::string> lines = {"v=0",
                                    "o=- 77 " + std::to_string(version) + " IN IP4 127.0.0.1",
                                    "s=-",
                                    "t=0 0",
                                    "a=group:BUNDLE a0",
                                    "m=audio 9 RTP/AVPF" + pts,
                                    "a=mid:a0"};
  for (const std::string& m : rtpmaps) lines.push_back("a=rtpmap:" + m);
  for (const char* l :
       {"a=rtcp-fb:* ccm pause nowait", "a=ssrc:5001 cname:viewer", "a=sendrecv", "a=rtcp-mux"})
    lines.push_back(l);
  std::string text;
  // The line break goes between lines only, so the text ends without one.
  for (const std::string& l : lines) text += (text.empty() ? "" : "\r\n") + l;
  return text;
}

// At namespace scope the list's backing array lives as long as the program, so start() can use it
// as a default argument.
const std::initializer_list<std::string> kL16Stereo = {"97 L16/48000/2"};

// Gives the offered audio track an AudioSender on the fake clock.
class AudioSenderOwner : public FakeOwner {
 public:
  void trackOffered(Track* t, const SdpMedia& m, SdpSession&, bool) override {
    // Comparing with a std::string compares the text, not the pointers. A track that already has a
    // sender keeps it when it is offered again.
    if (m.media.get() == std::string("audio") && !t->sender())
      t->setSender(new AudioSender(t, source, &readFakeNow));
  }
  aud::AudioSource* source = nullptr;
};

struct WirePacket {
  bool marker;
  int payloadType;
  uint16_t seq;
  uint32_t ssrc;
  // The whole datagram, RTP header included.
  size_t size;
};

class AudioSenderTest : public testing::Test {
 protected:
  AudioSenderTest() {
    io::initSocketUtil();
    registerAudioEncoders();
    loop.timerManager().setClock(&readFakeNow);
    // The clock is set before any sender exists, because a sender reads it once in its constructor
    // as the start of its loss period.
    fakeNow() = 1000 * plat::kTimeUnitsPerSec;
    owner.source = &source;
    dgram = new FakeDgram;
    shared.reset(dgram);
    peer = std::make_unique<RtpPeerConnection>(&owner, shared, "127.0.0.1");
    peer->setClock(&readFakeNow);
  }
  ~AudioSenderTest() override { peer.reset(); }

  // The viewer's offer answered; the sender sends.
  void start(std::initializer_list<std::string> formats = kL16Stereo) {
    // Each offer takes the next version number for its o= line. A failed ASSERT in here leaves
    // only start(), not the test that called it.
    ASSERT_TRUE(peer->handleRemoteOffer(audioOffer(version++, formats).c_str(), true));
    peer->takeLocalAnswer(false);
    track = peer->tracks().front().get();
    sender = dynamic_cast<AudioSender*>(track->sender());
    ASSERT_NE(sender, nullptr);
  }

  // Plays blocks and waits until the capture has handled them; what they
  // make is sent by then.
  void play(int blocks, bool sound = true) {
    // The target is read before the blocks are requested: with 3 served, play(2) waits for 5.
    // Dropped blocks count as served, so this also ends while the capture is paused. It relies on
    // the source having a single capture.
    int target = source.served() + blocks;
    source.play(blocks, sound);
    ASSERT_TRUE(iotest::runUntil(loop, [&] { return source.served() >= target; }));
  }
  // Moves the fake clock in 1-ms steps, running the loop at each.
  void advanceMs(int ms) {
    // With small steps, a timer set by another timer's handler starts from that moment and not
    // from the end of one big jump.
    for (int i = 0; i < ms; i++) {
      fakeNow() += plat::kTimeUnitsPerMs;
      loop.processEvents(0);
    }
  }

  // The RTP packets sent since the last call; RTCP is left out.
  std::vector<WirePacket> takeRtp() {
    std::vector<WirePacket> out;
    for (const FakeDgram::Sent& s : dgram->sent) {
      // The second byte tells the two apart. RTP has the marker bit and payload type there, so
      // type 97 gives 97 or 225, both outside the range, while an RTCP sender report has 200. A
      // payload type from 66 to 95 with the marker set would be taken for RTCP, so offers here
      // must avoid those.
      if (s.bytes.size() >= 2 && s.bytes[1] >= 194 && s.bytes[1] <= 223) continue;
      RtpPacket p = RtpPacket::parse(int(s.bytes.size()), s.bytes.data());
      if (p.valid) out.push_back({p.marker != 0, p.payloadType, p.seq, p.ssrc, s.bytes.size()});
    }
    dgram->sent.clear();
    return out;
  }

  // The unchecked cast holds only because plainType rules out the threaded packetizer.
  AudioPacketizerImpl& plain() { return static_cast<AudioPacketizerImpl&>(*sender->packetizer()); }

  // The viewer's PAUSE or RESUME for the track's current pause id.
  void pauseOrResume(uint8_t type) {
    RtcpReader::Record r = pauseRequest(*track);
    r.pauseResume = type;
    track->pauseResumeRequest(r);
  }

  // Plain packetizers: their capture runs on the test's loop and clock.
  ParamOverride plainType{AudioPacketizer::typeParam(), "Plain"};
  // Captures call back into their source when they are destroyed and have their kicker on the
  // loop, so both are declared before the peer and outlive it.
  io::FdSelectManager loop;
  SineSource source;
  AudioSenderOwner owner;
  // Borrowed from shared, which owns it; it gives the tests the fake's list of sent datagrams and
  // its error text.
  FakeDgram* dgram;
  plat::SharedPtr<io::Dgram> shared;
  std::unique_ptr<RtpPeerConnection> peer;
  uint64_t version = 2;
  Track* track = nullptr;
  AudioSender* sender = nullptr;
};

TEST_F(AudioSenderTest, SendsTheNegotiatedFormatUnderTheTracksSsrc) {
  // PCMU is offered first, so choosing 97 shows that the match with the 48 kHz stereo capture
  // decides, not the order of the offer.
  start({"0 PCMU/8000", "97 L16/48000/2"});
  EXPECT_EQ(sender->format().payloadType, 97);
  EXPECT_TRUE(sender->sending());
  EXPECT_FALSE(sender->threaded());
  // 1200-byte datagrams: 297 stereo frames a packet, two a block.
  play(3);
  std::vector<WirePacket> sent = takeRtp();
  // A packet has 12 header bytes and 297 frames of 4 bytes, 1200 in all. A block of 480 frames
  // therefore splits into 297 and 183, and three blocks make six packets.
  ASSERT_EQ(sent.size(), 6u);
  size_t bytes = 0;
  for (size_t i = 0; i < sent.size(); i++) {
    EXPECT_EQ(sent[i].payloadType, 97);
    EXPECT_EQ(sent[i].ssrc, track->ssrc());
    // The cast lets the expected number wrap from 65535 to 0, as the one on the wire does.
    EXPECT_EQ(sent[i].seq, uint16_t(sent[0].seq + i));
    EXPECT_LE(sent[i].size, 1200u);
    bytes += sent[i].size;
  }
  int clockRate = 0;
  uint32_t packets = 0, octets = 0;
  uint8_t buf[64];
  RtcpWriter w(buf, sizeof buf);
  ASSERT_TRUE(sender->senderInfo(clockRate, packets, octets, w));
  EXPECT_EQ(clockRate, 48000);
  EXPECT_EQ(packets, 6u);
  EXPECT_EQ(octets, uint32_t(bytes));
}

TEST_F(AudioSenderTest, PauseStopsThePacketsAndTheFirstAfterResumeFadesIn) {
  start();
  play(2);
  std::vector<WirePacket> sent = takeRtp();
  ASSERT_EQ(sent.size(), 4u);

  pauseOrResume(RtcpReader::PAUSE);
  // Nothing waits to be sent: paused at once, after the last packet.
  EXPECT_EQ(track->pauseState(), Track::kPaused);
  EXPECT_EQ(track->pausedParam(), uint32_t(sent.back().seq));
  EXPECT_FALSE(sender->sending());
  // The paused capture drops these two blocks but still counts them as served and moves its
  // position on.
  play(2);
  EXPECT_TRUE(takeRtp().empty());

  pauseOrResume(RtcpReader::RESUME);
  EXPECT_TRUE(sender->sending());
  // Whatever the resume itself sent is dropped, so that entry 0 below is the first audio packet.
  dgram->sent.clear();
  // Four blocks have been served, so the next starts at frame 1920. The sine is far from zero
  // there (about -7053), which gives the check for a silent first sample its meaning; at frame 0
  // the sine itself would be silent.
  uint64_t frame = uint64_t(source.served()) * SineSource::kBlockFrames;
  play(1);
  ASSERT_EQ(dgram->sent.size(), 2u);
  RtpPacket first = RtpPacket::parse(int(dgram->sent[0].bytes.size()), dgram->sent[0].bytes.data());
  ASSERT_TRUE(first.valid);
  // Numbering goes on without a gap, so the viewer does not take the pause for loss.
  EXPECT_EQ(first.seq, uint16_t(sent.back().seq + 1));
  // The block ramps up from silence: no sample above the sine's, the first
  // one silent, many clearly below.
  std::vector<uint8_t> raw = block16(48000, 2, SineSource::kBlockFrames, frame, true);
  // The capture's samples are little-endian while L16 on the wire is big-endian, hence the two
  // ways of joining the bytes.
  auto rawAt = [&](int i) { return int16_t(uint16_t(raw[2 * i] | raw[2 * i + 1] << 8)); };
  auto sentAt = [&](int i) {
    return int16_t(uint16_t(first.payload[2 * i] << 8 | first.payload[2 * i + 1]));
  };
  // Counts samples of both channels: 297 stereo frames give 594.
  int samples = first.payloadLength / 2;
  ASSERT_GT(samples, 100);
  EXPECT_NE(rawAt(0), 0);
  EXPECT_EQ(sentAt(0), 0);
  int reduced = 0;
  for (int i = 0; i < samples; i++) {
    EXPECT_LE(std::abs(sentAt(i)), std::abs(rawAt(i))) << i;
    // Small samples are left out, since rounding alone could make them look reduced. Of 594
    // samples more than 148 must be clearly lower, which a fade of only a few samples would not
    // reach.
    if (std::abs(rawAt(i)) > 1000 && std::abs(sentAt(i)) < std::abs(rawAt(i)) * 9 / 10) reduced++;
  }
  EXPECT_GT(reduced, samples / 4);
  // Clears both packets of the faded block so that the next count starts from nothing.
  takeRtp();
  // Later blocks are sent as captured.
  play(1);
  EXPECT_EQ(takeRtp().size(), 2u);
}

TEST_F(AudioSenderTest, ACaptureRestartedWithTheSameFormatGoesOnSending) {
  start();
  play(1);
  ASSERT_EQ(takeRtp().size(), 2u);
  size_t offers = owner.offers.size();
  source.notifySourceChanged();
  advanceMs(600);
  // The second creation proves that the capture really was rebuilt within the 600 ms; without it
  // the checks below would pass for a source that never restarted.
  ASSERT_EQ(source.created, 2);
  // Neither a pause and resume nor an exchange was needed.
  EXPECT_TRUE(sender->sending());
  play(2);
  EXPECT_EQ(takeRtp().size(), 4u);
  // Had the sender's formatChanged() run, there would be a new offer and sending() would be false.
  EXPECT_EQ(owner.offers.size(), offers);
  EXPECT_NE(peer->sdpPending(), RtpPeerConnection::SdpPending::OFFER);
}

TEST_F(AudioSenderTest, ANewCaptureFormatRenegotiatesAndSendsAgainAfterTheAnswer) {
  start();
  play(1);
  ASSERT_EQ(takeRtp().size(), 2u);
  source.setFormat(test::captureFormat(44100, 1));
  source.notifySourceChanged();
  // Counted before the clock moves, because the offer is made while advanceMs() runs the loop.
  size_t offers = owner.offers.size();
  advanceMs(600);
  EXPECT_FALSE(sender->sending());
  ASSERT_EQ(owner.offers.size(), offers + 1);
  // The offer names the new capture: L16 at its own rate and channels.
  EXPECT_NE(owner.offers.back().find("L16/44100"), std::string::npos) << owner.offers.back();
  // The new capture exists but stays paused until the answer, so the blocks are served and
  // dropped.
  play(2);
  EXPECT_TRUE(takeRtp().empty());

  peer->handleRemoteAnswer(viewerAnswer(owner.offers.back()).c_str(), false);
  EXPECT_TRUE(sender->sending());
  SdpSession answer;
  answer.parse(viewerAnswer(owner.offers.back()).c_str());
  // The expected type is read from the answer, since the number given to the new format is not
  // fixed by this test.
  EXPECT_EQ(sender->format().payloadType, answer.media[0].formats[0].payloadType);
  play(1);
  EXPECT_FALSE(takeRtp().empty());
}

TEST_F(AudioSenderTest, OnlyStandardSampleRatesAreAccepted) {
  start();
  struct {
    const char* name;
    int clockRate;
    const char* channels;
    bool accepted;
  } cases[] = {
      {"L16", 48000, "2", true},  {"L16", 44100, "1", true},   {"L16", 8000, "1", true},
      {"L16", 48001, "2", false}, {"L16", 96000, "2", false},  {"L16", 0, "2", false},
      {"L16", -1, "2", false},    {"opus", 12345, "2", false},
  };
  // Rates of 0, -1 and 48001 cover the edges, and the opus row shows that the rule does not depend
  // on the codec. The answer is only a place to write to; the return value is what counts.
  for (const auto& c : cases) {
    MediaFormat offered(100, c.name, c.clockRate, c.channels, nullptr);
    MediaFormat answer = offered;
    EXPECT_EQ(sender->acceptFormat(offered, answer), c.accepted) << c.name << "/" << c.clockRate;
  }
}

TEST_F(AudioSenderTest, AnOfferWithoutAGoodMatchAsksForAnOfferOfOurOwn) {
  // Mono only, for a stereo capture: taken, but not as a good match.
  start({"97 L16/48000/1"});
  // No format set goodMatch_, so selectFormats() asked for an exchange. The mono format is still
  // in use meanwhile, so sound does not wait for the better one.
  EXPECT_EQ(peer->sdpPending(), RtpPeerConnection::SdpPending::OFFER);
  EXPECT_TRUE(sender->sending());
}

TEST_F(AudioSenderTest, AnOfferWithNoUsableFormatLeavesTheSenderIdle) {
  // The two fail for different reasons: 8000 passes the sample rate check, so G722 has to be
  // turned down for its codec, while 12345 stops L16 at the rate.
  start({"9 G722/8000", "98 L16/12345/2"});
  EXPECT_FALSE(sender->sending());
  play(2);
  EXPECT_TRUE(takeRtp().empty());
  // A track that never had an exchange has no format at all.
  Track bare(peer.get(), kAudio, "RTP/AVPF");
  // Declared after the track, so it is destroyed first; it holds a bare pointer to it.
  AudioSender idle(&bare, &source, &readFakeNow);
  idle.negotiated();
  EXPECT_EQ(idle.format().payloadType, -1);
  EXPECT_FALSE(idle.sending());
  int clockRate = 0;
  uint32_t packets = 0, octets = 0;
  uint8_t buf[64];
  RtcpWriter w(buf, sizeof buf);
  // The clock rate is still -1, so the call returns before it writes any of the outputs.
  EXPECT_FALSE(idle.senderInfo(clockRate, packets, octets, w));
}

TEST_F(AudioSenderTest, ASourceThatCannotStartGivesASenderOfTheDefaultFormat) {
  // Set before start(), because the sender makes its packetizer, and with it the first try at a
  // capture, in its constructor.
  source.failText = "no device";
  start();
  EXPECT_EQ(sender->packetizer()->getFormat(), aud::AudioFormat::defaultFormat());
  EXPECT_EQ(sender->format().payloadType, 97);
  // Once the source works again its capture comes in its own format, which
  // takes a new exchange.
  source.failText.clear();
  size_t offers = owner.offers.size();
  advanceMs(600);
  // The source throws before it counts, so the failed try is not included and 1 means the retry
  // worked.
  ASSERT_EQ(source.created, 1);
  EXPECT_FALSE(sender->sending());
  ASSERT_EQ(owner.offers.size(), offers + 1);
  peer->handleRemoteAnswer(viewerAnswer(owner.offers.back()).c_str(), false);
  EXPECT_TRUE(source.playing());
  play(1);
  EXPECT_FALSE(takeRtp().empty());
}

TEST_F(AudioSenderTest, LossRateFollowsReportsSpreadOverMoreThanFiveSeconds) {
  start();
  constexpr plat::Time kSec = plat::kTimeUnitsPerSec;
  // The clock does not move during start(), so this equals the time the sender took as the start
  // of its first loss period.
  const plat::Time t0 = fakeNow();
  struct Report {
    plat::Time at;
    uint32_t highest;
    int32_t lost;
    float rate;  // after the report
  } reports[] = {
      // 4 s after the start: many packets, but too soon.
      {t0 + 4 * kSec, 5000, 500, 0.0f},
      // 6 s: the 5100 packets acknowledged since the start count.
      {t0 + 6 * kSec, 5099, 510, 510.0f / 5100},
      // 6 s later, but 100 packets since are not enough.
      {t0 + 12 * kSec, 5199, 520, 510.0f / 5100},
      // 101 packets since the update, 20 of them lost.
      {t0 + 13 * kSec, 5200, 530, 20.0f / 101},
      // Many packets, 4 s after that update.
      {t0 + 17 * kSec, 9000, 600, 20.0f / 101},
      // A report claiming more losses than packets gives at most 1.
      {t0 + 19 * kSec, 9200, 2000000, 1.0f},
  };
  // The first report adds 5001 packets, since counting starts one before sequence number 0, and
  // the second adds 99, giving 5100. The two reports after the update add 100 and 1 packets with
  // 10 losses each, hence 20/101. The last makes 4000 packets against 1999470 losses, which is cut
  // to 1.
  for (const Report& r : reports) {
    sender->receiverReport(r.at, 0, r.highest, r.lost);
    EXPECT_FLOAT_EQ(plain().lossRate(), r.rate) << r.highest;
  }
}

TEST_F(AudioSenderTest, SendErrorsAreLoggedOncePerDistinctText) {
  iotest::ScopedLog log("AudioSender:iotest:100");
  start();
  auto errors = [] {
    std::vector<std::string> out;
    // The sender logs other lines too, such as the chosen format, so only those starting with the
    // error text are kept.
    for (const iotest::LogLine& l : iotest::CaptureDest::instance().lines())
      if (l.src == "AudioSender" && l.text.rfind("Error sending", 0) == 0) out.push_back(l.text);
    return out;
  };
  // Each block makes two packets and all eight fail, yet three lines appear: the second packet and
  // the whole second block repeat the last text. "unreachable" is logged again at the end because
  // only the latest text is remembered.
  for (const char* text : {"unreachable", "unreachable", "no buffer", "unreachable"}) {
    dgram->failText = text;
    play(1);
  }
  EXPECT_EQ(errors(), (std::vector<std::string>{"Error sending RTP packet: unreachable",
                                                "Error sending RTP packet: no buffer",
                                                "Error sending RTP packet: unreachable"}));
  dgram->failText.clear();
  play(1);
  EXPECT_EQ(takeRtp().size(), 2u);
}

// Runs with packetizer threads, at most one at a time, and without the fake clock. The odd
// spelling of the type checks that its case does not matter.
class AudioSenderThreadTest : public testing::Test {
 protected:
  AudioSenderThreadTest() {
    io::initSocketUtil();
    registerAudioEncoders();
    peer = std::make_unique<RtpPeerConnection>(&owner, shared, "127.0.0.1");
  }
  ParamOverride threaded{AudioPacketizer::typeParam(), "tHREADED"};
  ParamOverride one{AudioPacketizer::threadsMaxParam(), "1"};
  io::FdSelectManager loop;
  SineSource source;
  FakeOwner owner;
  plat::SharedPtr<io::Dgram> shared{new FakeDgram};
  std::unique_ptr<RtpPeerConnection> peer;
};

TEST_F(AudioSenderThreadTest, OneThreadThenPacketizersOnTheMainThread) {
  Track track(peer.get(), kAudio, "RTP/AVPF");
  auto first = std::make_unique<AudioSender>(&track, &source);
  EXPECT_TRUE(first->threaded());
  {
    AudioSender second(&track, &source);
    EXPECT_FALSE(second.threaded());
    // Still 1 while both exist, as the second sender took no slot. Its end must not lower the
    // count either, or the check for 0 after the first one's reset would see -1.
    EXPECT_EQ(AudioSender::threadedCount(), 1);
  }
  first.reset();
  EXPECT_EQ(AudioSender::threadedCount(), 0);
  AudioSender third(&track, &source);
  EXPECT_TRUE(third.threaded());
}

TEST_F(AudioSenderThreadTest, AThreadedSenderSendsWhatItsWorkerCaptures) {
  auto* dgram = static_cast<FakeDgram*>(shared.get());
  owner.attachAudio = false;
  struct Owner : FakeOwner {
    void trackOffered(Track* t, const SdpMedia&, SdpSession&, bool) override {
      if (!t->sender()) t->setSender(new AudioSender(t, source));
    }
    aud::AudioSource* source;
  } threadedOwner;
  threadedOwner.source = &source;
  // Declared after its owner, so the connection is gone before the object it calls back.
  RtpPeerConnection p(&threadedOwner, shared, "127.0.0.1");
  ASSERT_TRUE(p.handleRemoteOffer(audioOffer(2, kL16Stereo).c_str(), true));
  p.takeLocalAnswer(false);
  auto* sender = dynamic_cast<AudioSender*>(p.tracks().front()->sender());
  ASSERT_NE(sender, nullptr);
  ASSERT_TRUE(sender->threaded());
  // The worker resumes its capture in its own time. Blocks requested earlier would be dropped by a
  // paused capture, or reach none at all, and the count of six would never come.
  ASSERT_TRUE(iotest::runUntil(loop, [&] { return source.playing(); }));
  source.play(3);
  auto rtpCount = [&] {
    size_t n = 0;
    for (const FakeDgram::Sent& s : dgram->sent)
      if (s.bytes.size() >= 2 && (s.bytes[1] & 0x7f) == 97) n++;
    return n;
  };
  // Three blocks of two packets each. The loop has to run while waiting, because the sender does
  // its sending on this thread and not on the worker.
  ASSERT_TRUE(iotest::runUntil(loop, [&] { return rtpCount() == 6; }));
}

}  // namespace
}  // namespace rtp::test
