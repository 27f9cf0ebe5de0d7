// The datagram side of the peer connection: demultiplexing, routing by SSRC,
// held-back packets, RTCP sending and the packet size.
#include <gtest/gtest.h>

#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/base/plat/AllocationCount_test.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/rtp/RtpPacket.h"
#include "kqcore/libs/rtp/RtpTestPeer_test.h"

namespace rtp {
namespace test {
namespace {

// Version 2 without CSRCs, extension or padding; timestamp and payload are zeros. The header cases
// rely on these zeros when they set single bits and bytes.
Bytes rtpBytes(uint32_t ssrc, uint16_t seq, int payload = 20, uint8_t pt = 111) {
  Bytes b(12 + size_t(payload), 0);
  b[0] = 0x80;
  b[1] = pt;
  b[2] = uint8_t(seq >> 8);
  b[3] = uint8_t(seq);
  for (int i = 0; i < 4; i++) b[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
  return b;
}

Bytes rtcpBytes(const std::function<void(RtcpWriter&)>& write) {
  Bytes b(1500);
  RtcpWriter w(b.data(), int(b.size()));
  write(w);
  b.resize(size_t(w.length()));
  return b;
}

// `change` alters a valid packet of 12 + 20 bytes; `payloadLength` is compared only if the result
// should be valid.
struct HeaderCase {
  const char* name;
  std::function<void(Bytes&)> change;
  bool valid;
  int payloadLength;
};

class RtpHeaderTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(RtpHeaderTest, ParsesOnlyWhatFits) {
  const HeaderCase& c = GetParam();
  Bytes b = rtpBytes(7, 1, 20);
  c.change(b);
  RtpPacket p = RtpPacket::parse(int(b.size()), b.data());
  EXPECT_EQ(p.valid, c.valid) << c.name;
  if (c.valid) {
    EXPECT_EQ(p.payloadLength, c.payloadLength) << c.name;
  }
}

// The 20 bytes behind the fixed header serve as payload, CSRC list or extension, depending on the
// bits set. Five CSRCs take exactly 20 bytes and leave an empty but valid payload; six would need
// 24.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtpHeaderTest,
    testing::Values(HeaderCase{"plain", [](Bytes&) {}, true, 20},
                    HeaderCase{"1500 bytes", [](Bytes& b) { b.resize(1500); }, true, 1488},
                    HeaderCase{"1501 bytes", [](Bytes& b) { b.resize(1501); }, false, 0},
                    HeaderCase{"11 bytes", [](Bytes& b) { b.resize(11); }, false, 0},
                    HeaderCase{"version 1", [](Bytes& b) { b[0] = 0x40; }, false, 0},
                    HeaderCase{"SSRC 0", [](Bytes& b) { b[8] = b[9] = b[10] = b[11] = 0; }, false,
                               0},
                    HeaderCase{"CSRCs fit", [](Bytes& b) { b[0] |= 5; }, true, 0},
                    HeaderCase{"CSRCs past the end", [](Bytes& b) { b[0] |= 6; }, false, 0},
                    HeaderCase{"extension fits",
                               [](Bytes& b) {
                                 b[0] |= 0x10;
                                 // Byte 15 is the low octet of the extension's length. 4 words are
                                 // 16 bytes and with the 4-byte header fill the 20 exactly; the 5
                                 // of the next case need 24.
                                 b[15] = 4;
                               },
                               true, 0},
                    HeaderCase{"extension past the end",
                               [](Bytes& b) {
                                 b[0] |= 0x10;
                                 b[15] = 5;
                               },
                               false, 0},
                    HeaderCase{"padding",
                               [](Bytes& b) {
                                 b[0] |= 0x20;
                                 b.back() = 4;
                               },
                               true, 16},
                    HeaderCase{"padding into the header",
                               [](Bytes& b) {
                                 b[0] |= 0x20;
                                 // One more than the 20 payload bytes; the case above takes 4 and
                                 // leaves 16.
                                 b.back() = 21;
                               },
                               false, 0}));

// The source from which the viewer reports on our video.
constexpr uint32_t kViewerVideo = 5002;
// The number has to match kViewerVideo, otherwise the reports and feedback the tests send from
// there have no track.
const char kVideoSsrcLine[] = "a=ssrc:5002 cname:viewer";

// A session whose audio track receives the viewer's source kViewerAudio and
// whose video track hears the viewer's reports from kViewerVideo.
class RoutingTest : public RtpPeerTest {
 protected:
  // The tracks exist only after the exchange, so they are looked up behind it. takeSent() then
  // clears what the setup sent, and a test sees only its own RTCP.
  void SetUp() override {
    owner.attachAudio = true;
    answerFirstOffer(viewerOffer(2, kVideoSsrcLine));
    audio = trackOf("audio");
    video = trackOf("video");
    takeSent();
  }
  // All datagrams are queued before a single readable call. If the batch ends early, the rest
  // stays in `incoming`, and a test can fetch it with another call.
  void deliver(std::initializer_list<Bytes> datagrams) {
    for (const Bytes& d : datagrams) dgram->incoming.push_back(d);
    peer->dgramReadable(dgram);
  }
  // Rebuilds the SSRC maps by a new exchange with the viewer.
  void renegotiate(uint64_t version) {
    answerFirstOffer(viewerOffer(version, kVideoSsrcLine));
    runDue();
    takeSent();
  }

