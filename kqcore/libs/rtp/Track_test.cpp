/*
 * Drives a negotiated Track by hand and checks what it does in answer. The tests pass it
 * hand-built RTCP records and RTP packets on a fake clock, then read the result from its getters,
 * from the calls the owner's sender recorded, or by parsing the datagrams left in the fake socket.
 * Sent datagrams pile up between steps, so most tests empty them with takeSent() just before the
 * action they judge. Timer-driven output appears only once runDue() or advanceMs() has let the
 * timers fire. Round trips, pause handling and reception statistics are tables, with one row per
 * case.
 */
#include "kqcore/libs/rtp/Track.h"

#include <gtest/gtest.h>

#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/libs/rtp/RtpPacket.h"
#include "kqcore/libs/rtp/RtpTestPeer_test.h"

namespace rtp {
namespace test {
namespace {

// A session whose video and audio tracks both have senders; the viewer sends
// audio from kViewerAudio and receives both.
class TrackTest : public RtpPeerTest {
 protected:
  // attachAudio is set before the exchange runs, so that the first offer and answer already cover
  // an audio sender.
  TrackTest() {
    owner.attachAudio = true;
    answerFirstOffer();
    video = trackOf("video");
    audio = trackOf("audio");
  }

  // Builds the record as if the viewer had sent it to the video track. The target SSRC is read at
  // the time of the call, so a record built before an SSRC change would address the old source.
  RtcpReader::Record pauseResume(uint8_t type, uint16_t id) const {
    RtcpReader::Record r;
    r.packetType = kRtcpRtpfb;
    r.count = kRtcpFmtPauseResume;
    r.senderSsrc = kViewerAudio;
    r.targetSsrc = video->ssrc();
    r.pauseResume = type;
    r.pauseId = id;
    return r;
  }
  // An lsr of 0 is RTCP's way of saying that the reporter has not yet received an SR from us. dlsr
  // counts in 1/65536 s.
  RtcpReader::Record receiverReport(uint32_t lsr, uint32_t dlsr, int32_t lost = 0) const {
    RtcpReader::Record r;
    r.packetType = kRtcpRr;
    r.senderSsrc = kViewerAudio;
    RtcpReportBlock& b = r.reportBlocks.emplace_back();
    b.ssrc = video->ssrc();
    b.lsr = lsr;
    b.dlsr = dlsr;
    b.cumulativeLost = lost;
    return r;
  }
  // The middle 32 bits of the 64-bit NTP time: the shift drops the lower half of the fraction and
  // the cast drops the upper half of the seconds. What remains counts 1/65536 s, the form an LSR
  // field has.
  static uint32_t ntpMiddleAt(plat::Time t) { return uint32_t(ntpFromTime(t) >> 16); }

  // The times at which SRs of `ssrc` went out, dropping what was sent.
  std::vector<plat::Time> srTimesOver(int ms, uint32_t ssrc) {
    std::vector<plat::Time> at;
    for (int i = 0; i < ms; i++) {
      advanceMs(1);
      // Each step is 1 ms, as short as the shortest SR gap, and the list is emptied after each
      // step so that a datagram is counted once. The time comes from the datagram itself, not from
      // the loop counter. A compound packet is judged by its first record, which is where an SR
      // stands.
      for (const FakeDgram::Sent& s : dgram->sent) {
        RtcpReader r;
        r.read(int(s.bytes.size()), s.bytes.data());
        if (r.records().at(0).packetType == kRtcpSr && r.records()[0].senderSsrc == ssrc)
          at.push_back(s.at);
      }
      dgram->sent.clear();
    }
    return at;
  }
  // Yields one gap fewer than there are times, and none for an empty or single-entry list.
  static std::vector<int> gapsMs(const std::vector<plat::Time>& at) {
    std::vector<int> gaps;
    for (size_t i = 1; i < at.size(); i++)
      gaps.push_back(int((at[i] - at[i - 1]) / plat::kTimeUnitsPerMs));
    return gaps;
  }

