#include "tools/refviewer/AudioReceiver.h"

#include <gtest/gtest.h>

#include "tools/refviewer/AudioTestSupport_test.h"
#include "tools/refviewer/ViewerError.h"
#include "tools/refviewer/ViewerRtcp.h"

namespace refviewer {
namespace {

using audiotest::estimateFrequency;
using audiotest::pcmPayload;
using audiotest::rtpPacket;
using audiotest::sine;

constexpr uint32_t kServerSsrc = 5000;
constexpr uint32_t kOwnSsrc = 77;
constexpr int kOpus = 111, kL16 = 112, kL24 = 113;
// 10 ms packets.
constexpr size_t kFrames = 480;

ViewerAudioAnswer answer() {
  ViewerAudioAnswer a;
  a.present = true;
  a.sending = true;
  a.formats = {{kOpus, AudioCodec::Opus}, {kL16, AudioCodec::L16}, {kL24, AudioCodec::L24}};
  a.ssrcs = {kServerSsrc};
  a.cnames = {"srv"};
  return a;
}

class AudioReceiverTest : public ::testing::Test {
 protected:
  AudioReceiverTest()
      : rx(
            kOwnSsrc, [this](const std::string& d) { sent.push_back(d); },
            [this](const std::vector<int32_t>& s) {
              played.insert(played.end(), s.begin(), s.end());
            }) {
    rx.negotiated(answer());
  }

  // Packet n of a continuous 1 kHz L16 tone: sequence base + n, timestamp
  // n x 480.
  std::string tonePacket(int n, bool marker = false, int pt = kL16, uint16_t seqBase = 1000) {
    std::vector<int32_t> tone = sine(1000, 48000, kFrames, 2, 0.5, size_t(n) * kFrames);
    return rtpPacket(kServerSsrc, pt, uint16_t(seqBase + n), 90000 + uint32_t(n) * kFrames, marker,
                     pcmPayload(tone, pt == kL24 ? 24 : 16));
  }
  bool feed(const std::string& d) { return rx.received(d, now); }