  // A fresh peer connection whose traces are written.
  void replaceWithTracedPeer() {
    // The debug logger copies the level when it is made, so the level is raised just for the
    // construction. `audio` and `video` still refer to the replaced peer's tracks; tests have to
    // use trackOf() after this.
    plat::IntParameter& level = RtpDebugLog::levelParam();
    level.setParam("1", 10);
    peer = std::make_unique<RtpPeerConnection>(&owner, shared, "127.0.0.1");
    peer->setClock(&readFakeNow);
    level.unsetParam(10, true);
  }

  Track* audio = nullptr;
  Track* video = nullptr;
};

TEST_F(RoutingTest, SecondByteTellsRtcpFromRtp) {
  struct Case {
    uint8_t second;
    bool rtcp;
  };
  // Both ends of the RTCP range, each with its neighbour outside.
  const Case cases[] = {{193, false}, {194, true}, {223, true}, {224, false}};
  for (const Case& c : cases) {
    uint8_t b[4] = {0x80, c.second, 0, 0};
    EXPECT_EQ(peer->isRtcp(4, b), c.rtcp) << int(c.second);
  }
  // 200 lies in the range, but three bytes are below the 4-byte minimum.
  uint8_t shortDatagram[3] = {0x80, 200, 0};
  EXPECT_FALSE(peer->isRtcp(3, shortDatagram));
}

TEST_F(RoutingTest, RtpOfTheViewersSourceReachesItsTrack) {
  deliver({rtpBytes(kViewerAudio, 40), rtpBytes(kViewerAudio, 41)});
  EXPECT_EQ(audio->stats().extHighestSeq, 41u);
  EXPECT_EQ(peer->heldPacketCount(), 0u);
}

TEST_F(RoutingTest, AShortDatagramEndsTheBatch) {
  // The 3-byte datagram is used up and ends the loop, so 41 is read only by the second call.
  deliver({rtpBytes(kViewerAudio, 40), Bytes{0x80, 111, 0}, rtpBytes(kViewerAudio, 41)});
  EXPECT_EQ(audio->stats().extHighestSeq, 40u);
  peer->dgramReadable(dgram);
  EXPECT_EQ(audio->stats().extHighestSeq, 41u);
}

TEST_F(RoutingTest, UnknownSsrcWaitsForTheNextMapping) {
  os::TestLogCapture::Route route("RtpDebug:oscap:100");
  replaceWithTracedPeer();
  answerFirstOffer();
  runDue();
  // The viewer starts a second audio source before announcing it.
  deliver({rtpBytes(6001, 1)});
  EXPECT_EQ(peer->heldPacketCount(), 1u);
  // The usual offer with the audio source's SSRC changed to that of the waiting packet, so the
  // rebuilt map has a track for it.
  std::string offer = viewerOffer(3);
  size_t at = offer.find("5001");
  offer.replace(at, 4, "6001");
  answerFirstOffer(offer);
  runDue();
  EXPECT_EQ(peer->heldPacketCount(), 0u);
  EXPECT_EQ(trackOf("audio")->stats().ssrc, 6001u);
  // No other RTP packet was delivered, so this number comes from the held one.
  EXPECT_EQ(trackOf("audio")->stats().extHighestSeq, 1u);
  EXPECT_EQ(os::TestLogCapture::instance().count("Handling 1 queued packet(s)"), 1);
}

TEST_F(RoutingTest, HeldPacketsAreCappedAndDiscardedAfterTheHoldPeriod) {
  os::TestLogCapture::Route route("RtpDebug:oscap:100");
  replaceWithTracedPeer();
  // One call per datagram keeps the batch size out of the count. The 129th finds 128 held and is
  // dropped.
  for (int i = 0; i < 129; i++) {
    dgram->incoming.push_back(rtpBytes(6001, uint16_t(i)));
    peer->dgramReadable(dgram);
  }
  EXPECT_EQ(peer->heldPacketCount(), 128u);
  // The hold period is 2000 ms: nothing may go one millisecond before its end. No mapping changed,
  // so the packets are then discarded, not handled.
  advanceMs(1999);
  EXPECT_EQ(peer->heldPacketCount(), 128u);
  advanceMs(1);
  EXPECT_EQ(peer->heldPacketCount(), 0u);
  EXPECT_EQ(os::TestLogCapture::instance().count("Discarding 128 queued packet(s)"), 1);
}

// On hearing its own SSRC the track takes a new one and says BYE with the reason, while the packet
// itself is held like one of an unknown source.
TEST_F(RoutingTest, OurOwnSsrcFromTheViewerIsACollisionAndHeld) {
  uint32_t ours = video->ssrc();
  deliver({rtpBytes(ours, 1)});
  EXPECT_NE(video->ssrc(), ours);
  EXPECT_EQ(peer->heldPacketCount(), 1u);
  std::vector<RtcpReader::Record> sent = takeSent();
  ASSERT_FALSE(sent.empty());
  EXPECT_STREQ(sent[0].byeReason, "Collision detected");
}

TEST_F(RoutingTest, ByeForgetsTheSource) {
  deliver({rtcpBytes([](RtcpWriter& w) { w.writeBye(kViewerAudio, "gone"); })});
  // The source was mapped until the BYE, so a held packet shows that the mapping is gone.
  deliver({rtpBytes(kViewerAudio, 1)});
  EXPECT_EQ(peer->heldPacketCount(), 1u);
}

TEST_F(RoutingTest, CompoundWithAnUnknownPartIsHeldAndDeliveredAgain) {
  uint32_t v = video->ssrc();
  RtcpReportBlock block;
  block.ssrc = v;
  // The middle 32 bits of the 64-bit NTP time, the form in which a report names the last sender
  // report. With it the block yields a round-trip time, which the test counts.
  block.lsr = uint32_t(ntpFromTime(fakeNow()) >> 16);
  Bytes compound = rtcpBytes([&](RtcpWriter& w) {
    w.writeRr(kViewerVideo, 1, &block);
    uint16_t seq = 5;
    w.writeNack(kViewerVideo, v + 1, 1, &seq);  // not our SSRC
  });
  // The RR is delivered at once and adds one round-trip time; the NACK's unknown SSRC still gets
  // the whole datagram held.
  deliver({compound});
  EXPECT_EQ(owner.video.rtts.size(), 1u);
  EXPECT_EQ(peer->heldPacketCount(), 1u);
  // A new exchange that keeps every SSRC: the retry delivers the report
  // again and holds the datagram once more.
  owner.attachVideo = false;
  owner.attachAudio = false;
  renegotiate(3);
  // The report block names `v`, so the second round-trip time can be expected only if the SSRC
  // stayed the same.
  ASSERT_EQ(video->ssrc(), v);
  EXPECT_EQ(owner.video.rtts.size(), 2u);
  EXPECT_EQ(peer->heldPacketCount(), 1u);
}

TEST_F(RoutingTest, FeedbackReachesTheSender) {
  uint32_t v = video->ssrc();
  uint16_t seqs[] = {7, 9};
  deliver({rtcpBytes([&](RtcpWriter& w) { w.writeNack(kViewerVideo, v, 2, seqs); })});
  // FIR: sender, media SSRC (our track's), one entry naming our SSRC.
  auto be = [](Bytes& b, uint32_t x) {
    for (int i = 0; i < 4; i++) b.push_back(uint8_t(x >> (24 - 8 * i)));
  };
  // 0x84 is version 2 with format 4 (FIR), and 206 is payload-specific feedback. Length 4 means
  // five words: this header and the four appended below.
  Bytes fir = {0x84, 206, 0, 4};
  be(fir, kViewerVideo);
  be(fir, v);
  be(fir, v);
  // The top octet is the FIR command's sequence number, 1; the other 24 bits are reserved.
  be(fir, 0x01000000);
  deliver({fir});
  ASSERT_EQ(owner.video.nacks.size(), 1u);
  EXPECT_EQ(owner.video.nacks[0], (std::vector<uint16_t>{7, 9}));
  EXPECT_EQ(owner.video.firs.size(), 1u);
  EXPECT_EQ(peer->heldPacketCount(), 0u);
}

TEST_F(RoutingTest, AFailureEndsTheBatchAndTheNextOneStartsAfresh) {
  os::TestLogCapture::Route route("RtpPeerConnection:oscap:100");
  uint32_t v = video->ssrc();
  uint16_t seq = 3;
  // Makes the fake sender fail on the NACK, so the exception comes up through the routing into
  // dgramReadable().
  owner.video.nackFailure = "encoder gone";
  deliver({rtcpBytes([&](RtcpWriter& w) { w.writeNack(kViewerVideo, v, 1, &seq); }),
           rtpBytes(kViewerAudio, 40)});
  EXPECT_EQ(os::TestLogCapture::instance().count("Error handling packet: encoder gone"), 1);
  // The audio packet behind the failing one was not read. It is still in `incoming`, and the next
  // call delivers it.
  EXPECT_EQ(audio->stats().seqPrimed, 0);
  peer->dgramReadable(dgram);
  EXPECT_EQ(audio->stats().extHighestSeq, 40u);
}

TEST_F(RoutingTest, PauseAndResumeAcknowledgementTravelThroughTheTransport) {
  uint32_t v = video->ssrc();
  uint16_t id = video->pauseId();
  // The request comes from the audio source but names the video track: the target alone selects
  // the track.
  deliver({rtcpBytes(
      [&](RtcpWriter& w) { w.writePauseResume(kViewerAudio, v, RtcpReader::PAUSE, id, 0); })});
  EXPECT_EQ(video->pauseState(), Track::kPausing);
  deliver({rtcpBytes(
      [&](RtcpWriter& w) { w.writePauseResume(kViewerAudio, v, RtcpReader::RESUME, id, 0); })});
  EXPECT_EQ(video->pauseState(), Track::kPlaying);
  std::vector<RtcpReader::Record> sent = takeSent();
  // The resume acknowledgement has to be the only packet sent, and it carries the pause id of the
  // request.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].appName, kRtcpAppName);
  EXPECT_EQ(sent[0].appValue, id);
  // A notification whose sender is not its target is no unknown SSRC.
  deliver({rtcpBytes(
      [&](RtcpWriter& w) { w.writePauseResume(kViewerAudio, v, RtcpReader::PAUSED, id, 3); })});
  EXPECT_EQ(peer->heldPacketCount(), 0u);
}

TEST_F(RoutingTest, AViewersTrafficAllocatesNothingOnceWarm) {
  RtcpReportBlock block;
  block.ssrc = video->ssrc();
  block.lsr = uint32_t(ntpFromTime(fakeNow()) >> 16);
  // A compound report as viewers send it: RR, then SDES CNAME.
  Bytes report = rtcpBytes([&](RtcpWriter& w) {
    w.writeRr(kViewerVideo, 1, &block);
    w.writeSdesCname(kViewerVideo, "viewer@host");
  });
  // The fake sender's log must not grow while counting.
  size_t reportsBefore = owner.video.rtts.size();
  // Room for more reports than the ten passes bring, as growth of this vector would be counted as
  // an allocation of the traffic.
  owner.video.rtts.reserve(reportsBefore + 64);
  plat::test::AllocationCount allocations;
  uint16_t seq = 1;
  // The datagrams are put in place before counting starts, so that only dgramReadable() is
  // measured.
  auto pass = [&](bool counted) {
    for (int i = 0; i < 3; i++) dgram->incoming.push_back(rtpBytes(kViewerAudio, seq++));
    dgram->incoming.push_back(report);
    if (counted) allocations.start();
    peer->dgramReadable(dgram);
    if (counted) allocations.stop();
  };
  // Warm: the reader's records and the transport's buffer get their sizes.
  pass(false);
  pass(false);
  for (int i = 0; i < 8; i++) pass(true);
  EXPECT_EQ(allocations.total(), 0);
  // Two warm and eight counted passes bring ten reports, and with three RTP packets each the
  // numbers run from 1 to 30.
  EXPECT_EQ(owner.video.rtts.size(), reportsBefore + 10);
  EXPECT_EQ(audio->stats().extHighestSeq, 30u);
  EXPECT_EQ(peer->heldPacketCount(), 0u);
}

TEST_F(RoutingTest, RtcpSendFailuresAreLoggedOncePerText) {
  os::TestLogCapture::Route route("RtpPeerConnection:oscap:100");
  uint8_t b[8] = {0x80, 201, 0, 1, 0, 0, 0, 1};
  // A failure is logged when its text differs from the one before: the second "down" is silent,
  // the last one is logged again after "other".
  for (const char* text : {"down", "down", "other", "down"}) {
    dgram->failText = text;
    peer->sendRtcp(8, b, "RR");
  }
  EXPECT_EQ(os::TestLogCapture::instance().count("Error sending RTCP RR packet: down"), 2);
  EXPECT_EQ(os::TestLogCapture::instance().count("Error sending RTCP RR packet: other"), 1);
}

struct SizeCase {
  int maxRecv;
  int mtu;
  int size;
};

class PacketSizeTest : public RtpPeerTest, public testing::WithParamInterface<SizeCase> {};

TEST_P(PacketSizeTest, FromTheTransport) {
  const SizeCase& c = GetParam();
  dgram->maxRecvValue = c.maxRecv;
  dgram->mtuValue = c.mtu;
  EXPECT_EQ(peer->maxPacketSize(), c.size);
}

// In these cases a receive limit is kept within 128..1500, an MTU is cut to 1200, and 512 applies
// when both are 0.
INSTANTIATE_TEST_SUITE_P(Cases, PacketSizeTest,
                         testing::Values(SizeCase{9000, 0, 1500}, SizeCase{100, 0, 128},
                                         SizeCase{0, 1452, 1200},
                                         // A small path is never raised.
                                         SizeCase{0, 400, 400}, SizeCase{0, 0, 512}));

TEST_F(RtpPeerTest, PacketSizeIsCachedUntilTheTransportChanges) {
  dgram->mtuValue = 900;
  EXPECT_EQ(peer->maxPacketSize(), 900);
  dgram->mtuValue = 1000;
  // Still the first value: a changed MTU alone does not refresh the size. Only setDgram() below
  // does.
  EXPECT_EQ(peer->maxPacketSize(), 900);
  auto* other = new FakeDgram;
  other->mtuValue = 1000;
  peer->setDgram(plat::SharedPtr<io::Dgram>(other));
  // The old transport must let go of the peer, or it could still call it.
  EXPECT_EQ(dgram->handler, nullptr);
  EXPECT_EQ(other->handler, peer.get());
  EXPECT_EQ(peer->maxPacketSize(), 1000);
}

TEST_F(RtpPeerTest, NoMediaWhenThePathHasNoRoomForAPayload) {
  os::TestLogCapture::Route route("Track:oscap:100");
  // 12 bytes are just the fixed RTP header, which leaves nothing for a payload. The track then
  // neither reports a negotiated stream nor starts its sender report timer.
  dgram->mtuValue = 12;
  answerFirstOffer();
  EXPECT_EQ(owner.video.negotiated, 0);
  EXPECT_FALSE(trackOf("video")->srTimer().isArmed());
  EXPECT_EQ(os::TestLogCapture::instance().count("Media not started: packets of 12 bytes"), 1);
}

}  // namespace
}  // namespace test
}  // namespace rtp
