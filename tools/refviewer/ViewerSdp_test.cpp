/*
 * Checks the viewer's SDP writer, the answer reader and the two small text parsers against literal
 * texts. The offer and answer tests start from a matching pair, sdpOffer() and serverAnswer(), and
 * alter one of them, so a failure points at the alteration. The pair must stay in step: session
 * 4242, version 7, MID 0 and payload type 96 stand in both. The tables of bad input accept any
 * ViewerError and do not look at its text, so a new case should break one rule only.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/refviewer/SdpTestText_test.h"
#include "tools/refviewer/ViewerError.h"
#include "tools/refviewer/ViewerSdp.h"

namespace refviewer {
namespace {

// MID "0" and payload type 96 come from the struct's defaults, and there is no audio line. The
// SSRC 0x11223344 is 287454020 in decimal, the form the texts below use. The pixel format stays
// empty, so a test that wants "pf" sets it.
ViewerSdpOffer sdpOffer() {
  ViewerSdpOffer o;
  o.sessionId = 4242;
  o.sessionVersion = 7;
  o.ssrc = 0x11223344;
  o.cname = "viewer";
  o.encodings = {16, 1, 0};
  return o;
}

// The offer, byte for byte: the server's parser takes its lines in exactly
// this order.
TEST(ViewerSdp, OfferIsTheGoldenText) {
  ViewerSdpOffer o = sdpOffer();
  o.pixelFormat = "24/32,le,255,16,255,8,255,0";
  // With no audio line the bundle names one MID and the text ends with the video section. A change
  // in the order of ViewerSdpOffer::feedback() shows up here as well.
  EXPECT_EQ(o.write(),
            "v=0\r\n"
            "o=- 4242 7 IN IP4 0.0.0.0\r\n"
            "s=-\r\n"
            "c=IN IP4 0.0.0.0\r\n"
            "t=0 0\r\n"
            "a=group:BUNDLE 0\r\n"
            "m=video 9 RTP/AVPF 96\r\n"
            "a=mid:0\r\n"
            "a=rtpmap:96 RFB/100000\r\n"
            "a=fmtp:96 enc=16,1,0;pf=24/32,le,255,16,255,8,255,0\r\n"
            "a=rtcp-fb:* nack\r\n"
            "a=rtcp-fb:* ccm fir\r\n"
            "a=rtcp-fb:* ccm pause nowait\r\n"
            "a=ssrc:287454020 cname:viewer\r\n"
            "a=recvonly\r\n"
            "a=rtcp-mux\r\n"
            "a=rtcp-rsize\r\n");
  // Without a pixel format the whole ";pf=" part goes, not just its value.
  o.pixelFormat.clear();
  EXPECT_EQ(o.fmtp(), "enc=16,1,0");
}

// Fields that would break a line or the server's checks are refused rather
// than written.
TEST(ViewerSdp, OfferRefusesFieldsThatBreakTheText) {
  // spoil is a plain function pointer, which works because the lambdas capture nothing. The
  // payload types 26 and 128 lie on either side of the allowed 96 to 127. The 11000-letter CNAME
  // is a valid token, so it passes the field checks and is stopped by the 10240-byte limit on the
  // finished text.
  struct Case {
    const char* what;
    void (*spoil)(ViewerSdpOffer&);
  } cases[] = {
      {"CNAME with a line break", [](ViewerSdpOffer& o) { o.cname = "a\r\na=x"; }},
      {"empty CNAME", [](ViewerSdpOffer& o) { o.cname.clear(); }},
      {"MID with a space", [](ViewerSdpOffer& o) { o.mid = "0 1"; }},
      {"SSRC 0", [](ViewerSdpOffer& o) { o.ssrc = 0; }},
      {"static payload type", [](ViewerSdpOffer& o) { o.payloadType = 26; }},
      {"payload type 128", [](ViewerSdpOffer& o) { o.payloadType = 128; }},
      {"no encodings", [](ViewerSdpOffer& o) { o.encodings.clear(); }},
      {"pixel format with a semicolon",
       [](ViewerSdpOffer& o) { o.pixelFormat = "8/8,le,pal;x=1"; }},
      {"offer over the limit", [](ViewerSdpOffer& o) { o.cname = std::string(11000, 'c'); }},
  };
  for (const Case& c : cases) {
    // A new offer for each case keeps one spoiled field from causing the next case's throw.
    ViewerSdpOffer o = sdpOffer();
    c.spoil(o);
    EXPECT_THROW(o.write(), ViewerError) << c.what;
  }
}

// The answer as the server writes it: no CR LF after the last line.
std::string serverAnswer() {
  // Tests replace pieces of this text by exact match, so a change in wording here must be carried
  // into their search strings. The size is split over two literals that join to "1920,1080". The
  // encodings differ from the offered 16,1,0, as sprop-enc is the server's own list and is not
  // compared with the offer. The SSRC 3000000001 is above INT_MAX, so it also shows that SSRCs are
  // read as unsigned.
  return "v=0\r\n"
         "o=- 4242 7 IN IP4 0.0.0.0\r\n"
         "s=-\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "t=0 0\r\n"
         "a=group:BUNDLE 0\r\n"
         "m=video 9 RTP/AVPF 96\r\n"
         "a=mid:0\r\n"
         "a=rtpmap:96 RFB/100000\r\n"
         "a=fmtp:96 sprop-enc=0,1,5,16;sprop-pf=24/32,le,255,16,255,8,255,0;sprop-init-size=1920,"
         "1080\r\n"
         "a=rtcp-fb:* nack\r\n"
         "a=rtcp-fb:* ccm fir\r\n"
         "a=rtcp-fb:* ccm pause nowait\r\n"
         "a=ssrc:3000000001 cname:srvCNAME0123456\r\n"
         "a=sendonly\r\n"
         "a=rtcp-mux\r\n"
         "a=rtcp-rsize";
}

using test::replaced;

TEST(ViewerSdp, AnswerGivesTheStreamAndTheServersParameters) {
  // The fmtp line is the source of the encodings, pixel format and size checked below; the other
  // values come from lines of their own.
  ViewerSdpAnswer a = ViewerSdpAnswer::read(serverAnswer(), sdpOffer());
  EXPECT_TRUE(a.sending);
  EXPECT_EQ(a.payloadType, 96);
  EXPECT_EQ(a.ssrcs, std::vector<uint32_t>{3000000001u});
  EXPECT_EQ(a.cnames, std::vector<std::string>{"srvCNAME0123456"});
  EXPECT_EQ(a.serverEncodings, (std::vector<int>{0, 1, 5, 16}));
  EXPECT_EQ(a.serverPixelFormat, "24/32,le,255,16,255,8,255,0");
  EXPECT_EQ(a.width, 1920);
  EXPECT_EQ(a.height, 1080);
  // The text accepts all three offered entries, so the whole list comes back.
  EXPECT_EQ(a.feedback, ViewerSdpOffer::feedback());
  // A final CR LF changes nothing.
  EXPECT_EQ(ViewerSdpAnswer::read(serverAnswer() + "\r\n", sdpOffer()).ssrcs, a.ssrcs);
}

// Variants the server may write: fewer feedback lines, an SSRC with more
// attributes, no rtcp-rsize, an inactive stream.
TEST(ViewerSdp, AnswerVariantsTheServerWrites) {
  // The inner replacement drops the middle feedback entry, which the reader must step over. The
  // outer one gives the same SSRC a second attribute line without a CNAME, which must not count as
  // a second SSRC.
  ViewerSdpAnswer a = ViewerSdpAnswer::read(
      replaced(replaced(serverAnswer(), "a=rtcp-fb:* ccm fir\r\n", ""),
               "a=ssrc:3000000001 cname:srvCNAME0123456\r\n",
               "a=ssrc:3000000001 cname:srvCNAME0123456\r\na=ssrc:3000000001 msid:x y\r\n"),
      sdpOffer());
  EXPECT_EQ(a.feedback, (std::vector<std::string>{"nack", "ccm pause nowait"}));
  EXPECT_EQ(a.ssrcs.size(), 1u);

  // The line is the last and has no CR LF after it, so the one before it is removed instead.
  a = ViewerSdpAnswer::read(replaced(serverAnswer(), "\r\na=rtcp-rsize", ""), sdpOffer());
  EXPECT_TRUE(a.sending);

  // No video for this viewer: the offered format comes back and the stream
  // is inactive.
  a = ViewerSdpAnswer::read(
      replaced(replaced(serverAnswer(), "a=sendonly", "a=inactive"),
               "a=fmtp:96 sprop-enc=0,1,5,16;sprop-pf=24/32,le,255,16,255,8,255,0;sprop-init-"
               "size=1920,1080",
               "a=fmtp:96 enc=16,1,0"),
      sdpOffer());
  // The fmtp here has no sprop values, which would be an error for a sending stream; an inactive
  // one does not have it parsed.
  EXPECT_FALSE(a.sending);
  // The media line still lists 96, but the payload type is taken over only when the server sends.
  EXPECT_EQ(a.payloadType, -1);
  // The SSRC line is still in the text; the reader clears what it read from it.
  EXPECT_TRUE(a.ssrcs.empty());
}

// What the server never writes is refused, with the line named.
TEST(ViewerSdp, AnswerRefusesWhatTheServerNeverWrites) {
  // Each case is one substitution in the good answer, from one piece of text to another. Some pass
  // their own line and fail later: port 0 is accepted on the media line and refused once the
  // direction is sendonly, and a missing fmtp line is noticed when its parameters are looked for.
  // Others sit just past a limit, such as 2147483648 for an encoding or a side of the size.
  struct Case {
    const char* what;
    const char* from;
    const char* to;
  } cases[] = {
      {"version 1", "v=0", "v=1"},
      {"LF-only lines", "v=0\r\n", "v=0\n"},
      {"other session id", "o=- 4242 7", "o=- 4243 7"},
      {"other session version", "o=- 4242 7", "o=- 4242 8"},
      {"origin without address", "o=- 4242 7 IN IP4 0.0.0.0", "o=- 4242 7"},
      {"negative session id", "o=- 4242", "o=- -4242"},
      {"empty session name", "s=-", "s="},
      {"c= after t=", "c=IN IP4 0.0.0.0\r\nt=0 0", "t=0 0\r\nc=IN IP4 0.0.0.0"},
      {"blank line", "s=-\r\n", "s=-\r\n\r\n"},
      {"no BUNDLE group", "a=group:BUNDLE 0", "a=group:LS 0"},
      {"BUNDLE of another MID", "a=group:BUNDLE 0", "a=group:BUNDLE 1"},
      {"audio stream", "m=video", "m=audio"},
      {"other profile", "RTP/AVPF 96", "RTP/AVP 96"},
      {"other port", "m=video 9 ", "m=video 5004 "},
      {"payload type not offered", "RTP/AVPF 96", "RTP/AVPF 97"},
      {"payload type twice", "RTP/AVPF 96", "RTP/AVPF 96 96"},
      {"no payload type", "RTP/AVPF 96", "RTP/AVPF"},
      {"other MID", "a=mid:0", "a=mid:1"},
      {"other codec", "RFB/100000", "VP8/90000"},
      {"other clock rate", "RFB/100000", "RFB/90000"},
      {"lower-case codec name", "RFB/100000", "rfb/100000"},
      {"encoding parameters", "RFB/100000", "RFB/100000/2"},
      {"rtpmap after fmtp", "a=rtpmap:96 RFB/100000\r\na=fmtp:96",
       "a=fmtp:96 x=1\r\na=rtpmap:96 RFB/100000\r\na=fmtp:96"},
      {"feedback not offered", "a=rtcp-fb:* nack\r\n", "a=rtcp-fb:* nack pli\r\n"},
      {"feedback for one payload type", "a=rtcp-fb:* nack\r\n", "a=rtcp-fb:96 nack\r\n"},
      {"feedback out of order", "a=rtcp-fb:* nack\r\na=rtcp-fb:* ccm fir\r\n",
       "a=rtcp-fb:* ccm fir\r\na=rtcp-fb:* nack\r\n"},
      {"feedback twice", "a=rtcp-fb:* nack\r\n", "a=rtcp-fb:* nack\r\na=rtcp-fb:* nack\r\n"},
      {"SSRC without CNAME", "a=ssrc:3000000001 cname:srvCNAME0123456", "a=ssrc:3000000001 msid:x"},
      {"CNAME twice", "cname:srvCNAME0123456\r\n",
       "cname:srvCNAME0123456\r\na=ssrc:3000000001 cname:other\r\n"},
      {"SSRC 0", "a=ssrc:3000000001", "a=ssrc:0"},
      {"SSRC over 32 bits", "a=ssrc:3000000001", "a=ssrc:5000000001"},
      {"the viewer's own SSRC", "a=ssrc:3000000001", "a=ssrc:287454020"},
      {"sending without SSRC", "a=ssrc:3000000001 cname:srvCNAME0123456\r\n", ""},
      {"sendrecv", "a=sendonly", "a=sendrecv"},
      {"recvonly", "a=sendonly", "a=recvonly"},
      {"no direction", "a=sendonly\r\n", ""},
      {"no rtcp-mux", "a=rtcp-mux\r\n", ""},
      {"extmap", "a=rtcp-rsize", "a=rtcp-rsize\r\na=extmap:1 urn:x"},
      {"second media section", "a=rtcp-rsize", "a=rtcp-rsize\r\nm=audio 9 RTP/AVPF 111"},
      {"sending on port 0", "m=video 9 ", "m=video 0 "},
      {"sending without fmtp",
       "a=fmtp:96 sprop-enc=0,1,5,16;sprop-pf=24/32,le,255,16,255,8,255,0;sprop-init-size=1920,"
       "1080\r\n",
       ""},
      {"bad sprop-enc", "sprop-enc=0,1,5,16", "sprop-enc=0,,16"},
      {"sprop-enc over s32", "sprop-enc=0,1,5,16", "sprop-enc=2147483648"},
      {"no sprop-enc", "sprop-enc=0,1,5,16;", ""},
      {"bad sprop-pf", "sprop-pf=24/32,le,", "sprop-pf=24/32,xe,"},
      {"sprop-pf with five numbers", "255,16,255,8,255,0", "255,16,255,8,255"},
      {"size with one number", "sprop-init-size=1920,1080", "sprop-init-size=1920"},
      {"size over s32", "sprop-init-size=1920,1080", "sprop-init-size=1920,2147483648"},
      {"negative size", "sprop-init-size=1920,1080", "sprop-init-size=-1,1080"},
  };
  for (const Case& c : cases) {
    // The offer stays unchanged, so the throw comes from the altered text.
    std::string text = replaced(serverAnswer(), c.from, c.to);
    EXPECT_THROW(ViewerSdpAnswer::read(text, sdpOffer()), ViewerError) << c.what;
  }
  // The 10300 spaces alone exceed the 10240-byte limit, so the length check refuses the text
  // before a line is read.
  EXPECT_THROW(ViewerSdpAnswer::read(serverAnswer() + std::string(10300, ' '), sdpOffer()),
               ViewerError);
}

// Good texts read into the viewer's format and write back in the server's
// form (alpha is not written); bad ones leave the format alone.
TEST(ViewerSdp, PixelFormatTexts) {
  // Green has no fields of its own here; it is covered by comparing the written text. written
  // equals text except where an alpha pair was given. In the last row that pair is 0,24: an alpha
  // maximum of 0 means no alpha, so alphaShift is -1 despite the 24.
  struct Case {
    const char* text;
    int depth, bpp;
    bool bigEndian, trueColour;
    int redMax, redShift, blueShift, alphaShift;
    const char* written;
  } cases[] = {
      {"24/32,le,255,16,255,8,255,0", 24, 32, false, true, 255, 16, 0, -1,
       "24/32,le,255,16,255,8,255,0"},
      {"16/16,be,31,11,63,5,31,0", 16, 16, true, true, 31, 11, 0, -1, "16/16,be,31,11,63,5,31,0"},
      {"8/8,le,pal", 8, 8, false, false, 0, 0, 0, -1, "8/8,le,pal"},
      {"32/32,le,255,0,255,8,255,16,255,24", 32, 32, false, true, 255, 0, 16, 24,
       "32/32,le,255,0,255,8,255,16"},
      {"24/32,le,255,16,255,8,255,0,0,24", 24, 32, false, true, 255, 16, 0, -1,
       "24/32,le,255,16,255,8,255,0"},
  };
  for (const Case& c : cases) {
    PixelFormat pf;
    // ASSERT ends the test here, as the checks below mean nothing for a format that was not
    // parsed.
    ASSERT_TRUE(parsePixelFormatText(c.text, pf)) << c.text;
    EXPECT_EQ(pf.depth, c.depth) << c.text;
    EXPECT_EQ(pf.bpp, c.bpp) << c.text;
    EXPECT_EQ(pf.bigEndian, c.bigEndian) << c.text;
    EXPECT_EQ(pf.trueColour, c.trueColour) << c.text;
    EXPECT_EQ(pf.redMax, c.redMax) << c.text;
    EXPECT_EQ(pf.redShift, c.redShift) << c.text;
    EXPECT_EQ(pf.blueShift, c.blueShift) << c.text;
    EXPECT_EQ(pf.alphaShift, c.alphaShift) << c.text;
    EXPECT_EQ(pixelFormatText(pf), c.written);
  }
  // The first three have 7, 9 and 11 tokens after the slash, where 3, 8 or 10 are allowed. The
  // next three go one past a limit: depth 256, maximum 65536 and shift 256. The rest have a wrong
  // case, a plus sign, a token after "pal", no slash, or nothing at all.
  for (const char* bad : {"24/32,le,255,16,255,8,255", "24/32,le,255,16,255,8,255,0,255",
                          "24/32,le,255,16,255,8,255,0,255,24,1", "256/32,le,255,16,255,8,255,0",
                          "24/32,le,65536,16,255,8,255,0", "24/32,le,255,256,255,8,255,0",
                          "24/32,LE,255,16,255,8,255,0", "24/32,le,+255,16,255,8,255,0",
                          "24/32,le,pal,x", "24,32,le,pal", ""}) {
    PixelFormat pf;
    // A marker value: the bad texts that get as far as a bpp say 32, so a partly written format
    // would show up as a change from 16.
    pf.bpp = 16;
    EXPECT_FALSE(parsePixelFormatText(bad, pf)) << bad;
    EXPECT_EQ(pf.bpp, 16) << bad;
  }
}

TEST(ViewerSdp, EncodingLists) {
  std::vector<int> list;
  // Empty text is a valid empty list, while an empty token between or after commas is an error, as
  // the bad texts below show.
  EXPECT_TRUE(parseEncodingList("", list));
  EXPECT_TRUE(list.empty());
  // The last two numbers are the ends of the s32 range. The negative end has a magnitude one
  // larger than INT_MAX, so it tests the separate limit for negative numbers.
  EXPECT_TRUE(parseEncodingList("16,1,-315,-2147483648,2147483647", list));
  EXPECT_EQ(list, (std::vector<int>{16, 1, -315, INT32_MIN, INT32_MAX}));
  // 2147483648 and -2147483649 are one past either end. "-" leaves no digits after the sign, and
  // "1 ,2" shows that spaces are not trimmed.
  for (const char* bad : {",", "1,", "1,,2", "x", "1 ,2", "-", "2147483648", "-2147483649", "+1"})
    EXPECT_FALSE(parseEncodingList(bad, list)) << bad;
}

}  // namespace
}  // namespace refviewer
