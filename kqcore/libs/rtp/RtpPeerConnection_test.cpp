/*
 * Runs offers and answers between a session and a simulated viewer, and judges the outcome by the
 * SDP texts, the session's state and the RTCP it sent. Most tests begin with answerFirstOffer,
 * which leaves the session in STABLE with its tracks in place. Putting a new sender on the video
 * track is the usual way to cause a local offer; it shows up in owner.offers only after runDue has
 * let the negotiation timer fire. The last test moves the fake clock and the path's time of last
 * arrival to make the peer go and return.
 */
#include "kqcore/libs/rtp/RtpPeerConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/libs/rtp/RtpPacket.h"
#include "kqcore/libs/rtp/RtpTestPeer_test.h"

namespace rtp {
namespace test {
namespace {

using State = RtpPeerConnection::State;

// Throws when the section is missing, so callers need no null check. The reference points into
// `s`, which must outlive it.
const SdpMedia& sectionOf(const SdpSession& s, const char* media) {
  for (const SdpMedia& m : s.media)
    if (std::string(m.media.c_str()) == media) return m;
  throw plat::Exception(0, "no %s section", media);
}

TEST_F(RtpPeerTest, AnswerToTheViewersOfferEchoesItsOriginAndSendsVideo) {
  SdpSession answer = answerFirstOffer();
  EXPECT_EQ(peer->state(), State::STABLE);
  // Both numbers are the offer's own: createAnswer copies the id and version instead of making new
  // ones.
  EXPECT_EQ(answer.sessionId, 77u);
  EXPECT_EQ(answer.sessionVersion, 2u);
  EXPECT_EQ(answer.bundleGroup().mids.size(), 2u);

  const SdpMedia& video = sectionOf(answer, "video");
  EXPECT_EQ(video.direction, SdpMedia::kSendOnly);
  ASSERT_EQ(video.formats.size(), 1u);
  EXPECT_STREQ(video.formats[0].encodingName, "VP8");
  ASSERT_EQ(video.ssrcs.size(), 1u);
  Track* vt = trackOf("video");
  ASSERT_NE(vt, nullptr);
  // An answer puts the SSRC into use at once, so the text must name the track's current SSRC and
  // not a pending one.
  EXPECT_EQ(video.ssrcs[0].ssrc, vt->ssrc());
  EXPECT_NE(vt->ssrc(), 0u);
  EXPECT_STREQ(vt->mid(), "v1");
  // Only the feedback offered for every payload type comes back.
  ASSERT_EQ(video.feedback.size(), 3u);
  EXPECT_STREQ(video.feedback[0].type, "nack");
  EXPECT_TRUE(video.hasAttribute("rtcp-mux"));
  EXPECT_TRUE(video.hasAttribute("rtcp-rsize"));

  // No sender for audio: every offered format, inactive.
  const SdpMedia& audio = sectionOf(answer, "audio");
  EXPECT_EQ(audio.direction, SdpMedia::kInactive);
  EXPECT_EQ(audio.formats.size(), 1u);
  EXPECT_EQ(owner.offered, (std::vector<bool>{true, true}));

  // The attached sender's change went out with the answer: no offer follows.
  EXPECT_EQ(peer->sdpPending(), RtpPeerConnection::SdpPending::NONE);
  // More than enough for the zero-delay timer, had the answer left it armed.
  advanceMs(5);
  EXPECT_TRUE(owner.offers.empty());
  EXPECT_EQ(owner.video.negotiated, 1);
}

TEST_F(RtpPeerTest, FollowUpOffersCountOnFromTheLastLocalDescription) {
  // The answer takes over version 9, so the two local offers below must carry 10 and 11.
  answerFirstOffer(viewerOffer(9));
  Track* vt = trackOf("video");
  vt->setSender(new FakeSender(owner.video, "VP8", 90000));
  // Replacing the sender destroys the one that was attached during the answer, before any new
  // exchange.
  EXPECT_EQ(owner.video.destroyed, 1);
  EXPECT_TRUE(owner.offers.empty());  // made from the event loop, not inside the call
  runDue();
  ASSERT_EQ(owner.offers.size(), 1u);
  EXPECT_EQ(peer->state(), State::LOCAL_OFFER);
  SdpSession offer;
  offer.parse(owner.offers[0].c_str());
  EXPECT_EQ(offer.sessionId, 77u);
  EXPECT_EQ(offer.sessionVersion, 10u);
  // Every section is in the group, in order.
  ASSERT_EQ(offer.bundleGroup().mids.size(), 2u);
  EXPECT_STREQ(offer.bundleGroup().mids[0], offer.media[0].mid);
  EXPECT_STREQ(offer.bundleGroup().mids[1], offer.media[1].mid);
  // The audio track has nothing to send; its line keeps the formats of the
  // last exchange, so that the viewer can still read it.
  const SdpMedia& audio = sectionOf(offer, "audio");
  EXPECT_EQ(audio.direction, SdpMedia::kInactive);
  ASSERT_EQ(audio.formats.size(), 1u);
  EXPECT_STREQ(audio.formats[0].encodingName, "opus");
  // The new sender's SSRC is offered and taken into use with the answer.
  uint32_t oldSsrc = vt->ssrc();
  uint32_t offered = sectionOf(offer, "video").ssrcs.at(0).ssrc;
  EXPECT_EQ(offered, vt->pendingSsrc());
  EXPECT_NE(offered, oldSsrc);

  peer->handleRemoteAnswer(viewerAnswer(owner.offers[0]).c_str(), false);
  EXPECT_EQ(peer->state(), State::STABLE);
  EXPECT_EQ(vt->ssrc(), offered);
  // Taking the new SSRC into use must end the old one with a BYE that gives the reason; it is
  // looked for among all records sent so far.
  bool byeForOld = false;
  for (const RtcpReader::Record& r : takeSent())
    if (r.packetType == kRtcpBye && r.byeSsrcs.at(0) == oldSsrc)
      byeForOld = std::string(r.byeReason.c_str()) == "Changed SSRC";
  EXPECT_TRUE(byeForOld);

  // A change after a completed exchange starts another one, which counts on from the offer that
  // was just answered.
  vt->setSender(new FakeSender(owner.video, "VP8", 90000));
  runDue();
  ASSERT_EQ(owner.offers.size(), 2u);
  offer.parse(owner.offers[1].c_str());
  EXPECT_EQ(offer.sessionVersion, 11u);
}

TEST_F(RtpPeerTest, AnswerWithAnotherOriginIsRefusedAndChangesNothing) {
  answerFirstOffer();
  trackOf("video")->setSender(new FakeSender(owner.video, "VP8", 90000));
  runDue();
  ASSERT_EQ(owner.offers.size(), 1u);
  std::string answer = viewerAnswer(owner.offers[0]);
  // The first exchange ended at version 2, so the local offer and its answer carry 3. Swapping
  // these 9 characters for a 4 spoils only the version in the origin line.
  size_t at = answer.find(" 3 IN IP4");
  ASSERT_NE(at, std::string::npos);
  std::string wrong = answer.substr(0, at) + " 4 IN IP4" + answer.substr(at + 9);
  try {
    peer->handleRemoteAnswer(wrong.c_str(), false);
    FAIL() << "accepted";
  } catch (const plat::Exception& e) {
    EXPECT_STREQ(e.str(), "Mismatched SDP answer");
  }
  // The refusal must leave the offer waiting, which the last step proves by having the correct
  // answer accepted.
  EXPECT_EQ(peer->state(), State::LOCAL_OFFER);
  EXPECT_NE(peer->pendingLocal(), nullptr);
  peer->handleRemoteAnswer(answer.c_str(), false);
  EXPECT_EQ(peer->state(), State::STABLE);
}

// cancelLocal is the input; the other fields are the expected return value, state and end of the
// log line.
struct SimultaneousCase {
  bool cancelLocal;
  bool taken;
  State state;
  const char* logged;
};

class SimultaneousOfferTest : public RtpPeerTest,
                              public testing::WithParamInterface<SimultaneousCase> {};

TEST_P(SimultaneousOfferTest, LocalOfferGivesWayOrRemoteIsIgnored) {
  const SimultaneousCase& c = GetParam();
  answerFirstOffer();
  Track* vt = trackOf("video");
  vt->setSender(new FakeSender(owner.video, "VP8", 90000));
  runDue();
  ASSERT_EQ(peer->state(), State::LOCAL_OFFER);
  // The open offer must hold a pending SSRC, or the checks below could not tell clearing it from
  // never having had one.
  ASSERT_NE(vt->pendingSsrc(), 0u);

  os::TestLogCapture::Route route("RtpPeerConnection:oscap:100");
  EXPECT_EQ(peer->handleRemoteOffer(viewerOffer(3).c_str(), c.cancelLocal), c.taken);
  EXPECT_EQ(peer->state(), c.state);
  EXPECT_EQ(os::TestLogCapture::instance().count(std::string("Simultaneous Offers: ") + c.logged),
            1);
  if (c.cancelLocal) {
    EXPECT_EQ(peer->pendingLocal(), nullptr);
    EXPECT_EQ(vt->pendingSsrc(), 0u);
    // Answering, then the cancelled change is offered again, counting from
    // the answer.
    peer->takeLocalAnswer(false);
    runDue();
    ASSERT_EQ(owner.offers.size(), 2u);
    SdpSession offer;
    offer.parse(owner.offers[1].c_str());
    EXPECT_EQ(offer.sessionVersion, 4u);
  } else {
    // An ignored remote offer leaves the local one open, with its SSRC still reserved for the
    // answer to come.
    EXPECT_NE(peer->pendingLocal(), nullptr);
    EXPECT_NE(vt->pendingSsrc(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimultaneousOfferTest,
    testing::Values(SimultaneousCase{true, true, State::REMOTE_OFFER, "cancelling local"},
                    SimultaneousCase{false, false, State::LOCAL_OFFER, "ignoring remote"}));

TEST_F(RtpPeerTest, CallsOutOfOrderFailTheStateCheck) {
  struct Case {
    std::function<void()> call;
    const char* text;
  };
  std::string offer = viewerOffer();
  const Case cases[] = {
      {[&] { peer->takeLocalAnswer(false); },
       "takeLocalAnswer state STABLE, expected REMOTE_OFFER/LOCAL_PRANSWER"},
      {[&] { peer->handleRemoteAnswer(offer.c_str(), false); },
       "handleRemoteAnswer state STABLE, expected LOCAL_OFFER/REMOTE_PRANSWER"},
  };
  // The session is in STABLE for both calls, and a failed check leaves it there, so the cases do
  // not affect each other.
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.text;
    } catch (const plat::Exception& e) {
      EXPECT_STREQ(e.str(), c.text);
    }
  }
  ASSERT_TRUE(peer->handleRemoteOffer(offer.c_str(), true));
  try {
    // cancelLocal does not help here: it gives up a local offer, while this state holds a remote
    // one that has not been answered. The "unknown" in the text is the filler for a second allowed
    // state.
    peer->handleRemoteOffer(offer.c_str(), true);
    ADD_FAILURE();
  } catch (const plat::Exception& e) {
    EXPECT_STREQ(e.str(), "handleRemoteOffer state REMOTE_OFFER, expected STABLE/unknown");
  }
  EXPECT_EQ(peer->state(), State::REMOTE_OFFER);
}

TEST_F(RtpPeerTest, ProvisionalAnswerThenFinal) {
  ASSERT_TRUE(peer->handleRemoteOffer(viewerOffer().c_str(), true));
  SdpSession pr;
  pr.parse(peer->takeLocalAnswer(true));
  EXPECT_EQ(peer->state(), State::LOCAL_PRANSWER);
  SdpSession final;
  // The second answer is built from the offer that the provisional one moved to currentRemote().
  // Tracks are found again by mid, so there are still two afterwards and not four.
  final.parse(peer->takeLocalAnswer(false));
  EXPECT_EQ(peer->state(), State::STABLE);
  EXPECT_EQ(final.sessionVersion, pr.sessionVersion);
  EXPECT_EQ(peer->tracks().size(), 2u);
}

TEST_F(RtpPeerTest, SectionsThatCannotBeBundledAreRejected) {
  // Three sections, one reason each: v1 can be answered, x2 is in the group but is not RTP, and a3
  // is RTP but not in the group.
  std::string offer =
      crlf({"v=0", "o=- 5 1 IN IP4 127.0.0.1", "s=-", "t=0 0", "a=group:BUNDLE v1 x2",
            "m=video 9 RTP/AVPF 96", "a=mid:v1", "a=rtpmap:96 VP8/90000", "a=recvonly",
            "a=rtcp-mux", "m=application 9 UDP/DTLS/SCTP 5000", "a=mid:x2", "m=audio 0 RTP/AVPF 0",
            "a=mid:a3", "a=bundle-only", "a=rtcp-mux"});
  SdpSession answer = answerFirstOffer(offer);
  ASSERT_EQ(answer.media.size(), 3u);
  // Not RTP, and outside the group.
  const char* rejectedMids[] = {"x2", "a3"};
  // Rejected sections keep their position and mid, so the answer still lines up with the offer.
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(answer.media[i].port, 0);
    EXPECT_EQ(answer.media[i].direction, SdpMedia::kInactive);
    EXPECT_STREQ(answer.media[i].mid, rejectedMids[i - 1]);
  }
  EXPECT_EQ(answer.bundleGroup().mids.size(), 1u);
  EXPECT_STREQ(answer.bundleGroup().mids[0], "v1");
  EXPECT_EQ(peer->tracks().size(), 1u);
}

TEST_F(RtpPeerTest, AnAnswerCarriesANewSsrcWhenTheViewerUsesOurs) {
  answerFirstOffer();
  Track* vt = trackOf("video");
  uint32_t ours = vt->ssrc();
  // Clears what the first exchange sent, so that sent[0] below belongs to the second.
  takeSent();
  // The viewer's next offer uses our SSRC for its audio.
  std::string offer = viewerOffer(3);
  size_t at = offer.find("5001");
  // Makes the viewer claim the SSRC that the video track is sending with, a clash the track must
  // settle by moving to another one.
  offer.replace(at, 4, std::to_string(ours));
  SdpSession answer = answerFirstOffer(offer);
  EXPECT_NE(vt->ssrc(), ours);
  EXPECT_EQ(sectionOf(answer, "video").ssrcs.at(0).ssrc, vt->ssrc());
  std::vector<RtcpReader::Record> sent = takeSent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].packetType, kRtcpBye);
  EXPECT_EQ(sent[0].byeSsrcs.at(0), ours);
  EXPECT_STREQ(sent[0].byeReason, "Changed SSRC");
}

TEST_F(RtpPeerTest, NewSsrcAvoidsEveryUsedValue) {
  answerFirstOffer();
  std::set<uint32_t> seen = {trackOf("video")->ssrc()};
  std::vector<uint32_t> exclusions;
  for (int i = 0; i < 50; i++) {
    uint32_t s = peer->newSsrc(int(exclusions.size()), exclusions.data());
    EXPECT_NE(s, 0u);
    EXPECT_NE(s, 0xFFFFFFFFu);
    EXPECT_NE(s, 5001u);  // the viewer's
    EXPECT_TRUE(seen.insert(s).second) << s;
    // No track takes these values, so only the exclusion list can keep newSsrc from returning one
    // of them again.
    exclusions.push_back(s);
  }
}

// The least a receiver needs to be offered: it wants media and writes one format. addFormats takes
// the payload type from `next` and moves it on, so the first format gets the 96 that the test
// below expects.
class FakeReceiver : public Receiver {
 public:
  void negotiated() override {}
  void pauseStateChanged() override {}
  void addFormats(SdpMedia& m, int& next) override {
    m.formats.emplace_back(next++, "opus", 48000, "2", nullptr);
  }
  bool wantMedia() override { return true; }
  void rtpReceived(const RtpPacket&) override {}
  void dlrrRtt(plat::Time) override {}
  void peerPaused(uint32_t) override {}
  bool writeNacks(RtcpWriter&) override { return true; }
};

class FakeReceiverFactory : public ReceiverFactory {
 public:
  const char* mediaName() override { return "Audio"; }
  Receiver* makeReceiver(Track*) override { return new FakeReceiver; }
};

// Follows a track that the viewer has never seen through a cancelled offer and an exchange that
// does not mention it.
TEST_F(RtpPeerTest, AnAddedTrackIsOfferedOnTheNextPassAndKeepsItsPlaceUntilAnswered) {
  answerFirstOffer();
  FakeReceiverFactory factory;
  Track* added = peer->addTrack(factory);
  EXPECT_EQ(added->mediaType(), uint32_t(kAudio));
  EXPECT_NE(added->pendingSsrc(), 0u);
  EXPECT_EQ(peer->sdpPending(), RtpPeerConnection::SdpPending::OFFER);
  EXPECT_TRUE(owner.offers.empty());
  runDue();
  ASSERT_EQ(owner.offers.size(), 1u);
  SdpSession offer;
  offer.parse(owner.offers[0].c_str());
  // The two answered tracks come first; the added one was put at the end of the list and becomes
  // section 2.
  ASSERT_EQ(offer.media.size(), 3u);
  const SdpMedia& m = offer.media[2];
  EXPECT_EQ(m.direction, SdpMedia::kRecvOnly);
  EXPECT_EQ(m.formats.at(0).payloadType, 96);
  EXPECT_EQ(m.ssrcs.at(0).ssrc, added->pendingSsrc());
  EXPECT_FALSE(m.mid.empty());
  EXPECT_TRUE(offer.bundleGroup().contains(m.mid));
  // A viewer's own offer crossing ours does not drop the track that waits.
  EXPECT_TRUE(peer->handleRemoteOffer(viewerOffer(3).c_str(), true));
  peer->takeLocalAnswer(false);
  EXPECT_EQ(peer->findTrackById(added->identity().data()).get(), added);
  EXPECT_TRUE(std::find(owner.destroyed.begin(), owner.destroyed.end(), added) ==
              owner.destroyed.end());
}

TEST_F(RtpPeerTest, DestroyingTellsTheOwnerOfEveryTrack) {
  answerFirstOffer();
  // Collected beforehand, since the tracks are gone after the reset; from then on the pointers are
  // only compared. Sets are used because the order of destruction does not matter here.
  std::set<Track*> tracks;
  for (const plat::SharedPtr<Track>& t : peer->tracks()) tracks.insert(t.get());
  peer.reset();
  EXPECT_EQ(std::set<Track*>(owner.destroyed.begin(), owner.destroyed.end()), tracks);
  EXPECT_EQ(dgram->handler, nullptr);
}

}  // namespace
}  // namespace test
}  // namespace rtp

