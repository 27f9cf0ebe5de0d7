/*
 * Checks the parts a session description is built from: feedback entries, groups and single media
 * sections. The feedback and group tests work on small values made in place, while the section
 * tests start from videoSection, which fills the fields and lists, and then change what the case
 * is about. Nothing here reads a whole description; sections are built through their fields.
 */
#include "kqcore/libs/rtp/SdpMedia.h"

#include <gtest/gtest.h>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/libs/rtp/SdpGroup.h"
#include "kqcore/libs/rtp/SdpRtcpFb.h"

namespace rtp {
namespace {

// Joins entries with commas so that a failing comparison shows the list in order. A null subtype
// adds nothing, an empty one would leave a trailing blank, and parameters are not shown.
std::string describe(const std::vector<SdpRtcpFb>& list) {
  std::string s;
  for (const SdpRtcpFb& f : list)
    s += (s.empty() ? "" : ",") + std::to_string(f.payloadType) + " " + f.type.c_str() +
         (f.subtype.isNull() ? "" : std::string(" ") + f.subtype.get());
  return s;
}

TEST(SdpRtcpFbTest, MatchAndCommon) {
  SdpRtcpFb anyFir(-1, "ccm", "fir", nullptr);
  SdpRtcpFb fir96(96, "ccm", "fir", nullptr);
  EXPECT_TRUE(rtcpFbMatch(anyFir, fir96, false));
  EXPECT_FALSE(rtcpFbMatch(anyFir, fir96, true));
  // The wildcard counts in the first argument alone: here 96 is compared with -1 and fails.
  EXPECT_FALSE(rtcpFbMatch(fir96, anyFir, false));
  EXPECT_FALSE(rtcpFbMatch(fir96, SdpRtcpFb(96, "ccm", "fir", "x"), false));
  // A null subtype and an empty one are different texts.
  EXPECT_FALSE(rtcpFbMatch(SdpRtcpFb(96, "nack", nullptr, nullptr),
                           SdpRtcpFb(96, "nack", "", nullptr), false));

  std::vector<SdpRtcpFb> ours = {
      anyFir, {96, "nack", nullptr, nullptr}, {97, "remb", nullptr, nullptr}};
  std::vector<SdpRtcpFb> theirs = {fir96,
                                   {98, "ccm", "fir", nullptr},
                                   {96, "nack", nullptr, nullptr},
                                   {96, "nack", "pli", nullptr}};
  // Theirs matched by ours first ("*" takes any type), then ours matched by
  // theirs; nothing twice.
  EXPECT_EQ(describe(rtcpFbCommon(ours, theirs)), "96 ccm fir,98 ccm fir,96 nack");
  // Swapping the arguments changes the order, not the set. The first pass now walks ours and keeps
  // 96 nack, since no entry of theirs has payload type -1 to match anyFir. The second walks
  // theirs, adds both fir entries and skips the nack already present.
  EXPECT_EQ(describe(rtcpFbCommon(theirs, ours)), "96 nack,96 ccm fir,98 ccm fir");
}

TEST(SdpGroupTest, ParseEqualityAndRemoval) {
  SdpGroup g;
  g.parse("BUNDLE 0 1 0");
  EXPECT_STREQ(g.semantics, "BUNDLE");
  EXPECT_TRUE(g.contains("1"));
  EXPECT_FALSE(g.contains("2"));
  SdpGroup h;
  h.parse("BUNDLE 1 0");
  // Neither the repeated 0 nor the order of the MIDs counts in the comparison.
  EXPECT_TRUE(g == h);
  h.parse("LS 1 0");
  EXPECT_FALSE(g == h);
  h.parse("BUNDLE 1");
  EXPECT_FALSE(g == h);
  g.remove("0");
  EXPECT_EQ(g.mids.size(), 1u);
  EXPECT_TRUE(g == h);
  // Semantics alone is a valid group, and the MID from the parse before must be gone.
  h.parse("BUNDLE");
  EXPECT_TRUE(h.mids.empty());
}

SdpMedia videoSection() {
  SdpMedia m;
  m.media = plat::String("video");
  m.protocol = plat::String("RTP/AVPF");
  m.mid = plat::String("v");
  m.port = 9;
  m.formats.emplace_back(96, "VP8", 90000, nullptr, nullptr);
  m.formats.emplace_back(97, "H264", 90000, nullptr, "packetization-mode=1");
  m.lines.emplace_back("b=AS:1");
  m.attributes.emplace_back("rtcp-mux");
  m.feedback.emplace_back(96, "nack", nullptr, nullptr);
  m.ssrcs.emplace_back().ssrc = 5;
  return m;
}

TEST(SdpMediaTest, LookUps) {
  SdpMedia m = videoSection();
  EXPECT_TRUE(m.isRtp());
  EXPECT_TRUE(m.hasAttribute("rtcp-mux"));
  // Names are compared whole, so the start of "rtcp-mux" does not count.
  EXPECT_FALSE(m.hasAttribute("rtcp"));
  EXPECT_TRUE(m.hasSsrc(5));
  EXPECT_FALSE(m.hasSsrc(6));
  EXPECT_EQ(m.findFormat(97), &m.formats[1]);
  EXPECT_EQ(m.findFormat(98), nullptr);
  EXPECT_EQ(m.findFormatByName("h264"), &m.formats[1]);
  EXPECT_EQ(m.findFormatByName("VP9"), nullptr);
  // A conflict needs the same payload type with another name, clock rate or encoding parameters.
  // 97 differs here in fmtp alone and 100 is not in the section, so neither clashes.
  EXPECT_FALSE(m.formatsConflict(
      {{97, "H264", 90000, nullptr, "other"}, {100, "VP9", 1, nullptr, nullptr}}));
  EXPECT_TRUE(m.formatsConflict({{97, "VP9", 90000, nullptr, nullptr}}));
  EXPECT_TRUE(m.formatsConflict({{96, "VP8", 8000, nullptr, nullptr}}));
  EXPECT_TRUE(m.formatsConflict({{96, "VP8", 90000, "1", nullptr}}));

  struct {
    const char* media;
    const char* protocol;
    bool rtp;
  } protocols[] = {{"audio", "RTP/AVP", true},
                   {"video", "RTP/AVPF", true},
                   {"video", "RTP/SAVPF", false},
                   {"application", "RTP/AVP", false},
                   {"video", "UDP/TLS/RTP/SAVPF", false}};
  for (const auto& p : protocols) {
    m.media = plat::String(p.media);
    m.protocol = plat::String(p.protocol);
    EXPECT_EQ(m.isRtp(), p.rtp) << p.media << " " << p.protocol;
  }
}

TEST(SdpMediaTest, RejectedCopyKeepsOnlyTheIdentity) {
  SdpMedia m = videoSection();
  // Set to something other than inactive, so that the check below shows makeRejected changing it.
  m.direction = SdpMedia::kSendOnly;
  SdpMedia r = m.makeRejected();
  EXPECT_STREQ(r.media, "video");
  EXPECT_STREQ(r.protocol, "RTP/AVPF");
  EXPECT_STREQ(r.mid, "v");
  EXPECT_EQ(r.port, 0);
  EXPECT_EQ(r.direction, SdpMedia::kInactive);
  ASSERT_EQ(r.formats.size(), 2u);
  EXPECT_STREQ(r.formats[1].fmtp, "packetization-mode=1");
  EXPECT_TRUE(r.lines.empty());
  EXPECT_TRUE(r.attributes.empty());
  EXPECT_TRUE(r.feedback.empty());
  EXPECT_TRUE(r.ssrcs.empty());
}

TEST(SdpMediaTest, AnsweredDirections) {
  // Each offered direction, mirrored, bounds what the answer may say.
  const int allowed[4][4] = {
      // answer: inactive sendonly recvonly sendrecv
      {1, 0, 0, 0},  // offer inactive
      {1, 0, 1, 0},  // offer sendonly
      {1, 1, 0, 0},  // offer recvonly
      {1, 1, 1, 1},  // offer sendrecv
  };
  // Both sections are equal but for direction, so the pair of directions alone decides each
  // result. For example, sendonly (1) mirrors to recvonly (2), which leaves answers 0 and 2.
  SdpMedia offer = videoSection();
  SdpMedia answer = videoSection();
  for (int o = 0; o < 4; o++) {
    for (int a = 0; a < 4; a++) {
      offer.direction = o;
      answer.direction = a;
      bool ok = true;
      try {
        answer.checkAnswer(offer);
      } catch (const plat::Exception& e) {
        EXPECT_STREQ(e.str(), "Mismatched SDP answer");
        ok = false;
      }
      EXPECT_EQ(ok, allowed[o][a] == 1)
          << SdpMedia::directionName(o) << " answered " << SdpMedia::directionName(a);
    }
  }
}

TEST(SdpMediaTest, AnswerMidOnlyWhenOffered) {
  SdpMedia offer = videoSection();
  SdpMedia answer = videoSection();
  answer.mid = plat::String();
  EXPECT_THROW(answer.checkAnswer(offer), plat::Exception);
  // With no MID in the offer, one in the answer is not compared; a throw from the last call would
  // fail the test.
  offer.mid = plat::String();
  answer.mid = plat::String("any");
  answer.checkAnswer(offer);
}

}  // namespace
}  // namespace rtp