  Track* video = nullptr;
  Track* audio = nullptr;
};

TEST_F(TrackTest, SenderReportGapsDoubleUpToTenSeconds) {
  plat::Time start = fakeNow();
  // The doubling gaps from 1 to 8192 ms add up to 16383 ms, and two capped gaps bring that to
  // 36383 ms. 36400 ms therefore just takes in the last expected report, while the next one would
  // come at 46383 ms.
  std::vector<plat::Time> at = srTimesOver(36400, video->ssrc());
  ASSERT_FALSE(at.empty());
  EXPECT_EQ(at[0], start);  // at once after the exchange
  EXPECT_EQ(gapsMs(at), (std::vector<int>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096,
                                          8192, 10000, 10000}));
}

TEST_F(TrackTest, ReportWithoutOurSrRestartsTheSchedule) {
  // After 20 s the schedule is inside a 10 s gap, between the reports at 16383 and 26383 ms.
  // Without a restart, the 10 ms watched below would contain no SR.
  srTimesOver(20000, video->ssrc());
  plat::Time restart = fakeNow();
  video->reportReceived(receiverReport(0, 0), fakeNow());
  std::vector<plat::Time> at = srTimesOver(10, video->ssrc());
  // Reports at 0, 1, 3 and 7 ms fall inside the window; the next, at 15 ms, does not.
  ASSERT_EQ(at.size(), 4u);
  EXPECT_EQ(at[0], restart);
  EXPECT_EQ(gapsMs(at), (std::vector<int>{1, 2, 4}));
}

TEST_F(TrackTest, SenderReportCarriesTimesCountsNameAndPause) {
  takeSent();
  // Far enough into the clock that now x 90000 no longer fits 64 bits.
  fakeNow() = plat::Time(1) << 58;
  // Brings the track to the paused state first, because the PAUSED record expected behind the SR
  // and SDES carries the sequence number given to pauseCompleted.
  video->pauseResumeRequest(pauseResume(RtcpReader::PAUSE, video->pauseId()));
  video->pauseCompleted(4321);
  takeSent();
  // A report with no LSR restarts the SR schedule, which makes an SR due at the current fake time,
  // so the expected timestamps can be computed exactly.
  video->reportReceived(receiverReport(0, 0), fakeNow());
  runDue();
  // The video track's datagram among those the due timers sent.
  std::vector<RtcpReader::Record> sent;
  for (const FakeDgram::Sent& d : dgram->sent) {
    RtcpReader r;
    r.read(int(d.bytes.size()), d.bytes.data());
    if (r.records().at(0).senderSsrc == video->ssrc()) sent = r.records();
  }
  ASSERT_EQ(sent.size(), 3u);
  const RtcpReader::Record& sr = sent[0];
  EXPECT_EQ(sr.packetType, kRtcpSr);
  EXPECT_EQ(sr.senderSsrc, video->ssrc());
  EXPECT_EQ(sr.ntp, ntpFromTime(fakeNow()));
  // Converts 100-ns units to the 90 kHz video clock: one second is 10000000 units and gives 90000.
  // Multiplying before dividing keeps the precision but needs 128 bits; the RTP timestamp is the
  // low 32 bits of the result.
  unsigned __int128 units = static_cast<unsigned __int128>(fakeNow()) * 90000 / 10000000;
  EXPECT_EQ(sr.rtpTimestamp, uint32_t(units));
  EXPECT_EQ(sr.packetCount, 7u);
  EXPECT_EQ(sr.octetCount, 700u);
  EXPECT_EQ(sent[1].packetType, kRtcpSdes);
  EXPECT_STREQ(sent[1].sdesChunks.at(0).items.at(0).text, video->cname());
  EXPECT_EQ(video->cname().length(), 16);
  EXPECT_EQ(sent[2].pauseResume, RtcpReader::PAUSED);
  EXPECT_EQ(sent[2].pausedParam, 4321u);
}

struct RoundTripCase {
  const char* name;
  int lsrAgoMs;  // when our SR left, seen from now
  int dlsrMs;    // how long the viewer held it
  plat::Time rtt;
};

class RoundTripTest : public TrackTest, public testing::WithParamInterface<RoundTripCase> {};

TEST_P(RoundTripTest, ComesFromTheReportBlock) {
  const RoundTripCase& c = GetParam();
  plat::Time sent = fakeNow() - plat::Time(c.lsrAgoMs) * plat::kTimeUnitsPerMs;
  // For the plain case 60 ms becomes 3932 units, rounded down from 3932.16. The round trip is then
  // 100 - 60 = 40 ms, and the tolerance below absorbs such rounding.
  uint32_t dlsr = uint32_t(int64_t(c.dlsrMs) * 65536 / 1000);
  video->reportReceived(receiverReport(ntpMiddleAt(sent), dlsr), fakeNow());
  ASSERT_EQ(owner.video.rtts.size(), 1u);
  EXPECT_NEAR(double(owner.video.rtts[0]), double(c.rtt), 2 * plat::kTimeUnitsPerMs) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoundTripTest,
    testing::Values(RoundTripCase{"plain", 100, 60, 40 * plat::kTimeUnitsPerMs},
                    // A viewer clock slightly ahead gives no round trip, not 60 s.
                    RoundTripCase{"negative", 10, 30, 0},
                    RoundTripCase{"capped", 90000, 0, 60 * plat::kTimeUnitsPerSec}));

TEST_F(TrackTest, ImplausibleLossAsksForANewSsrc) {
  uint32_t before = video->ssrc();
  video->reportReceived(receiverReport(ntpMiddleAt(fakeNow()), 0, 4194304), fakeNow());
  EXPECT_NE(video->pendingSsrc(), 0u);
  EXPECT_EQ(peer->sdpPending(), RtpPeerConnection::SdpPending::OFFER);
  runDue();
  ASSERT_EQ(owner.offers.size(), 1u);
  // Sending the offer does not switch the source yet: the replacement is still only pending and
  // the old SSRC stays in use.
  EXPECT_EQ(video->ssrc(), before);
}

TEST_F(TrackTest, OwnSsrcFromTheViewerIsACollision) {
  uint32_t old = video->ssrc();
  takeSent();
  video->ownSsrcReceived();
  // Unlike the implausible loss report, a collision changes the SSRC at once. The BYE must
  // therefore name the old value, and a new offer follows to announce the change.
  EXPECT_NE(video->ssrc(), old);
  EXPECT_NE(video->ssrc(), 0u);
  std::vector<RtcpReader::Record> sent = takeSent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].packetType, kRtcpBye);
  EXPECT_EQ(sent[0].byeSsrcs.at(0), old);
  EXPECT_STREQ(sent[0].byeReason, "Collision detected");
  runDue();
  EXPECT_EQ(owner.offers.size(), 1u);
}