  int64_t now = 1000;
  std::vector<std::string> sent;
  std::vector<int32_t> played;
  AudioReceiver rx;
};

// In order, in both PCM depths and across the sequence wrap: every frame
// plays, the tone keeps its pitch and only the first packet has a marker.
TEST_F(AudioReceiverTest, PcmInOrderPlaysTheTone) {
  struct Case {
    int pt;
    uint16_t seqBase;
  } cases[] = {{kL16, 1000}, {kL24, 65530}};
  for (const Case& c : cases) {
    AudioReceiver r(kOwnSsrc, nullptr, [this](const std::vector<int32_t>& s) {
      played.insert(played.end(), s.begin(), s.end());
    });
    r.negotiated(answer());
    played.clear();
    for (int n = 0; n < 20; n++)
      EXPECT_TRUE(r.received(tonePacket(n, n == 0, c.pt, c.seqBase), now));
    EXPECT_EQ(r.stats().packets, 20);
    EXPECT_EQ(r.stats().markers, 1);
    EXPECT_EQ(r.stats().lost, 0);
    EXPECT_EQ(r.stats().frames, int64_t(20 * kFrames));
    EXPECT_EQ(r.stats().filledFrames, 0);
    ASSERT_EQ(played.size(), 20 * kFrames * 2);
    EXPECT_NEAR(estimateFrequency(played, 2, 0, 48000), 1000, 10) << c.pt;
    EXPECT_NEAR(estimateFrequency(played, 2, 1, 48000), 1000, 10) << c.pt;
  }
}

// Reordered packets play in sequence order, as if they had come in order;
// a duplicate and a packet older than what played are dropped.
TEST_F(AudioReceiverTest, ReorderedPacketsPlayInSequence) {
  for (int n : {0, 2, 1, 3, 5, 4, 4, 6}) feed(tonePacket(n));
  feed(tonePacket(0));
  EXPECT_EQ(rx.stats().lost, 0);
  EXPECT_EQ(rx.stats().late, 2);
  EXPECT_EQ(rx.stats().filledFrames, 0);
  std::vector<int32_t> inOrder = sine(1000, 48000, 7 * kFrames, 2);
  ASSERT_EQ(played.size(), inOrder.size());
  for (size_t i = 0; i < played.size(); i += 53)
    EXPECT_EQ(played[i], inOrder[i] & int32_t(0xFFFF0000)) << i;
}

// A lost packet is given up on once enough later ones are held, or once
// the reorder time has passed; its frames are filled so that the timeline
// goes on.
TEST_F(AudioReceiverTest, LossIsCountedAndItsTimeFilled) {
  feed(tonePacket(0));
  for (int n = 2; n < 2 + int(AudioReceiver::kReorderPackets) - 1; n++) feed(tonePacket(n));
  EXPECT_EQ(rx.stats().lost, 0);
  EXPECT_EQ(played.size(), kFrames * 2);
  feed(tonePacket(2 + int(AudioReceiver::kReorderPackets) - 1));
  EXPECT_EQ(rx.stats().lost, 1);
  EXPECT_EQ(rx.stats().filledFrames, int64_t(kFrames));
  EXPECT_EQ(played.size(), (2 + AudioReceiver::kReorderPackets) * kFrames * 2);

  // By time: a gap waits for kReorderMs, then the held packets play.
  int next = 2 + int(AudioReceiver::kReorderPackets);
  feed(tonePacket(next + 1));
  int64_t due = rx.service(now);
  EXPECT_EQ(due, now + AudioReceiver::kReorderMs);
  size_t before = played.size();
  rx.service(due - 1);
  EXPECT_EQ(played.size(), before);
  rx.service(due);
  EXPECT_EQ(rx.stats().lost, 2);
  EXPECT_EQ(played.size(), before + 2 * kFrames * 2);
}

// Suppressed silence: the sender stops, then resumes with the marker and a
// later timestamp; the pause is filled with silence. A step too large or
// backwards is counted, not filled.
TEST_F(AudioReceiverTest, SilenceGapsAndTimestampJumps) {
  std::string payload = pcmPayload(sine(1000, 48000, kFrames, 2), 16);
  feed(rtpPacket(kServerSsrc, kL16, 1, 0, true, payload));
  feed(rtpPacket(kServerSsrc, kL16, 2, 48000, true, payload));
  EXPECT_EQ(rx.stats().markers, 2);
  EXPECT_EQ(rx.stats().filledFrames, int64_t(48000 - kFrames));
  ASSERT_EQ(played.size(), (48000 + kFrames) * 2);
  for (size_t i = kFrames * 2; i < 48000 * 2; i += 101) EXPECT_EQ(played[i], 0) << i;

  feed(rtpPacket(kServerSsrc, kL16, 3, 48000 + kFrames + AudioReceiver::kMaxFillFrames + 1, false,
                 payload));
  feed(rtpPacket(kServerSsrc, kL16, 4, 10, false, payload));
  EXPECT_EQ(rx.stats().timestampJumps, 2);
  EXPECT_EQ(rx.stats().filledFrames, int64_t(48000 - kFrames));
  EXPECT_EQ(rx.stats().frames, int64_t(48000 + 3 * kFrames));
}

// Only the negotiated stream is taken: other SSRCs (the video) are left to
// the caller, other payload types of the audio SSRC are dropped, and
// nothing is taken before the server sends or after it stops.
TEST_F(AudioReceiverTest, TakesOnlyTheNegotiatedStream) {
  EXPECT_FALSE(feed(rtpPacket(6000, kL16, 1, 0, false, std::string(4, '\0'))));
  EXPECT_TRUE(feed(rtpPacket(kServerSsrc, 96, 1, 0, false, std::string(4, '\0'))));
  EXPECT_EQ(rx.stats().packets, 0);
  ViewerAudioAnswer off = answer();
  off.sending = false;
  off.ssrcs.clear();
  rx.negotiated(off);
  EXPECT_FALSE(feed(tonePacket(0)));
  EXPECT_TRUE(played.empty());
}

// A payload the server cannot have written is a protocol error, not a
// crash, and a held packet whose payload type a renegotiation dropped is
// skipped.
TEST_F(AudioReceiverTest, BadPayloadsAndDroppedFormats) {
  EXPECT_THROW(feed(rtpPacket(kServerSsrc, kL16, 1, 0, false, std::string(5, '\0'))), ViewerError);
  EXPECT_THROW(feed(rtpPacket(kServerSsrc, kOpus, 2, 0, false, "")), ViewerError);

  AudioReceiver r(kOwnSsrc, nullptr, nullptr);
  r.negotiated(answer());
  r.received(tonePacket(0), now);
  r.received(tonePacket(2, false, kL24), now);
  ViewerAudioAnswer l16Only = answer();
  l16Only.formats = {{kL16, AudioCodec::L16}};
  r.negotiated(l16Only);
  r.flush(now);
  EXPECT_EQ(r.stats().frames, int64_t(kFrames));
}

// Receiver reports for the audio SSRC come after kReportPackets packets, or
// kReportDelayMs after the first unreported one, and carry the loss and
// the last SR.
TEST_F(AudioReceiverTest, ReceiverReportsForTheAudioSsrc) {
  // An SR as the server sends it: NTP time, RTP time, counts, no blocks.
  std::string srBytes("\x80\xC8\x00\x06", 4);
  for (uint32_t v : {kServerSsrc, 0x11223344u, 0x55667788u, 0u, 0u, 0u})
    for (int s = 24; s >= 0; s -= 8) srBytes.push_back(char(v >> s));
  EXPECT_FALSE(rx.received(srBytes, now));

  feed(tonePacket(0));
  EXPECT_EQ(rx.service(now), now + AudioReceiver::kReportDelayMs);
  EXPECT_TRUE(sent.empty());
  now += AudioReceiver::kReportDelayMs;
  rx.service(now);
  ASSERT_EQ(sent.size(), 1u);
  std::vector<RtcpPacket> rr = readRtcp(sent[0]);
  ASSERT_EQ(rr.size(), 1u);
  EXPECT_EQ(rr[0].type, RtcpPacket::kRr);
  EXPECT_EQ(rr[0].ssrc, kOwnSsrc);
  ASSERT_EQ(rr[0].blocks.size(), 1u);
  EXPECT_EQ(rr[0].blocks[0].stats.ssrc, kServerSsrc);
  EXPECT_EQ(rr[0].blocks[0].lsr, 0x33445566u);
  EXPECT_EQ(rr[0].blocks[0].dlsr, uint32_t(AudioReceiver::kReportDelayMs * 65536 / 1000));

  // Packet 1 lost among kReportPackets more.
  for (int n = 2; n < 2 + AudioReceiver::kReportPackets; n++) feed(tonePacket(n));
  ASSERT_EQ(sent.size(), 2u);
  rr = readRtcp(sent[1]);
  ASSERT_EQ(rr.size(), 1u);
  EXPECT_EQ(rr[0].blocks[0].stats.extendedHighestSeq, 1000u + 1 + AudioReceiver::kReportPackets);
  EXPECT_EQ(rr[0].blocks[0].stats.cumulativeLost, 1);
  EXPECT_EQ(rx.stats().reportsSent, 2);

  // With nothing heard it still reports now and then, so that a server
  // that stopped sending to it learns it is there.
  EXPECT_EQ(rx.service(now), now + AudioReceiver::kQuietReportMs);
  now += AudioReceiver::kQuietReportMs;
  rx.service(now);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(readRtcp(sent[2])[0].type, RtcpPacket::kRr);

  rx.bye();
  rr = readRtcp(sent.back());
  ASSERT_EQ(rr.size(), 1u);
  EXPECT_EQ(rr[0].type, RtcpPacket::kBye);
}

// Opus end to end: a libopus tone in crafted RTP, two packets swapped,
// plays at its pitch; a BYE of the server's SSRC starts the stream anew, so
// that a new sequence and timestamp base is neither late nor a jump.
TEST_F(AudioReceiverTest, OpusStreamPlaysItsTone) {
  std::vector<std::string> payloads = audiotest::opusTone(960, 30);
  ASSERT_EQ(payloads.size(), 30u);
  std::vector<std::string> packets;
  for (int n = 0; n < 30; n++)
    packets.push_back(
        rtpPacket(kServerSsrc, kOpus, uint16_t(n), uint32_t(n) * 960, n == 0, payloads[size_t(n)]));
  std::swap(packets[20], packets[21]);
  for (const std::string& p : packets) feed(p);
  EXPECT_EQ(rx.stats().frames, 30 * 960);
  EXPECT_EQ(rx.stats().lost, 0);
  EXPECT_EQ(rx.stats().filledFrames, 0);
  std::vector<int32_t> settled(played.begin() + 4800 * 2, played.end());
  EXPECT_NEAR(estimateFrequency(settled, 2, 0, 48000), 1000, 10);
  EXPECT_GT(audiotest::rmsLevel(settled), 0.2);

  std::string bye("\x81\xCB\x00\x01", 4);
  for (int s = 24; s >= 0; s -= 8) bye.push_back(char(kServerSsrc >> s));
  EXPECT_FALSE(feed(bye));
  feed(rtpPacket(kServerSsrc, kL16, 40000, 7, false, std::string(8, '\0')));
  EXPECT_EQ(rx.stats().frames, 30 * 960 + 2);
  EXPECT_EQ(rx.stats().late, 0);
  EXPECT_EQ(rx.stats().timestampJumps, 0);
}

// The server's pause notices as its audio track writes them, from `from`.
std::string pausedNotice(uint32_t from, uint16_t id) {
  std::string d("\x89\xCD\x00\x05", 4);
  for (uint32_t v : {from, 0u, from, uint32_t(0x20010000u | id), 7u})
    for (int s = 24; s >= 0; s -= 8) d.push_back(char(v >> s));
  return d;
}
std::string resumeAck(uint32_t from, uint16_t id) {
  std::string d("\x80\xCC\x00\x03", 4);
  for (int s = 24; s >= 0; s -= 8) d.push_back(char(from >> s));
  d += "RFB6";
  d.push_back(char(id >> 8));
  d.push_back(char(id & 0xFF));
  return d + std::string(2, '\0');
}

// PAUSE and RESUME go from the viewer's audio SSRC to the server's audio
// stream, are repeated until the server's notice or acknowledgement from
// that stream, and a notice from another SSRC (the video's) is not taken.
TEST_F(AudioReceiverTest, PauseAndResumeAimAtTheAudioStream) {
  // The requests sent since the last look: "KIND SENDER TARGET".
  auto requests = [this]() {
    auto be32 = [](const std::string& d, size_t at) {
      return std::to_string(uint32_t(uint8_t(d[at])) << 24 | uint32_t(uint8_t(d[at + 1])) << 16 |
                            uint32_t(uint8_t(d[at + 2])) << 8 | uint8_t(d[at + 3]));
    };
    std::vector<std::string> out;
    for (const std::string& d : sent)
      if (d.size() == 20 && uint8_t(d[0]) == 0x89 && uint8_t(d[1]) == 205)
        out.push_back(std::string(uint8_t(d[16]) >> 4 ? "RESUME " : "PAUSE ") + be32(d, 4) + " " +
                      be32(d, 12));
    sent.clear();
    return out;
  };
  const std::string pause = "PAUSE 77 5000", resume = "RESUME 77 5000";
  feed(tonePacket(0));
  sent.clear();
  rx.requestPause(now);
  EXPECT_EQ(requests(), std::vector<std::string>{pause});
  EXPECT_EQ(rx.stats().pausesSent, 1);

  // Unanswered: repeated when due; a notice of another SSRC changes nothing.
  int64_t due = rx.service(now);
  EXPECT_EQ(due, now + PauseRequester::kFirstRetryMs);
  EXPECT_FALSE(feed(pausedNotice(kServerSsrc + 1, 0)));
  EXPECT_FALSE(rx.serverPaused());
  now = due;
  rx.service(now);
  EXPECT_EQ(requests(), std::vector<std::string>{pause});
  EXPECT_FALSE(feed(pausedNotice(kServerSsrc, 0)));
  EXPECT_TRUE(rx.serverPaused());
  EXPECT_EQ(rx.stats().pausedNotices, 1);
  EXPECT_EQ(rx.service(now + 60000), -1);
  EXPECT_TRUE(requests().empty());

  rx.requestResume(now);
  EXPECT_EQ(requests(), std::vector<std::string>{resume});
  EXPECT_FALSE(feed(resumeAck(kServerSsrc, 0)));
  EXPECT_EQ(rx.stats().resumeAcks, 1);
  EXPECT_FALSE(rx.serverPaused());
  // Nothing more is asked; only the regular report is still due.
  int64_t next = rx.service(now + 60000);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(rx.service(now + 60000), next);
}

// The arrival hook sees each packet of the stream as it comes, duplicates
// and reordered ones too, with its negotiated codec; packets outside the
// stream are not its.
TEST_F(AudioReceiverTest, ArrivalSeesEachPacketOfTheStream) {
  std::vector<std::string> seen;
  rx.setArrival([&seen](const RtpHeader& h, AudioCodec codec, int64_t at) {
    seen.push_back(std::to_string(at) + " " + std::to_string(h.seq) + " " +
                   std::to_string(h.timestamp) + " " + (h.marker ? "1" : "0") + " " +
                   audioEncodingName(codec));
  });
  feed(tonePacket(1));
  now++;
  feed(tonePacket(0, true));
  feed(tonePacket(0, true));
  feed(tonePacket(2, false, kL24));
  feed(rtpPacket(kServerSsrc, 96, 7, 0, false, std::string(4, '\0')));
  feed(rtpPacket(6000, kL16, 7, 0, false, std::string(4, '\0')));
  EXPECT_EQ(seen, (std::vector<std::string>{"1000 1001 90480 0 L16", "1001 1000 90000 1 L16",
                                            "1001 1000 90000 1 L16", "1001 1002 90960 0 L24"}));
}

}  // namespace
}  // namespace refviewer