namespace rtp {
namespace test {
namespace {

TEST_F(RtpPeerTest, APeerHeardOverNothingForFourReportIntervalsLosesItsMediaUntilHeardAgain) {
  answerFirstOffer();
  Track* video = trackOf("video");
  ASSERT_NE(video, nullptr);
  const int limit = RtpPeerConnection::kPeerTimeoutMs;
  ASSERT_EQ(limit, 4 * Track::kMaxSrIntervalMs);
  // A path that does not tell keeps its media however long it is quiet.
  advanceMs(2 * limit);
  EXPECT_FALSE(peer->peerAway());

  // Heard every 30 s (an idle association's heartbeats): never gone.
  for (int i = 0; i < 4; i++) {
    dgram->heard = fakeNow();
    advanceMs(30000);
    EXPECT_FALSE(peer->peerAway()) << i;
  }
  EXPECT_EQ(owner.video.pauseChanges, 0);
  // Then silence: gone at the limit, not before; the sender looks again.
  advanceMs(limit - 30000 - 5);
  EXPECT_FALSE(peer->peerAway());
  advanceMs(10);
  EXPECT_TRUE(peer->peerAway());
  EXPECT_TRUE(video->peerAway());
  // The count rises on each change in either direction: gone makes 1, back 2, gone again 3 and
  // back again 4.
  EXPECT_EQ(owner.video.pauseChanges, 1);
  // Any datagram brings it back within a second.
  dgram->heard = fakeNow();
  advanceMs(RtpPeerConnection::kPeerReturnCheckMs);
  EXPECT_FALSE(peer->peerAway());
  EXPECT_EQ(owner.video.pauseChanges, 2);
  // A datagram to the session itself brings it back at once.
  advanceMs(limit);
  ASSERT_TRUE(peer->peerAway());
  dgram->heard = fakeNow();
  dgram->incoming.push_back({0x80, 0x60, 0, 1});
  // The clock does not move between here and the check, so no timer can have noticed the arrival;
  // dgramReadable itself must bring the peer back.
  peer->dgramReadable(dgram);
  EXPECT_FALSE(peer->peerAway());
  EXPECT_EQ(owner.video.pauseChanges, 4);
}

}  // namespace
}  // namespace test
}  // namespace rtp