// PAUSE/RESUME as the media sender sees them.
enum class Sent { None, Refused, Paused };
// One row of the pause table: the state to start from, the request, and everything observable
// afterwards. A stale request carries a PauseID other than the track's current one.
struct PauseCase {
  const char* name;
  uint32_t from;
  uint8_t request;
  bool staleId;
  uint32_t to;
  Sent sent;      // besides the RESUME acknowledgement
  int told;       // pauseStateChanged calls
  int idAdvance;  // of the track's PauseID
};

class PauseResumeTest : public TrackTest, public testing::WithParamInterface<PauseCase> {};

TEST_P(PauseResumeTest, FollowsTheTable) {
  const PauseCase& c = GetParam();
  // The starting state is reached through real requests: one PAUSE gives kPausing, and
  // pauseCompleted then gives kPaused. The 1234 passed there is the value a repeated PAUSED must
  // report.
  if (c.from != Track::kPlaying)
    video->pauseResumeRequest(pauseResume(RtcpReader::PAUSE, video->pauseId()));
  if (c.from == Track::kPaused) video->pauseCompleted(1234);
  ASSERT_EQ(video->pauseState(), c.from);
  takeSent();
  int toldBefore = owner.video.pauseChanges;
  uint16_t id = video->pauseId();
  uint16_t requestId = uint16_t(id + (c.staleId ? 7 : 0));

  video->pauseResumeRequest(pauseResume(c.request, requestId));

  EXPECT_EQ(video->pauseState(), c.to) << c.name;
  EXPECT_EQ(owner.video.pauseChanges - toldBefore, c.told) << c.name;
  EXPECT_EQ(video->pauseId(), uint16_t(id + c.idAdvance)) << c.name;
  std::vector<RtcpReader::Record> sent = takeSent();
  if (c.request == RtcpReader::RESUME) {
    // The acknowledgement comes first and echoes the request's PauseID.
    ASSERT_FALSE(sent.empty()) << c.name;
    EXPECT_EQ(sent[0].packetType, kRtcpApp);
    EXPECT_EQ(sent[0].appName, kRtcpAppName);
    EXPECT_EQ(sent[0].appValue, requestId);
    EXPECT_EQ(sent[0].senderSsrc, video->ssrc());
    // With the acknowledgement removed, the rest can be compared with the same expectations for
    // PAUSE and RESUME.
    sent.erase(sent.begin());
  }
  switch (c.sent) {
    case Sent::None:
      EXPECT_TRUE(sent.empty()) << c.name;
      break;
    case Sent::Refused:
      ASSERT_EQ(sent.size(), 1u) << c.name;
      EXPECT_EQ(sent[0].pauseResume, RtcpReader::REFUSED);
      // A refusal carries the track's current PauseID rather than the one requested, which tells
      // the requester what to use next.
      EXPECT_EQ(sent[0].pauseId, id);
      EXPECT_EQ(sent[0].senderSsrc, video->ssrc());
      EXPECT_EQ(sent[0].targetSsrc, video->ssrc());
      break;
    case Sent::Paused:
      ASSERT_EQ(sent.size(), 1u) << c.name;
      EXPECT_EQ(sent[0].pauseResume, RtcpReader::PAUSED);
      EXPECT_EQ(sent[0].pausedParam, 1234u);
      break;
  }
}

