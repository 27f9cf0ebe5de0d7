/*
 * Runs whole texts through SdpSession: parsing into the model, writing back, the checks on offers
 * and answers, and the debug dump. kOffer and kAnswer are the base texts, and parsed and written
 * convert between text and session so that results can be compared as strings. The table-driven
 * error test edits copies of the two texts by searching for their words, so rewording a line there
 * can break rows further down. Tests that look at log output set a capture route before they
 * trigger it.
 */
#include "kqcore/libs/rtp/SdpSession.h"

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/NumParse.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace rtp {
namespace {

// Lines joined by CR LF.
std::string crlf(std::initializer_list<const char*> lines) {
  // The separator goes in front of each line but the first, so the text ends without CR LF. Tests
  // that append a line must therefore start it with one.
  std::string text;
  for (const char* l : lines) text += std::string(text.empty() ? "" : "\r\n") + l;
  return text;
}

// A viewer's offer: audio both ways, video it only receives, plus an RTCP
// feedback for every payload type.
const std::string kOffer = crlf({
    "v=0",
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1",
    "s=-",
    "t=0 0",
    "a=group:BUNDLE 0 1",
    "a=extmap-allow-mixed",
    "m=audio 9 RTP/AVPF 111 0",
    "c=IN IP4 0.0.0.0",
    "a=rtcp-mux",
    "a=mid:0",
    "a=rtpmap:111 opus/48000/2",
    "a=fmtp:111 minptime=10;useinbandfec=1",
    "a=rtcp-fb:111 transport-cc",
    "a=ssrc:1001 cname:viewer",
    "a=ssrc:1001 msid:s a",
    "a=sendrecv",
    "a=rtcp-rsize",
    "m=video 9 RTP/AVPF 96 97",
    "c=IN IP4 0.0.0.0",
    "b=AS:2000",
    "a=mid:1",
    "a=rtpmap:96 VP8/90000",
    "a=rtpmap:97 rtx/90000",
    "a=fmtp:97 apt=96",
    "a=rtcp-fb:96 nack",
    "a=rtcp-fb:96 nack pli",
    "a=rtcp-fb:* ccm fir",
    "a=recvonly",
    "a=rtcp-mux",
    "a=extmap:3 urn:example:abs-send-time",
});

// The server's answer to it, in the writer's own line order.
const std::string kAnswer = crlf({
    "v=0",
    "o=- 4611731400430051336 2 IN IP4 0.0.0.0",
    "s=-",
    "c=IN IP4 0.0.0.0",
    "t=0 0",
    "a=group:BUNDLE 0 1",
    "m=audio 9 RTP/AVPF 111",
    "a=mid:0",
    "a=rtpmap:111 opus/48000/2",
    "a=fmtp:111 minptime=10;useinbandfec=1",
    "a=rtcp-fb:111 transport-cc",
    "a=ssrc:5001 cname:server",
    "a=sendrecv",
    "a=rtcp-mux",
    "a=rtcp-rsize",
    "m=video 9 RTP/AVPF 96",
    "a=mid:1",
    "a=rtpmap:96 VP8/90000",
    "a=rtcp-fb:96 nack",
    "a=rtcp-fb:96 nack pli",
    "a=rtcp-fb:96 ccm fir",
    "a=ssrc:6001 cname:server",
    "a=ssrc:6001 msid:desktop video",
    "a=sendonly",
    "a=rtcp-mux",
    "a=rtcp-rsize",
});

// Changes the first match only. Where a line occurs in both sections, `from` has to include a
// neighbouring line to say which is meant, as with "a=rtcp-mux" followed by "a=mid:0".
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  // Text that is not found is reported here, since an unedited copy might otherwise pass as an
  // accepted case. It is an EXPECT because ASSERT macros cannot be used in a function that returns
  // a value.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Exceptions from parse pass through to the caller; nothing is caught here.
SdpSession parsed(const std::string& text) {
  SdpSession s;
  s.parse(text.c_str());
  return s;
}

std::string written(const SdpSession& s) {
  return s.toText().c_str();
}

TEST(SdpSessionTest, ParsesOfferIntoTheModel) {
  SdpSession s = parsed(kOffer);
  EXPECT_EQ(s.version, 0);
  EXPECT_STREQ(s.userName, "-");
  // Too large for 32 bits, so this also shows that the whole 64-bit value survives.
  EXPECT_EQ(s.sessionId, 4611731400430051336u);
  EXPECT_EQ(s.sessionVersion, 2u);
  EXPECT_STREQ(s.originAddress, "IN IP4 127.0.0.1");
  // "v=", "o=" and "s=" have fields of their own, which leaves the timing line.
  ASSERT_EQ(s.lines.size(), 1u);
  EXPECT_STREQ(s.lines[0], "t=0 0");
  // The group line went to `groups`, so one attribute remains.
  ASSERT_EQ(s.attributes.size(), 1u);
  EXPECT_STREQ(s.attributes[0], "extmap-allow-mixed");
  ASSERT_EQ(s.media.size(), 2u);
  EXPECT_EQ(s.bundleGroup().mids.size(), 2u);

  const SdpMedia& audio = s.media[0];
  EXPECT_STREQ(audio.media, "audio");
  EXPECT_STREQ(audio.protocol, "RTP/AVPF");
  EXPECT_STREQ(audio.mid, "0");
  EXPECT_EQ(audio.port, 9);
  EXPECT_EQ(audio.direction, SdpMedia::kSendRecv);
  ASSERT_EQ(audio.formats.size(), 2u);
  // The expected format has no fmtp while the parsed one does, as the next check shows: equality
  // of formats leaves fmtp out.
  EXPECT_EQ(audio.formats[0], MediaFormat(111, "opus", 48000, "2", nullptr));
  EXPECT_STREQ(audio.formats[0].fmtp, "minptime=10;useinbandfec=1");
  EXPECT_STREQ(audio.formats[0].getFmtpParam("useinbandfec"), "1");
  // A payload type without rtpmap has neither name nor clock rate.
  EXPECT_TRUE(audio.formats[1].encodingName.isNull());
  EXPECT_EQ(audio.formats[1].clockRate, -1);
  // Two "a=ssrc:1001" lines make one entry. The cname gets its own field and the rest of the
  // second line is kept as an attribute.
  ASSERT_EQ(audio.ssrcs.size(), 1u);
  EXPECT_EQ(audio.ssrcs[0].ssrc, 1001u);
  EXPECT_STREQ(audio.ssrcs[0].cname, "viewer");
  ASSERT_EQ(audio.ssrcs[0].attributes.size(), 1u);
  EXPECT_STREQ(audio.ssrcs[0].attributes[0], "msid:s a");
  // Attributes that map to fields (mid, rtpmap, fmtp, rtcp-fb, ssrc and the direction) are not
  // repeated in this list.
  ASSERT_EQ(audio.attributes.size(), 2u);
  EXPECT_STREQ(audio.attributes[0], "rtcp-mux");
  EXPECT_STREQ(audio.attributes[1], "rtcp-rsize");

  const SdpMedia& video = s.media[1];
  EXPECT_EQ(video.direction, SdpMedia::kRecvOnly);
  // The section's own "c=" line comes first, then "b=".
  ASSERT_EQ(video.lines.size(), 2u);
  EXPECT_STREQ(video.lines[1], "b=AS:2000");
  ASSERT_EQ(video.feedback.size(), 3u);
  EXPECT_EQ(video.feedback[1].payloadType, 96);
  EXPECT_STREQ(video.feedback[1].subtype, "pli");
  // "nack" without a subtype gives null rather than an empty text, a difference that rtcpFbMatch
  // sees.
  EXPECT_TRUE(video.feedback[0].subtype.isNull());
  // The "*" of "a=rtcp-fb:* ccm fir".
  EXPECT_EQ(video.feedback[2].payloadType, -1);
  EXPECT_STREQ(video.formats[1].encodingName, "rtx");
  EXPECT_TRUE(video.formats[1].encodingParams.isNull());
  EXPECT_EQ(s.allSsrcs(), std::vector<uint32_t>{1001});
  EXPECT_TRUE(s.hasSsrc(1001));
  EXPECT_FALSE(s.hasSsrc(2001));
  EXPECT_EQ(s.findMedia("1", true), &s.media[1]);
  // With `required` false an unknown MID gives null; with true it would throw.
  EXPECT_EQ(s.findMedia("2", false), nullptr);
}

TEST(SdpSessionTest, OfferAndAnswerSurviveParseWriteParse) {
  for (const std::string& text : {kOffer, kAnswer}) {
    // The first write may reorder lines, so kOffer is not compared with its own output. From then
    // on the text must stay the same through another parse and write.
    std::string once = written(parsed(text));
    EXPECT_EQ(written(parsed(once)), once);
  }
  // The answer is already in the writer's order: it comes back unchanged.
  EXPECT_EQ(written(parsed(kAnswer)), kAnswer);
  SdpSession offer = parsed(kOffer);
  SdpSession answer = parsed(kAnswer);
  offer.validate();
  offer.checkPorts();
  answer.validate();
  answer.checkAnswer(offer);
  // The answer must still fit the offer after both were written and read again, so the writer may
  // not lose anything checkAnswer compares.
  parsed(written(answer)).checkAnswer(parsed(written(offer)));
}

TEST(SdpSessionTest, WriterPutsLinesInItsOwnOrder) {
  // Plain attributes move behind the mapped ones, and RTP sections gain a
  // direction line; a section of another protocol gets one only when it is
  // not sendrecv.
  std::string text = crlf({"v=0",
                           "o=u 1 2 IN IP4 1.2.3.4",
                           "s=x",
                           "i=info",
                           "t=1 2",
                           "r=7 1 0",
                           "t=3 4",
                           "z=0 0",
                           "k=clear:k",
                           "a=tool",
                           "a=group:BUNDLE a",
                           "m=video 9 RTP/AVPF 96",
                           "a=rtcp-mux",
                           "a=ssrc:7 cname:c",
                           "a=rtcp-fb:96 nack",
                           "a=rtpmap:96 VP8/90000",
                           "a=mid:a",
                           "m=application 0 UDP/DTLS/SCTP 5000",
                           "a=sendrecv",
                           "m=application 0 UDP/DTLS/SCTP 5000",
                           "a=recvonly"});
  // The feedback line stands before the rtpmap for 96 in the input and is still accepted, because
  // the payload types are known from the "m=" line. The timing lines keep their sequence, with
  // "r=" between the two "t=" lines. Of the two application sections, the first loses its
  // "a=sendrecv" and the second keeps "a=recvonly".
  EXPECT_EQ(written(parsed(text)), crlf({"v=0",
                                         "o=u 1 2 IN IP4 1.2.3.4",
                                         "s=x",
                                         "i=info",
                                         "t=1 2",
                                         "r=7 1 0",
                                         "t=3 4",
                                         "z=0 0",
                                         "k=clear:k",
                                         "a=group:BUNDLE a",
                                         "a=tool",
                                         "m=video 9 RTP/AVPF 96",
                                         "a=mid:a",
                                         "a=rtpmap:96 VP8/90000",
                                         "a=rtcp-fb:96 nack",
                                         "a=ssrc:7 cname:c",
                                         "a=sendrecv",
                                         "a=rtcp-mux",
                                         "m=application 0 UDP/DTLS/SCTP 5000",
                                         "m=application 0 UDP/DTLS/SCTP 5000",
                                         "a=recvonly"}));
}

TEST(SdpSessionTest, LocalDescriptionText) {
  // The constructor supplies the "c=" and "t=" lines and an empty BUNDLE group; sections and MIDs
  // are added by the caller.
  SdpSession s("-", 42, 1);
  // The reference stays valid because no further section is added, which could move the vector's
  // elements.
  SdpMedia& m = s.media.emplace_back();
  m.media = plat::String("audio");
  m.protocol = plat::String("RTP/AVPF");
  m.mid = plat::String("0");
  m.port = 9;
  m.direction = SdpMedia::kSendOnly;
  m.formats.emplace_back(111, "opus", 48000, "2", "stereo=1");
  // Without an encoding name the payload type appears in the "m=" line only: it gets no rtpmap,
  // and its fmtp text is not written either.
  m.formats.emplace_back(0, nullptr, -1, nullptr, "ignored");
  // Payload type -1 is written back as "*".
  m.feedback.emplace_back(-1, "ccm", "fir", nullptr);
  m.feedback.emplace_back(111, "x", "y", "z w");
  SdpSsrc& src = m.ssrcs.emplace_back();
  // The largest 32-bit value, 2^32 - 1, which would come out as -1 if it were printed as signed.
  src.ssrc = 4294967295u;
  src.cname = plat::String("c");
  src.attributes.emplace_back("msid:a b");
  m.attributes.emplace_back("rtcp-mux");
  // Adding a section does not put it in the group; its MID has to be listed here as well.
  s.bundleGroup().mids.emplace_back("0");
  EXPECT_EQ(written(s),
            crlf({"v=0", "o=- 42 1 IN IP4 0.0.0.0", "s=-", "c=IN IP4 0.0.0.0", "t=0 0",
                  "a=group:BUNDLE 0", "m=audio 9 RTP/AVPF 111 0", "a=mid:0",
                  "a=rtpmap:111 opus/48000/2", "a=fmtp:111 stereo=1", "a=rtcp-fb:* ccm fir",
                  "a=rtcp-fb:111 x y z w", "a=ssrc:4294967295 cname:c",
                  "a=ssrc:4294967295 msid:a b", "a=sendonly", "a=rtcp-mux"}));
}

TEST(SdpSessionTest, SectionWithoutFormatsIsWrittenWithAWarning) {
  os::TestLogCapture::Route route("Assertion:oscap:100");
  SdpSession s("-", 1, 1);
  SdpMedia& m = s.media.emplace_back();
  m.media = plat::String("video");
  m.protocol = plat::String("RTP/AVPF");
  // Besides the missing format list, this shows the defaults of a new section: port 0, sendrecv
  // and no MID line. A group without MIDs is written as its semantics alone.
  EXPECT_EQ(written(s), crlf({"v=0", "o=- 1 1 IN IP4 0.0.0.0", "s=-", "c=IN IP4 0.0.0.0", "t=0 0",
                              "a=group:BUNDLE", "m=video 0 RTP/AVPF", "a=sendrecv"}));
  // The failed assertion is logged once and does not stop the writer, so the text above is
  // complete.
  EXPECT_EQ(os::TestLogCapture::instance().count("Warning: Assertion '!formats.empty()' failed"),
            1);
}

TEST(SdpSessionTest, LinesEndOnlyAtCrLf) {
  std::string lf = kOffer;
  // Each pass removes one CR LF and the search starts over, until none is left.
  for (size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.replace(at, 2, "\n");
  SdpSession s;
  try {
    // Without CR LF the whole text is a single line that begins with "v=". Its value is then "0"
    // followed by all the rest, which is not a number, so the fault is a bad version and not a
    // missing line.
    s.parse(lf.c_str());
    FAIL() << "LF-only text parsed";
  } catch (const plat::BadNum& e) {
    EXPECT_STREQ(e.str(), "Bad SDP version");
  }
  // One CR LF after the last line is accepted and changes nothing in the result.
  EXPECT_EQ(written(parsed(kOffer + "\r\n")), written(parsed(kOffer)));
  // A lone LF or CR stays inside its line.
  SdpSession loose = parsed(kOffer + "\r\na=x\ny\rz");
  // The appended line follows the video section, so it becomes the last attribute of media[1].
  EXPECT_STREQ(loose.media[1].attributes.back(), "x\ny\rz");
}

enum Stage {
  kParse,    // parse alone
  kOffered,  // parse, validate and the port check of a received offer
  kAnswered  // the answer text parsed, validated and checked against kOffer
};

struct Edit {
  const char* from;
  const char* to;
};

// One row of the error table. The last two members have defaults, so a row may end after `error`,
// but a row that sets `append` has to spell out `badNum` too.
struct ErrorCase {
  const char* name;
  Stage stage;
  // The text is kOffer (kAnswer for kAnswered) with each edit's `from`
  // replaced by its `to`, then `append` added.
  std::vector<Edit> edits;
  // Empty: accepted.
  const char* error;
  // Whether the exception must be a plat::BadNum, the type used for numbers that cannot be read or
  // are out of range, such as port 70000. Faults in "o=" numbers are plain exceptions, because
  // parseOrigin throws its own: 18446744073709551616 is 2^64, one more than sessionId can hold.
  bool badNum = false;
  const char* append = "";
};

// Has to equal the end of kOffer. It lies in the video section, so replacing it gives that section
// another attribute.
const char* const kLastOfferLine = "a=extmap:3 urn:example:abs-send-time";

// Answer rows pass through validate before checkAnswer, so a row aimed at checkAnswer must be
// valid by itself. That is why "answer groups unoffered MID" renames the section's MID along with
// the group's, and "answer MID" takes 1 out of the group before renaming it to x. The extra
// section of "answer with extra section" has no SSRC, yet it passes validate because the group
// does not name it.
const ErrorCase kErrorCases[] = {
    {"version 1", kParse, {{"v=0", "v=1"}}, "Bad SDP version", true},
    {"no version", kParse, {{"v=0\r\n", ""}}, "Missing SDP line v="},
    {"no origin",
     kParse,
     {{"o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n", ""}},
     "Missing SDP line o="},
    {"origin without address", kParse, {{"2 IN IP4 127.0.0.1", "2"}}, "Bad SDP line o="},
    {"origin with empty address", kParse, {{"2 IN IP4 127.0.0.1", "2 "}}, "Bad SDP line o="},
    {"negative session id", kParse, {{"4611731400430051336", "-1"}}, "Bad SDP line o="},
    {"signed session version", kParse, {{"336 2 IN", "336 +2 IN"}}, "Bad SDP line o="},
    {"session id above 64 bits",
     kParse,
     {{"4611731400430051336", "18446744073709551616"}},
     "Bad SDP line o="},
    {"no session name", kParse, {{"s=-\r\n", ""}}, "Missing SDP line s="},
    {"empty session name", kParse, {{"s=-", "s="}}, "Bad SDP line s="},
    {"no timing", kParse, {{"t=0 0\r\n", ""}}, "Missing SDP line t="},
    {"b= before c=",
     kParse,
     {{"t=0 0", "b=AS:1\r\nc=IN IP4 0.0.0.0\r\nt=0 0"}},
     "Missing SDP line t="},
    {"c= after t=", kParse, {{"t=0 0", "t=0 0\r\nc=IN IP4 0.0.0.0"}}, "Trailing SDP data"},
    {"blank line", kParse, {{"a=rtcp-rsize", "a=rtcp-rsize\r\n"}}, "Trailing SDP data"},
    {"session line after media",
     kParse,
     {{"a=rtcp-rsize", "a=rtcp-rsize\r\nt=0 0"}},
     "Trailing SDP data"},
    {"media ends after protocol",
     kParse,
     {{"m=audio 9 RTP/AVPF 111 0", "m=audio 9 RTP/AVPF"}},
     "Bad SDP line m="},
    {"media without port", kParse, {{"m=audio 9 RTP/AVPF 111 0", "m=audio"}}, "Bad SDP line m="},
    {"port 70000", kParse, {{"m=audio 9", "m=audio 70000"}}, "Bad SDP line m= port", true},
    {"payload type 128",
     kParse,
     {{"RTP/AVPF 111 0", "RTP/AVPF 111 128"}},
     "Bad SDP payload type",
     true},
    {"payload type 5000 outside RTP", kParse, {}, "", false, "\r\nm=application 9 TCP/BFCP 5000"},
    {"payload type 5000 in RTP",
     kParse,
     {},
     "Bad SDP payload type",
     true,
     "\r\nm=application 9 RTP/AVP 5000"},
    {"payload type of rtpmap",
     kParse,
     {{"a=rtpmap:111", "a=rtpmap:x11"}},
     "Bad SDP payload type",
     true},
    {"ssrc number", kParse, {{"ssrc:1001 cname", "ssrc:10x1 cname"}}, "Bad SDP ssrc: attr", true},
    {"ssrc alone", kParse, {{"a=ssrc:1001 msid:s a", "a=ssrc:1001"}}, "Truncated SDP attr"},
    {"ssrc with empty attribute",
     kParse,
     {{"a=ssrc:1001 msid:s a", "a=ssrc:1001 "}},
     "Truncated SDP attr"},
    {"second cname", kParse, {{"msid:s a", "cname:again"}}, "Repeated SDP ssrc: cname: attr"},
    {"ssrc without cname",
     kParse,
     {{"a=ssrc:1001 msid:s a", "a=ssrc:1001 msid:s a\r\na=ssrc:9 x"}},
     "Missing SDP ssrc: cname: attr"},
    {"rtcp-fb for unlisted type",
     kParse,
     {{"rtcp-fb:111", "rtcp-fb:112"}},
     "Bad SDP rtcp-fb: attr"},
    {"rtcp-fb without type",
     kParse,
     {{"rtcp-fb:111 transport-cc", "rtcp-fb:111"}},
     "Bad SDP rtcp-fb: attr"},
    {"rtcp-fb star in any section", kParse, {{"rtcp-fb:111", "rtcp-fb:*"}}, ""},
    {"rtpmap for unlisted type", kParse, {{"rtpmap:111", "rtpmap:112"}}, "Bad SDP rtpmap: attr"},
    {"second rtpmap",
     kParse,
     {{"a=rtpmap:111 opus/48000/2", "a=rtpmap:111 opus/48000/2\r\na=rtpmap:111 x/1"}},
     "Duplicate SDP rtpmap: attr"},
    {"rtpmap without clock rate", kParse, {{"opus/48000/2", "opus"}}, "Bad SDP rtpmap: attr", true},
    {"rtpmap with bad clock rate",
     kParse,
     {{"opus/48000/2", "opus/-1/2"}},
     "Bad SDP rtpmap: attr",
     true},
    {"rtpmap without name",
     kParse,
     {{"a=rtpmap:111 opus/48000/2", "a=rtpmap:111"}},
     "Bad SDP rtpmap: attr",
     true},
    {"fmtp for unlisted type", kParse, {{"fmtp:111", "fmtp:112"}}, "Bad SDP fmtp: attr"},
    {"second fmtp",
     kParse,
     {{"a=fmtp:97 apt=96", "a=fmtp:97 apt=96\r\na=fmtp:97 x"}},
     "Duplicate SDP fmtp: attr"},
    {"two BUNDLE groups",
     kOffered,
     {{"a=group:BUNDLE 0 1", "a=group:BUNDLE 0\r\na=group:BUNDLE 1"}},
     "Unsupported SDP: duplicate BUNDLE group"},
    {"no BUNDLE group",
     kOffered,
     {{"a=group:BUNDLE 0 1", "a=group:LS 0 1"}},
     "Unsupported SDP: no BUNDLE group"},
    {"BUNDLE compared exactly",
     kOffered,
     {{"a=group:BUNDLE 0 1", "a=group:bundle 0 1"}},
     "Unsupported SDP: no BUNDLE group"},
    {"two sections with one MID",
     kOffered,
     {{"a=mid:1", "a=mid:0"}},
     "Bad SDP: duplicate media for MID"},
    {"group names a missing MID",
     kOffered,
     {{"BUNDLE 0 1", "BUNDLE 0 1 2"}},
     "Bad SDP: missing media for mid"},
    {"no rtcp-mux",
     kOffered,
     {{"a=rtcp-mux\r\na=mid:0", "a=mid:0"}},
     "Unsupported SDP: no RTCP-mux"},
    {"sending without ssrc",
     kOffered,
     {{"a=ssrc:1001 cname:viewer\r\na=ssrc:1001 msid:s a\r\n", ""}},
     "No RTP SSRC mapping"},
    {"recvonly without ssrc", kOffered, {}, ""},
    {"section outside the group unchecked",
     kOffered,
     {},
     "",
     false,
     "\r\nm=video 9 RTP/AVPF 96\r\na=mid:9\r\na=sendonly"},
    {"port 0 without bundle-only", kOffered, {{"m=video 9", "m=video 0"}}, "Bad SDP port"},
    {"port 0 with bundle-only",
     kOffered,
     {{"m=video 9", "m=video 0"}, {kLastOfferLine, "a=bundle-only"}},
     ""},
    {"answer session version", kAnswered, {{"336 2 IN", "336 3 IN"}}, "Mismatched SDP answer"},
    {"answer session id", kAnswered, {{"4611731400430051336", "1"}}, "Mismatched SDP answer"},
    {"answer groups unoffered MID",
     kAnswered,
     {{"BUNDLE 0 1", "BUNDLE 0 2"}, {"a=mid:1", "a=mid:2"}},
     "Mismatched SDP answer"},
    {"answer with extra section",
     kAnswered,
     {},
     "Mismatched SDP answer",
     false,
     "\r\nm=audio 9 RTP/AVPF 0\r\na=rtcp-mux"},
    {"answer media name", kAnswered, {{"m=video 9", "m=text 9"}}, "Mismatched SDP answer"},
    {"answer port", kAnswered, {{"m=video 9", "m=video 10"}}, "Mismatched SDP answer"},
    {"answer port 0",
     kAnswered,
     {{"m=video 9 RTP/AVPF 96", "m=video 0 RTP/AVPF 96\r\na=bundle-only"}},
     ""},
    {"answer protocol", kAnswered, {{"9 RTP/AVPF 96", "9 RTP/AVP 96"}}, "Mismatched SDP answer"},
    {"answer MID",
     kAnswered,
     {{"BUNDLE 0 1", "BUNDLE 0"}, {"a=mid:1", "a=mid:x"}},
     "Mismatched SDP answer"},
    {"sendonly answered sendrecv",
     kAnswered,
     {{"a=sendonly", "a=sendrecv"}},
     "Mismatched SDP answer"},
    {"sendonly answered inactive", kAnswered, {{"a=sendonly", "a=inactive"}}, ""},
    {"answer format not offered", kAnswered, {{"VP8/90000", "VP9/90000"}}, "Mismatched SDP answer"},
    {"answer feedback not offered",
     kAnswered,
     {{"a=rtcp-fb:96 nack pli", "a=rtcp-fb:96 nack sli"}},
     "Mismatched SDP answer"},
    {"answer with extmap",
     kAnswered,
     {{"a=sendonly", "a=sendonly\r\na=extmap:3 urn:x"}},
     "Mismatched SDP answer (contains extmap)"},
};

// Needs no state of its own; it gives each table row to a separate test.
class SdpErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(SdpErrorTest, FailsWithItsText) {
  const ErrorCase& c = GetParam();
  std::string text = c.stage == kAnswered ? kAnswer : kOffer;
  // Edits are applied in turn, each to the result of the one before.
  for (const Edit& e : c.edits) text = replaced(text, e.from, e.to);
  // The base texts have no final CR LF, so the rows that append bring their own in front.
  text += c.append;
  try {
    SdpSession s;
    s.parse(text.c_str());
    if (c.stage == kOffered) {
      s.validate();
      s.checkPorts();
    } else if (c.stage == kAnswered) {
      s.validate();
      // The answer is always checked against the unedited kOffer, so a mismatch comes from the
      // row's edits.
      s.checkAnswer(parsed(kOffer));
    }
    // Reached when nothing threw, which is right only for rows with an empty `error`.
    EXPECT_STREQ(c.error, "") << "accepted";
  } catch (const plat::Exception& e) {
    // A row that should be accepted but throws fails here, as the message is then compared with an
    // empty text. Catching the base type lets plat::BadNum arrive here too.
    EXPECT_STREQ(e.str(), c.error);
    EXPECT_STREQ(e.type(), "");
    // Checks both ways: a BadNum where a plain exception is expected fails as well.
    EXPECT_EQ(dynamic_cast<const plat::BadNum*>(&e) != nullptr, c.badNum);
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, SdpErrorTest, testing::ValuesIn(kErrorCases),
                         [](const testing::TestParamInfo<ErrorCase>& info) {
                           // googletest allows only letters, digits and underscores in these
                           // names, so "port 0 with bundle-only" becomes
                           // "port_0_with_bundle_only". Row names must stay distinct after this
                           // change, since duplicate test names are refused.
                           std::string name;
                           for (const char* p = info.param.name; *p; p++)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

TEST(SdpSessionTest, ParseReplacesEarlierContent) {
  SdpSession s = parsed(kOffer);
  // Sections left over from the offer would show up in the written text as extra "m=" lines.
  s.parse(kAnswer.c_str());
  EXPECT_EQ(written(s), kAnswer);
}

TEST(SdpSessionTest, DumpSummaryOrRawText) {
  static plat::LogSrc log("SdpDumpTest");
  os::TestLogCapture::Route route("SdpDumpTest:oscap:100");
  parsed(kOffer).dump(log);
  // Payload type 0 has no rtpmap and is shown as its bare number in angle brackets. The video
  // section has no source, so nothing follows "SSRC=".
  EXPECT_EQ(os::TestLogCapture::instance().lines(),
            (std::vector<std::string>{
                "SdpDumpTest:   RTP/AVPF audio stream (mid=0 SSRC=1001 direction=sendrecv)",
                "SdpDumpTest:     format 111: opus/48000/2 fmtp:minptime=10;useinbandfec=1",
                "SdpDumpTest:     <0>",
                "SdpDumpTest:   RTP/AVPF video stream (mid=1 SSRC= direction=recvonly)",
                "SdpDumpTest:     format 96: VP8/90000",
                "SdpDumpTest:     format 97: rtx/90000 fmtp:apt=96",
            }));

  // Drops the summary lines, so that the count below covers the second dump alone.
  os::TestLogCapture::instance().clear();
  SdpSession::rawLogParam().setParam("1", plat::kPriorityPreference);
  parsed(kAnswer).dump(log);
  // The parameter is shared by the whole process, so it is reset before the checks; an ASSERT that
  // returns early then cannot leave raw dumps on for other tests.
  SdpSession::rawLogParam().unsetParam(plat::kPriorityPreference, true);
  std::vector<std::string> lines = os::TestLogCapture::instance().lines();
  // kAnswer has 6 session lines, 9 for audio and 11 for video. The ASSERT also guards the access
  // to lines[25].
  ASSERT_EQ(lines.size(), 26u);
  EXPECT_EQ(lines[0], "SdpDumpTest:   v=0");
  EXPECT_EQ(lines[25], "SdpDumpTest:   a=rtcp-rsize");
}

}  // namespace
}  // namespace rtp
