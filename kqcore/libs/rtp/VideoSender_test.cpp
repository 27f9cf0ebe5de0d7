#include "kqcore/libs/rtp/VideoSender.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/libs/rtp/VideoSenderFakes_test.h"

namespace rtp {
namespace test {
namespace {

rfb::Region rect(int x1, int y1, int x2, int y2) {
  return rfb::Region(rfb::Rect(x1, y1, x2, y2));
}

// Horizontal bands 16 rows high across the screen, one packet each.
rfb::Region band(int index) {
  return rect(0, 16 * index, 128, 16 * index + 16);
}

// `count` (up to 8) tiles with gaps between them: as many rectangles, so
// as many packets.
rfb::Region tiles(int count) {
  rfb::Region r;
  for (int i = 0; i < count; i++) {
    int x = 32 * (i % 4), y = 32 * (i / 4);
    r.unionWith(rect(x, y, x + 16, y + 16));
  }
  return r;
}

// A packet as a packetiser would hand it over, header included.
VideoPacket madePacket(uint32_t ssrc, uint32_t extSeq, const rfb::Region& region, bool marker) {
  VideoPacket p;
  uint8_t* d = p.buf.data();
  std::memset(d, 0, 112);
  d[0] = 0x80;
  d[1] = uint8_t(96 | (marker ? 0x80 : 0));
  d[2] = uint8_t(extSeq >> 8);
  d[3] = uint8_t(extSeq);
  d[8] = uint8_t(ssrc >> 24);
  d[9] = uint8_t(ssrc >> 16);
  d[10] = uint8_t(ssrc >> 8);
  d[11] = uint8_t(ssrc);
  p.buf.setLength(112);
  p.region = region;
  p.extSeq = extSeq;
  p.marker = marker;
  return p;
}

TEST_F(VideoSenderTest, FramesBecomePacketsOnTheWire) {
  start();
  ASSERT_EQ(source.starts, 1);
  EXPECT_TRUE(sender->active());
  EXPECT_TRUE(sender->encoderReady());

  // Unaligned changes go out as the encoder's whole tiles.
  deliver(rect(1, 1, 5, 5).united(band(2)));
  std::vector<WirePacket> sent = takeRtp();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(uint16_t(sent[1].seq), uint16_t(sent[0].seq + 1));
  EXPECT_FALSE(sent[0].marker);
  EXPECT_TRUE(sent[1].marker);
  for (const WirePacket& p : sent) {
    EXPECT_EQ(p.ssrc, track->ssrc());
    EXPECT_EQ(p.size, size_t(RtpPacket::kHeaderSize + factory.packetBytes));
  }
  // The queue drained, so the next frame is already asked for.
  EXPECT_EQ(source.starts, 2);
  EXPECT_EQ(sender->frameState(), VideoSender::ST_GRABBING);

  int clockRate = 0;
  uint32_t packets = 0, octets = 0;
  uint8_t buf[64];
  RtcpWriter w(buf, sizeof(buf));
  ASSERT_TRUE(sender->senderInfo(clockRate, packets, octets, w));
  EXPECT_EQ(clockRate, 90000);
  EXPECT_EQ(packets, 2u);
  EXPECT_EQ(octets, 2u * uint32_t(RtpPacket::kHeaderSize + factory.packetBytes));

  // NACKing the first packet gives back the tile, not the 4x4 pixels.
  uint16_t first = sent[0].seq;
  sender->nack(1, &first);
  EXPECT_EQ(source.lostWith(false, true), rect(0, 0, 16, 16));
}

TEST_F(VideoSenderTest, ColourMapRangeWidensAndRestartsWithEachFrame) {
  start();
  EXPECT_EQ(sender->addColourMapRange(10, 5), 0u);
  EXPECT_EQ(sender->colourMapEnd(), 15u);
  EXPECT_EQ(sender->addColourMapRange(20, 2), 0u);
  EXPECT_EQ(sender->colourMapEnd(), 22u);
  deliver(band(0));
  EXPECT_EQ(sender->colourMapFirst(), 0u);
  EXPECT_EQ(sender->colourMapEnd(), 0u);
}

// Over any one-second window the media stays within the cap plus 5%,
// however often the viewer reports (each report acknowledging all that
// was sent), and it keeps sending all along rather than stalling.
TEST_F(VideoSenderTest, PacingNeverExceedsTheCap) {
  constexpr int kRate = 100000;
  ParamOverride cap(VideoSender::maxSendRateParam(), "100000");
  factory.packetBytes = 1200;
  start();
  std::vector<WirePacket> all;
  int ms = 0;
  // Reports every 100 ms for two seconds, then every 20 ms.
  for (int every : {100, 20}) {
    for (int end = ms + 2000; ms < end; ms++) {
      if (sender->frameState() == VideoSender::ST_GRABBING) deliver(tiles(8));
      advanceMs(1);
      std::vector<WirePacket> now = takeRtp();
      all.insert(all.end(), now.begin(), now.end());
      if (ms % every == 0 && !all.empty()) ack(all.back().seq);
    }
  }
  ASSERT_FALSE(all.empty());
  constexpr plat::Time kWindow = plat::kTimeUnitsPerSec;
  size_t total = 0;
  for (size_t i = 0; i < all.size(); i++) {
    size_t bytes = 0;
    for (size_t j = i; j < all.size() && all[j].at < all[i].at + kWindow; j++) bytes += all[j].size;
    EXPECT_LE(bytes, size_t(kRate) * 105 / 100) << "window from packet " << i;
    total += all[i].size;
  }
  EXPECT_GE(total, size_t(kRate) * 3);
}

enum class Held { kInFlight, kTimedOut, kPossiblyLost };
struct NackCase {
  const char* name;
  Held held;
  std::vector<int> nacked;  // offsets from the frame's first packet
  std::vector<int> bands;   // the bands expected back
};

class VideoSenderNackTest : public VideoSenderTest, public testing::WithParamInterface<NackCase> {};

TEST_P(VideoSenderNackTest, MarksExactlyTheLostPacketsArea) {
  const NackCase& c = GetParam();
  start();
  const rfb::Region parts[] = {band(0), band(2), rect(0, 48, 64, 64)};
  deliver(parts[0].united(parts[1]).united(parts[2]));
  std::vector<WirePacket> sent = takeRtp();
  ASSERT_EQ(sent.size(), 3u);
  uint16_t first = sent[0].seq;
  if (c.held == Held::kTimedOut) {
    advanceMs(1000);
    ASSERT_EQ(sender->timedOutPackets(), 3u);
  }
  if (c.held == Held::kPossiblyLost) {
    // Two of the frame's packets arrive as far as the report knows, with
    // two losses: both may be lost. The frame is not complete yet.
    ack(uint16_t(first + 1), 2);
    ASSERT_EQ(sender->possiblyLostPackets(), 2u);
  }
  size_t lostBefore = sender->possiblyLostPackets();
  source.lost.clear();
  std::vector<uint16_t> seqs;
  for (int o : c.nacked) seqs.push_back(uint16_t(first + o));
  sender->nack(int(seqs.size()), seqs.data());
  rfb::Region expected;
  for (int b : c.bands) expected.unionWith(parts[b]);
  EXPECT_EQ(source.lostWith(false, true), expected);
  for (const RegionLost& l : source.lost) EXPECT_FALSE(l.refresh);
  if (c.held == Held::kPossiblyLost) {
    size_t found = 0;
    for (int o : c.nacked) found += (o >= 0 && o < 2) ? 1 : 0;
    EXPECT_EQ(sender->possiblyLostPackets(), lostBefore - found);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VideoSenderNackTest,
    testing::Values(NackCase{"MiddleInFlight", Held::kInFlight, {1}, {1}},
                    NackCase{"FirstAndLastInFlight", Held::kInFlight, {0, 2}, {0, 2}},
                    NackCase{"OlderThanAllIsNotFound", Held::kInFlight, {-1}, {}},
                    NackCase{"NewerThanAllIsNotFound", Held::kInFlight, {3}, {}},
                    NackCase{"TimedOut", Held::kTimedOut, {0, 1}, {0, 1}},
                    NackCase{"PossiblyLostLeavesTheList", Held::kPossiblyLost, {0}, {0}},
                    NackCase{"PossiblyLostAndInFlight", Held::kPossiblyLost, {1, 2}, {1, 2}}),
    [](const testing::TestParamInfo<NackCase>& i) { return std::string(i.param.name); });

TEST_F(VideoSenderTest, ReportWithLessLossGivesADeliverySampleAndKeepsTheLists) {
  start();
  deliver(tiles(3));
  std::vector<WirePacket> sent = takeRtp();
  ASSERT_EQ(sent.size(), 3u);
  uint16_t last = sent[2].seq;
  ack(uint16_t(last - 1), 1);
  // The round-trip estimate is kept with the transport for the next sender.
  EXPECT_EQ(reinterpret_cast<intptr_t>(dgram->att), sender->bbr().rtprop());
  size_t possiblyLost = sender->possiblyLostPackets();
  size_t inFlight = sender->inFlightPackets();
  int64_t delivered = sender->bbr().delivered();
  // The same highest number, one loss fewer: it was only late.
  ack(uint16_t(last - 1), 0);
  EXPECT_EQ(sender->possiblyLostPackets(), possiblyLost);
  EXPECT_EQ(sender->inFlightPackets(), inFlight);
  EXPECT_GT(sender->bbr().delivered(), delivered);
  // A report from the past changes nothing.
  delivered = sender->bbr().delivered();
  ack(uint16_t(last - 2), 0);
  EXPECT_EQ(sender->inFlightPackets(), inFlight);
  EXPECT_EQ(sender->bbr().delivered(), delivered);
}

TEST_F(VideoSenderTest, UnNackedLossesOfAnAcknowledgedFrameAreMarkedAgain) {
  start();
  deliver(band(0).united(band(2)));
  std::vector<WirePacket> sent = takeRtp();
  ASSERT_EQ(sent.size(), 2u);
  source.lost.clear();
  // The whole frame acknowledged with both packets lost and no NACK seen.
  ack(sent[1].seq, 2);
  EXPECT_EQ(source.lostWith(false, true), band(0).united(band(2)));
  EXPECT_EQ(sender->possiblyLostPackets(), 0u);
}

enum class Trigger { kLostCopyRect, kRetransmitTimeout };
class VideoSenderKeyFrameTest : public VideoSenderTest,
                                public testing::WithParamInterface<Trigger> {};

TEST_P(VideoSenderKeyFrameTest, RefreshesTheScreenInSlices) {
  start();
  deliver(band(1), rect(32, 0, 64, 16), 32, 0);
  std::vector<WirePacket> sent = takeRtp();
  ASSERT_EQ(sent.size(), 2u);
  if (GetParam() == Trigger::kLostCopyRect) {
    uint16_t copySeq = sent[0].seq;
    sender->nack(1, &copySeq);
    // A copy cannot be repaired by sending its area again.
    EXPECT_EQ(source.lostWith(false, true), rect(32, 0, 64, 16));
    ack(sent[1].seq, 1);
  } else {
    advanceMs(1000);
    EXPECT_EQ(sender->timedOutPackets(), 2u);
  }
  ASSERT_TRUE(sender->keyTimer().isArmed());
  EXPECT_EQ(sender->keyTimer().getInterval(), 2000);
  EXPECT_TRUE(sender->keyRegion().isEmpty());
  source.lost.clear();
  advanceMs(2000);
  // The key frame starts with its first slice: 128 x 64 / 15 pixels, as
  // whole rows.
  EXPECT_EQ(sender->keyRegion(), rfb::Region(FakeVideoSource::screen));
  EXPECT_EQ(source.lostWith(false, false), rect(0, 0, 128, 5));

  // Each frame covers what was asked for, rounded to tiles; the next
  // request asks for the next slice, until the screen is done.
  for (int b = 0; b < 4 && !sender->keyRegion().isEmpty(); b++) {
    source.lost.clear();
    ASSERT_EQ(sender->frameState(), VideoSender::ST_GRABBING);
    deliver(rect(0, 16 * b, 128, 16 * b + 5));
    std::vector<WirePacket> out = takeRtp();
    if (!out.empty()) ack(out.back().seq);
    if (b < 3) {
      EXPECT_EQ(source.lostWith(false, false), rect(0, 16 * b + 16, 128, 16 * b + 21));
    }
  }
  EXPECT_TRUE(sender->keyRegion().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Triggers, VideoSenderKeyFrameTest,
                         testing::Values(Trigger::kLostCopyRect, Trigger::kRetransmitTimeout));

class VideoSenderCopyTest : public VideoSenderTest, public testing::WithParamInterface<bool> {};

TEST_P(VideoSenderCopyTest, ACopyFromAreaNotYetRefreshedIsSentAsChanged) {
  bool keyFrameRunning = GetParam();
  ParamOverride frames(VideoSender::keyIntervalFramesParam(), keyFrameRunning ? "1" : "10000");
  ParamOverride ms(VideoSender::keyIntervalMsParam(), keyFrameRunning ? "1" : "1000000");
  start();
  // A partial frame: with an interval of one frame the next request starts
  // a key frame.
  deliver(band(3));
  takeRtp();
  ASSERT_EQ(!sender->keyRegion().isEmpty(), keyFrameRunning);
  // Band 0 moves down to band 1; band 2 changed. While the key frame has not
  // yet refreshed band 0, the copy would carry stale pixels: band 1 goes
  // as changed pixels and joins band 2 in one rectangle.
  deliver(band(2), band(1), 0, 16);
  std::vector<WirePacket> sent = takeRtp();
  EXPECT_EQ(sent.size(), keyFrameRunning ? 1u : 2u);
  if (keyFrameRunning) {
    EXPECT_EQ(sender->keyRegion(), band(0).united(band(3)));
  }
}

INSTANTIATE_TEST_SUITE_P(KeyFrame, VideoSenderCopyTest, testing::Bool());

struct FirCase {
  const char* name;
  bool keyFrames;
  bool ours;
};
class VideoSenderFirTest : public VideoSenderTest, public testing::WithParamInterface<FirCase> {};

TEST_P(VideoSenderFirTest, MarksTheWholeScreenFresh) {
  const FirCase& c = GetParam();
  ParamOverride keys(VideoSender::keyFramesEnabledParam(), c.keyFrames ? "1" : "0");
  // Without the full-screen frame a key frame would be due at once.
  ParamOverride frames(VideoSender::keyIntervalFramesParam(), "1");
  ParamOverride ms(VideoSender::keyIntervalMsParam(), "50");
  start();
  uint32_t ssrcs[] = {12345, c.ours ? track->ssrc() : 54321};
  sender->fir(2, ssrcs);
  if (!c.ours) {
    EXPECT_TRUE(source.lost.empty());
    return;
  }
  EXPECT_EQ(source.lostWith(true, true), rfb::Region(FakeVideoSource::screen));
  // The refreshed screen counts as the key frame: no slices follow it.
  deliver(rfb::Region(FakeVideoSource::screen));
  EXPECT_TRUE(sender->keyRegion().isEmpty());
  // A partial frame once the interval has passed: now a key frame is due,
  // when they are on.
  advanceMs(60);
  ASSERT_EQ(sender->frameState(), VideoSender::ST_GRABBING);
  deliver(band(0));
  EXPECT_EQ(sender->keyRegion().isEmpty(), !c.keyFrames);
  if (!c.keyFrames) {
    EXPECT_FALSE(sender->keyTimer().isArmed());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, VideoSenderFirTest,
                         testing::Values(FirCase{"Ours", true, true},
                                         FirCase{"OursWithoutKeyFrames", false, true},
                                         FirCase{"Another", true, false}),
                         [](const testing::TestParamInfo<FirCase>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(VideoSenderTest, PauseStopsMediaAndResumeRefreshes) {
  start();
  deliver(band(0));
  std::vector<WirePacket> sent = takeRtp();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sender->frameState(), VideoSender::ST_GRABBING);
  int starts = source.starts;

  RtcpReader::Record r = pauseRequest(*track);
  track->pauseResumeRequest(r);
  // Nothing queued or being encoded: paused at once, after the last packet.
  EXPECT_EQ(track->pauseState(), Track::kPaused);
  bool pausedSent = false;
  for (const RtcpReader::Record& s : dgram->sentRecords())
    if (s.pauseResume == RtcpReader::PAUSED && s.packetType == kRtcpRtpfb) {
      pausedSent = true;
      EXPECT_EQ(s.pausedParam, uint32_t(sent[0].seq));
    }
  EXPECT_TRUE(pausedSent);
  EXPECT_FALSE(sender->active());

  // The frame asked for before the pause goes back to the source.
  source.lost.clear();
  deliver(band(2));
  EXPECT_EQ(source.lostWith(false, true), band(2));
  advanceMs(500);
  EXPECT_TRUE(takeRtp().empty());
  EXPECT_EQ(source.starts, starts);

  r.pauseResume = RtcpReader::RESUME;
  track->pauseResumeRequest(r);
  EXPECT_TRUE(sender->active());
  EXPECT_EQ(source.starts, starts + 1);
  deliver(band(2));
  EXPECT_EQ(takeRtp().size(), 1u);
}

TEST_F(VideoSenderTest, APauseWaitsForTheQueueToDrain) {
  // Slow enough that a frame takes a while to leave.
  ParamOverride cap(VideoSender::maxSendRateParam(), "4000");
  start();
  deliver(tiles(8));
  ASSERT_GT(sender->queuedPackets(), 0u);
  RtcpReader::Record r = pauseRequest(*track);
  track->pauseResumeRequest(r);
  EXPECT_EQ(track->pauseState(), Track::kPausing);
  std::vector<WirePacket> sent;
  for (int i = 0; i < 100 && track->pauseState() == Track::kPausing; i++) {
    advanceMs(100);
    std::vector<WirePacket> now = takeRtp();
    sent.insert(sent.end(), now.begin(), now.end());
  }
  ASSERT_EQ(track->pauseState(), Track::kPaused);
  EXPECT_EQ(sender->queuedPackets(), 0u);
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent.back().marker);
  EXPECT_EQ(track->pausedParam(), uint32_t(sent.back().seq));
}

TEST_F(VideoSenderTest, NacksAreRepairedAfterTheFrameNumbersWrapWithoutKeyFrames) {
  ParamOverride keys(VideoSender::keyFramesEnabledParam(), "0");
  start();
  // More frames than half the 16-bit frame numbers, each acknowledged.
  for (int i = 0; i < 33000; i++) {
    ASSERT_EQ(sender->frameState(), VideoSender::ST_GRABBING) << "frame " << i;
    VideoChanges c;
    c.changed = band(i % 4);
    sender->frameReady(&source.fb, &source.fb, c);
    advanceMs(1);
    std::vector<WirePacket> sent = takeRtp();
    if (!sent.empty()) ack(sent.back().seq);
  }
  deliver(band(1));
  std::vector<WirePacket> sent = takeRtp();
  ASSERT_EQ(sent.size(), 1u);
  source.lost.clear();
  sender->nack(1, &sent[0].seq);
  EXPECT_EQ(source.lostWith(false, true), band(1));
}

TEST_F(VideoSenderTest, ANumberingGapIsLoggedAndSendingGoesOn) {
  os::TestLogCapture::Route route("RtpVideoSender:oscap:100");
  start();
  VideoChanges c;
  c.changed = band(0);
  sender->frameReady(&source.fb, &source.fb, c);
  ASSERT_EQ(sender->frameState(), VideoSender::ST_ENCODING);
  // A batch whose numbers skip, then the packetiser's own frame after it.
  std::vector<VideoPacket> batch = {madePacket(track->ssrc(), 100, band(1), false),
                                    madePacket(track->ssrc(), 105, band(2), false)};
  sender->packetsReady(batch, track->ssrc(), false);
  advanceMs(50);
  std::vector<WirePacket> sent = takeRtp();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].seq, 100);
  EXPECT_EQ(sent[1].seq, 105);
  EXPECT_GE(os::TestLogCapture::instance().count("RTP packet numbers jump from 100 to 105"), 1);
  EXPECT_EQ(sender->frameState(), VideoSender::ST_GRABBING);
  // The lists still find packets on both sides of the gaps.
  uint16_t seqs[] = {105, sent[2].seq};
  std::sort(seqs, seqs + 2, [](uint16_t a, uint16_t b) { return int16_t(uint16_t(a - b)) < 0; });
  source.lost.clear();
  sender->nack(2, seqs);
  EXPECT_EQ(source.lostWith(false, true), band(0).united(band(2)));
}

TEST_F(VideoSenderTest, ResultsForAnotherSsrcFinishTheFrameAndGiveItsAreaBack) {
  start();
  VideoChanges c;
  c.changed = band(0);
  sender->frameReady(&source.fb, &source.fb, c);
  ASSERT_EQ(sender->frameState(), VideoSender::ST_ENCODING);
  std::vector<VideoPacket> stale = {madePacket(track->ssrc() + 1, 0, band(3), true)};
  source.lost.clear();
  sender->packetsReady(stale, track->ssrc() + 1, true);
  EXPECT_EQ(source.lostWith(false, true), band(3));
  // The frame cycle goes on instead of waiting for ever.
  EXPECT_EQ(sender->frameState(), VideoSender::ST_GRABBING);
  runDue();
  EXPECT_TRUE(takeRtp().empty());
}

TEST_F(VideoSenderTest, EndsWithSessionStatisticsAndStopsTheSource) {
  os::TestLogCapture::Route route("RtpDebug:oscap:100");
  start();
  VideoChanges c;
  c.changed = tiles(4);
  sender->frameReady(&source.fb, &source.fb, c);
  // Encoding takes the packetiser 5 ms.
  fakeNow() += 5 * plat::kTimeUnitsPerMs;
  advanceMs(1000);
  peer.reset();
  EXPECT_EQ(source.stops, 1);
  EXPECT_EQ(os::TestLogCapture::instance().count("Session time: 1s"), 1);
  EXPECT_EQ(os::TestLogCapture::instance().count("waiting for changes"), 1);
  EXPECT_EQ(os::TestLogCapture::instance().count("compression:"), 1);
}

TEST_F(VideoSenderTest, AnEncoderThatCannotBeMadeAsksForNoFrames) {
  os::TestLogCapture::Route route("RtpVideoSender:oscap:100");
  factory.failCreate = true;
  start();
  EXPECT_FALSE(sender->encoderReady());
  EXPECT_EQ(source.starts, 0);
  EXPECT_EQ(os::TestLogCapture::instance().count("Error setting up encoder RTP video: no encoder"),
            1);
}

}  // namespace
}  // namespace test
}  // namespace rtp