constexpr uint8_t kPause = RtcpReader::PAUSE;
constexpr uint8_t kResume = RtcpReader::RESUME;
constexpr uint32_t kPlay = Track::kPlaying;
constexpr uint32_t kPausing = Track::kPausing;
constexpr uint32_t kPaused = Track::kPaused;

// In these rows the PauseID advances only when a completed pause is resumed; cancelling a pause
// that is still in progress keeps it. A stale RESUME is acknowledged even so, and is refused when
// paused but not when already playing.
INSTANTIATE_TEST_SUITE_P(
    Table, PauseResumeTest,
    testing::Values(
        PauseCase{"pause playing", kPlay, kPause, false, kPausing, Sent::None, 1, 0},
        PauseCase{"pause pausing", kPausing, kPause, false, kPausing, Sent::None, 0, 0},
        PauseCase{"pause paused", kPaused, kPause, false, kPaused, Sent::Paused, 0, 0},
        PauseCase{"resume playing", kPlay, kResume, false, kPlay, Sent::None, 0, 0},
        // The sender hears it, or it would finish the pause anyway.
        PauseCase{"resume pausing", kPausing, kResume, false, kPlay, Sent::None, 1, 0},
        PauseCase{"resume paused", kPaused, kResume, false, kPlay, Sent::None, 1, 1},
        PauseCase{"stale pause playing", kPlay, kPause, true, kPlay, Sent::Refused, 0, 0},
        PauseCase{"stale pause paused", kPaused, kPause, true, kPaused, Sent::Refused, 0, 0},
        PauseCase{"stale resume playing", kPlay, kResume, true, kPlay, Sent::None, 0, 0},
        PauseCase{"stale resume paused", kPaused, kResume, true, kPaused, Sent::Refused, 0, 0}));

TEST_F(TrackTest, AfterAResumeTheNextPauseNeedsTheNextId) {
  uint16_t id = video->pauseId();
  video->pauseResumeRequest(pauseResume(RtcpReader::PAUSE, id));
  video->pauseCompleted(10);
  video->pauseResumeRequest(pauseResume(RtcpReader::RESUME, id));
  ASSERT_EQ(video->pauseState(), Track::kPlaying);
  takeSent();
  // Repeats the PauseID of the finished round, as a delayed duplicate would. It must not stop the
  // sender again; the refusal names id + 1, and a PAUSE with that value is accepted.
  video->pauseResumeRequest(pauseResume(RtcpReader::PAUSE, id));
  EXPECT_EQ(video->pauseState(), Track::kPlaying);
  std::vector<RtcpReader::Record> sent = takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].pauseResume, RtcpReader::REFUSED);
  EXPECT_EQ(sent[0].pauseId, uint16_t(id + 1));
  video->pauseResumeRequest(pauseResume(RtcpReader::PAUSE, uint16_t(id + 1)));
  EXPECT_EQ(video->pauseState(), Track::kPausing);
}

TEST_F(TrackTest, PauseCompletionAfterACancelledPauseIsIgnored) {
  uint16_t id = video->pauseId();
  video->pauseResumeRequest(pauseResume(RtcpReader::PAUSE, id));
  video->pauseResumeRequest(pauseResume(RtcpReader::RESUME, id));
  takeSent();
  // The sender may report its stop after RESUME has already cancelled the pause. Accepting that
  // would leave the track paused and announce it to the peer.
  video->pauseCompleted(99);
  EXPECT_EQ(video->pauseState(), Track::kPlaying);
  EXPECT_TRUE(takeSent().empty());
}

TEST_F(TrackTest, RequestsOnATrackThatDoesNotSendAreIgnored) {
  os::TestLogCapture::Route route("Track:oscap:100");
  video->setSender(nullptr);
  takeSent();
  video->pauseResumeRequest(pauseResume(RtcpReader::RESUME, video->pauseId()));
  // Without a sender not even the acknowledgement goes out, although a playing track would
  // acknowledge the same RESUME.
  EXPECT_TRUE(takeSent().empty());
  EXPECT_EQ(os::TestLogCapture::instance().count("ignoring RESUME request on inactive track"), 1);
}

// Reception statistics of the viewer's audio (opus, 48000 Hz).
struct Arrival {
  uint16_t seq;
  uint32_t timestamp;
  int atMs;  // from the first packet
};
struct StatsCase {
  const char* name;
  plat::Time start;
  std::vector<Arrival> packets;
  uint32_t extHighest;
  int32_t lost;
  uint32_t jitter;
};

class ReceptionTest : public TrackTest, public testing::WithParamInterface<StatsCase> {};

TEST_P(ReceptionTest, CountsLossAndJitter) {
  const StatsCase& c = GetParam();
  for (const Arrival& a : c.packets) {
    RtpPacket p;
    p.valid = true;
    p.payloadType = 111;
    p.ssrc = kViewerAudio;
    p.seq = a.seq;
    p.timestamp = a.timestamp;
    audio->rtpReceived(p, c.start + plat::Time(a.atMs) * plat::kTimeUnitsPerMs);
  }
  EXPECT_EQ(audio->stats().extHighestSeq, c.extHighest) << c.name;
  // Loss is packets expected minus packets received, so a late arrival takes back a loss counted
  // earlier, and a repeat can push the total below zero: 10, 11, 10 gives -1.
  EXPECT_EQ(audio->stats().cumulativeLost, c.lost) << c.name;
  // Jitter is in clock units, 48 per ms. In the timestamp wrap row the last packet is due at 60 ms
  // and arrives at 65, so the result is 5 x 48 = 240.
  EXPECT_EQ(audio->stats().jitter, c.jitter) << c.name;
}

constexpr plat::Time kT0 = 5000 * plat::kTimeUnitsPerSec;
constexpr uint32_t kTsWrap = 0xFFFFFC40;  // 960 below 2^32

// Sequence 1 after 65535 extends to 65536 + 1 = 65537, with number 0 missing. The two gap rows
// mark the limit: a step of 1000 counts as 999 lost, while a step of 1001 is taken as a new start
// and counts none.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceptionTest,
    testing::Values(
        StatsCase{"in order", kT0, {{10, 0, 0}, {11, 960, 20}, {12, 1920, 40}}, 12, 0, 0},
        StatsCase{"sequence wrap with a loss",
                  kT0,
                  {{65534, 0, 0}, {65535, 960, 20}, {1, 2880, 60}},
                  65537,
                  1,
                  0},
        // 21 ms behind its place: 1008 units, taken whole as the first value.
        StatsCase{"reordered", kT0, {{10, 0, 0}, {12, 1920, 40}, {11, 960, 41}}, 12, 0, 1008},
        StatsCase{"late repeat", kT0, {{10, 0, 0}, {11, 960, 20}, {10, 0, 21}}, 11, -1, 1008},
        StatsCase{"largest counted gap", kT0, {{10, 0, 0}, {1010, 960, 20}}, 1010, 999, 0},
        StatsCase{"jump", kT0, {{10, 0, 0}, {1011, 960, 20}, {1012, 1920, 40}}, 1012, 0, 0},
        StatsCase{"timestamp wrap",
                  kT0,
                  {{1, kTsWrap, 0}, {2, 0, 20}, {3, 960, 40}, {4, 1920, 65}},
                  4,
                  0,
                  240},
        // Arrival in clock units overflows 64 bits here: differences stay right.
        StatsCase{
            "late clock", plat::Time(1) << 62, {{1, 0, 0}, {2, 960, 20}, {3, 1920, 40}}, 3, 0, 0}));

TEST_F(TrackTest, ReportBlockFromTheStatistics) {
  for (uint16_t seq : {100, 101, 104}) {
    RtpPacket p;
    p.valid = true;
    p.payloadType = 111;
    p.ssrc = kViewerAudio;
    p.seq = seq;
    audio->rtpReceived(p, fakeNow());
  }
  RtcpReportBlock b = audio->makeReportBlock(fakeNow());
  EXPECT_EQ(b.ssrc, kViewerAudio);
  EXPECT_EQ(b.extHighestSeq, 104u);
  EXPECT_EQ(b.cumulativeLost, 2);
  // From 100 to 104 five packets were expected, and 102 and 103 are missing. The fraction is in
  // 1/256 and rounds down: 2 x 256 / 5 = 102.
  EXPECT_EQ(b.fractionLost, 2 * 256 / 5);
  EXPECT_EQ(b.lsr, 0u);
  // The interval restarts.
  EXPECT_EQ(audio->makeReportBlock(fakeNow()).fractionLost, 0);
}

}  // namespace
}  // namespace test
}  // namespace rtp
