/*
 * Pins the text of the viewer's audio line and its reading in both directions: as the server's
 * answer to an offer, and as an offer the server makes itself. Small builders give one valid
 * description each, and the tests change a place in it and expect either the parsed fields or a
 * ViewerError. The builders' numbers are tied together: SSRCs set in hex come back in decimal in
 * the texts, and the answer uses the payload types that forCodecs hands out. A change to one
 * builder therefore has to be carried into the golden texts and the other builder.
 */
#include "tools/refviewer/ViewerAudioSdp.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tools/refviewer/SdpTestText_test.h"
#include "tools/refviewer/ViewerError.h"
#include "tools/refviewer/ViewerSdp.h"

namespace refviewer {
namespace {

// With the default codecs forCodecs gives Opus payload type 111 and L16 112, the numbers that the
// golden text and serverAnswer() spell out.
ViewerSdpOffer sdpOffer(const std::vector<AudioCodec>& codecs = {AudioCodec::Opus,
                                                                 AudioCodec::L16}) {
  ViewerSdpOffer o;
  o.sessionId = 4242;
  o.sessionVersion = 7;
  // Written in decimal this is 287454020, the a=ssrc value in kVideoOffer.
  o.ssrc = 0x11223344;
  o.cname = "viewer";
  o.encodings = {16};
  // The audio SSRC appears as 1432778632 in the texts; it must differ from the video SSRC or
  // write() throws.
  o.audio = ViewerAudioOffer::forCodecs(codecs, 0x55667788);
  return o;
}

// The video section as sdpOffer() yields it: enc=16 comes from its encodings, the SSRC and cname
// from its fields. It stands apart from the golden text because the audio settings do not change
// it.
const char* const kVideoOffer =
    "m=video 9 RTP/AVPF 96\r\n"
    "a=mid:0\r\n"
    "a=rtpmap:96 RFB/100000\r\n"
    "a=fmtp:96 enc=16\r\n"
    "a=rtcp-fb:* nack\r\n"
    "a=rtcp-fb:* ccm fir\r\n"
    "a=rtcp-fb:* ccm pause nowait\r\n"
    "a=ssrc:287454020 cname:viewer\r\n"
    "a=recvonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n";

// The audio line follows the video line, bundled with it, in the form the
// server's parser takes.
TEST(ViewerAudioSdp, OfferIsTheGoldenText) {
  // Compared as a whole, so order and line ends count too. The group names both MIDs, Opus is the
  // one format with an fmtp line, and the audio line carries the same cname as the video line.
  EXPECT_EQ(sdpOffer().write(), std::string("v=0\r\n"
                                            "o=- 4242 7 IN IP4 0.0.0.0\r\n"
                                            "s=-\r\n"
                                            "c=IN IP4 0.0.0.0\r\n"
                                            "t=0 0\r\n"
                                            "a=group:BUNDLE 0 1\r\n") +
                                    kVideoOffer +
                                    "m=audio 9 RTP/AVPF 111 112\r\n"
                                    "a=mid:1\r\n"
                                    "a=rtpmap:111 opus/48000/2\r\n"
                                    "a=fmtp:111 stereo=1;useinbandfec=1\r\n"
                                    "a=rtpmap:112 L16/48000/2\r\n"
                                    "a=ssrc:1432778632 cname:viewer\r\n"
                                    "a=recvonly\r\n"
                                    "a=rtcp-mux\r\n"
                                    "a=rtcp-rsize\r\n");
  // Numbering starts at 111 whichever codec comes first, so L24 alone gets 111. The a=ssrc
  // straight after the rtpmap shows that L24 has no fmtp line.
  EXPECT_NE(sdpOffer({AudioCodec::L24})
                .write()
                .find("m=audio 9 RTP/AVPF 111\r\na=mid:1\r\n"
                      "a=rtpmap:111 L24/48000/2\r\na=ssrc:"),
            std::string::npos);
}

// Each case breaks one field of an offer that is otherwise valid, so a throw can be put down to
// that field.
TEST(ViewerAudioSdp, OfferRefusesFieldsThatBreakTheText) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*spoil)(ViewerSdpOffer&);
  } cases[] = {
      {"no codec", [](ViewerSdpOffer& o) { o.audio->formats.clear(); }},
      {"SSRC 0", [](ViewerSdpOffer& o) { o.audio->ssrc = 0; }},
      {"the video SSRC", [](ViewerSdpOffer& o) { o.audio->ssrc = o.ssrc; }},
      {"the video MID", [](ViewerSdpOffer& o) { o.audio->mid = "0"; }},
      {"MID with a space", [](ViewerSdpOffer& o) { o.audio->mid = "1 2"; }},
      {"static payload type", [](ViewerSdpOffer& o) { o.audio->formats[0].payloadType = 11; }},
      {"payload type twice", [](ViewerSdpOffer& o) { o.audio->formats[1].payloadType = 111; }},
      {"codec twice", [](ViewerSdpOffer& o) { o.audio->formats[1].codec = AudioCodec::Opus; }},
      {"rejected without payload types", [](ViewerSdpOffer& o) { o.audio->rejected = true; }},
  };
  for (const Case& c : cases) {
    // Built anew for each case; otherwise the first spoilt field would make the later cases throw
    // as well.
    ViewerSdpOffer o = sdpOffer();
    c.spoil(o);
    // Setting the bad value goes unnoticed; it is write() that checks the fields, the audio ones
    // included.
    EXPECT_THROW(o.write(), ViewerError) << c.what;
  }
}

// The order of the list is kept, since it becomes the order of the offered formats: "l24,opus,l16"
// is not sorted.
TEST(ViewerAudioSdp, CodecLists) {
  struct Case {
    const char* text;
    std::vector<AudioCodec> codecs;
  } good[] = {
      {"opus", {AudioCodec::Opus}},
      {"l16", {AudioCodec::L16}},
      {"l24", {AudioCodec::L24}},
      {"opus,l16", {AudioCodec::Opus, AudioCodec::L16}},
      {"l24,opus,l16", {AudioCodec::L24, AudioCodec::Opus, AudioCodec::L16}},
  };
  for (const Case& c : good) {
    std::vector<AudioCodec> out;
    EXPECT_TRUE(parseAudioCodecs(c.text, out)) << c.text;
    EXPECT_EQ(out, c.codecs) << c.text;
  }
  // Names are matched in lower case only, the comma is the one separator, and an empty piece, as
  // after "opus,", or a repeated codec spoils the whole list.
  for (const char* bad : {"", "opus,", "OPUS", "opus,opus", "l8", "opus l16", "pcmu"}) {
    // Filled beforehand to show that a refused list leaves the caller's vector as it was, even
    // when its first entry was good, as in "opus,opus".
    std::vector<AudioCodec> out{AudioCodec::L24};
    EXPECT_FALSE(parseAudioCodecs(bad, out)) << bad;
    EXPECT_EQ(out, std::vector<AudioCodec>{AudioCodec::L24}) << bad;
  }
}

// A renegotiation's offer keeps each codec on the payload type it had in
// the session and gives a new codec a type no codec has had.
TEST(ViewerAudioSdp, ReofferKeepsEachCodecsPayloadType) {
  using C = AudioCodec;
  // Opus starts on 111 and L16 on 112. The MID, SSRC and feedback are set to values other than the
  // defaults, so that a reoffer which reset them would be caught.
  ViewerAudioOffer o = ViewerAudioOffer::forCodecs({C::Opus, C::L16}, 9);
  o.mid = "a";
  o.pauseFeedback = true;
  // The steps build on each other. L24 is new and takes 113; then L16 and Opus return to 112 and
  // 111 in the order asked for; then L24 is back on 113 although the step before had left it out.
  struct Step {
    std::vector<AudioCodec> codecs;
    std::vector<AudioPayload> formats;
  } steps[] = {
      {{C::L24}, {{113, C::L24}}},
      {{C::L16, C::Opus}, {{112, C::L16}, {111, C::Opus}}},
      {{C::Opus, C::L24}, {{111, C::Opus}, {113, C::L24}}},
  };
  for (const Step& step : steps) {
    // The result replaces the offer it came from, so the dropped formats have to travel along in
    // it for the next step.
    o = o.reoffer(step.codecs);
    EXPECT_EQ(o.formats, step.formats);
    EXPECT_EQ(o.mid, "a");
    EXPECT_EQ(o.ssrc, 9u);
    EXPECT_TRUE(o.pauseFeedback);
  }
  // Opus is dropped here, yet 111 remains its number, so L16 gets 112 and not the lowest number of
  // the new list.
  EXPECT_EQ(ViewerAudioOffer::forCodecs({C::Opus}, 9).reoffer({C::L16}).formats,
            (std::vector<AudioPayload>{{112, C::L16}}));
}

// An answer that fits sdpOffer(): same MIDs, same payload types, and SSRCs of the server's own.
// The last line has no CR LF, so the tests reading it also show that the final line end may be
// missing.
std::string serverAnswer() {
  return "v=0\r\n"
         "o=- 4242 7 IN IP4 0.0.0.0\r\n"
         "s=-\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "t=0 0\r\n"
         "a=group:BUNDLE 0 1\r\n"
         "m=video 9 RTP/AVPF 96\r\n"
         "a=mid:0\r\n"
         "a=rtpmap:96 RFB/100000\r\n"
         "a=fmtp:96 sprop-enc=16;sprop-pf=24/32,le,255,16,255,8,255,0;sprop-init-size=64,48\r\n"
         "a=ssrc:3000000001 cname:srv\r\n"
         "a=sendonly\r\n"
         "a=rtcp-mux\r\n"
         "a=rtcp-rsize\r\n"
         "m=audio 9 RTP/AVPF 111 112\r\n"
         "a=mid:1\r\n"
         "a=rtpmap:111 opus/48000/2\r\n"
         "a=fmtp:111 stereo=1;useinbandfec=1;usedtx=1;sprop-stereo=1;sprop-maxcapturerate=48000\r\n"
         "a=rtpmap:112 L16/48000/2\r\n"
         "a=ssrc:3000000002 cname:srv\r\n"
         "a=sendonly\r\n"
         "a=rtcp-mux\r\n"
         "a=rtcp-rsize";
}

using test::replaced;

// The first part reads the answer unchanged; the second trims it to what the server may leave out.
TEST(ViewerAudioSdp, AnswerGivesTheAudioStream) {
  ViewerSdpAnswer a = ViewerSdpAnswer::read(serverAnswer(), sdpOffer());
  EXPECT_TRUE(a.sending);
  EXPECT_TRUE(a.audio.present);
  EXPECT_TRUE(a.audio.sending);
  EXPECT_EQ(a.audio.formats,
            (std::vector<AudioPayload>{{111, AudioCodec::Opus}, {112, AudioCodec::L16}}));
  EXPECT_EQ(a.audio.ssrcs, std::vector<uint32_t>{3000000002u});
  EXPECT_EQ(a.audio.cnames, std::vector<std::string>{"srv"});
  // An assertion rather than an expectation, because the next line dereferences the pointer.
  ASSERT_NE(a.audio.find(112), nullptr);
  EXPECT_EQ(a.audio.find(112)->codec, AudioCodec::L16);
  // 96 belongs to the video section; the audio answer knows nothing of it.
  EXPECT_EQ(a.audio.find(96), nullptr);

  // One codec of the two, no fmtp, no rtcp-rsize.
  a = ViewerSdpAnswer::read(
      replaced(replaced(serverAnswer(),
                        "111 112\r\na=mid:1\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 "
                        "stereo=1;useinbandfec=1;usedtx=1;sprop-stereo=1;sprop-maxcapturerate="
                        "48000\r\n",
                        "112\r\na=mid:1\r\n"),
               "\r\na=rtcp-rsize", ""),
      sdpOffer());
  // Taking a subset of the offered formats is allowed: L16 stays on 112, and the absent 111 is no
  // error.
  EXPECT_EQ(a.audio.formats, (std::vector<AudioPayload>{{112, AudioCodec::L16}}));
}

// A server without audio answers the line inactive (on port 9, or on port
// 0 when it rejects it); the viewer then takes no audio.
TEST(ViewerAudioSdp, AnswerWithoutAudio) {
  // The three texts differ in how much is left of the line. The rejected one has port 0, and its
  // MID is gone from the BUNDLE group as well.
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"inactive", replaced(serverAnswer(), "a=ssrc:3000000002 cname:srv\r\na=sendonly",
                            "a=ssrc:3000000002 cname:srv\r\na=inactive")},
      {"inactive without SSRC",
       replaced(serverAnswer(), "a=ssrc:3000000002 cname:srv\r\na=sendonly", "a=inactive")},
      {"rejected",
       replaced(replaced(replaced(serverAnswer(), "a=group:BUNDLE 0 1", "a=group:BUNDLE 0"),
                         "m=audio 9", "m=audio 0"),
                "a=ssrc:3000000002 cname:srv\r\na=sendonly\r\na=rtcp-mux\r\na=rtcp-rsize",
                "a=inactive")},
  };
  for (const Case& c : cases) {
    ViewerSdpAnswer a = ViewerSdpAnswer::read(c.text, sdpOffer());
    // The video stream must not suffer from the missing audio.
    EXPECT_TRUE(a.sending) << c.what;
    // The line was answered, so it counts as present even on port 0; sending is what tells whether
    // audio will come.
    EXPECT_TRUE(a.audio.present) << c.what;
    EXPECT_FALSE(a.audio.sending) << c.what;
    // Empty although the line still lists 111 and 112 with their rtpmaps: formats holds what the
    // server may send, and here that is nothing.
    EXPECT_TRUE(a.audio.formats.empty()) << c.what;
    EXPECT_TRUE(a.audio.ssrcs.empty()) << c.what;
  }
}

// Each case swaps one piece of the valid answer, from for to, and expects the reading as a whole
// to fail rather than to skip the odd line.
TEST(ViewerAudioSdp, AnswerRefusesWhatTheServerNeverWrites) {
  struct Case {
    const char* what;
    const char* from;
    const char* to;
  } cases[] = {
      {"no audio line", "\r\nm=audio", "\r\nx=audio"},
      {"BUNDLE of another MID", "a=group:BUNDLE 0 1", "a=group:BUNDLE 0 2"},
      {"other port", "m=audio 9 ", "m=audio 5004 "},
      {"other profile", "m=audio 9 RTP/AVPF", "m=audio 9 RTP/AVP"},
      {"no payload type", "RTP/AVPF 111 112", "RTP/AVPF"},
      {"payload type not offered", "RTP/AVPF 111 112", "RTP/AVPF 111 113"},
      {"payload types out of order", "RTP/AVPF 111 112", "RTP/AVPF 112 111"},
      {"payload type twice", "RTP/AVPF 111 112", "RTP/AVPF 111 111"},
      {"other MID", "a=mid:1", "a=mid:2"},
      {"other codec for a payload type", "a=rtpmap:112 L16/48000/2", "a=rtpmap:112 L24/48000/2"},
      {"mono", "a=rtpmap:112 L16/48000/2", "a=rtpmap:112 L16/48000"},
      {"other rate", "a=rtpmap:112 L16/48000/2", "a=rtpmap:112 L16/44100/2"},
      {"missing rtpmap", "a=rtpmap:112 L16/48000/2\r\n", ""},
      {"feedback not offered", "a=rtpmap:112 L16/48000/2\r\n",
       "a=rtpmap:112 L16/48000/2\r\na=rtcp-fb:* nack\r\n"},
      {"pause feedback not offered", "a=rtpmap:112 L16/48000/2\r\n",
       "a=rtpmap:112 L16/48000/2\r\na=rtcp-fb:* ccm pause nowait\r\n"},
      {"the viewer's audio SSRC", "a=ssrc:3000000002", "a=ssrc:1432778632"},
      {"sending without SSRC", "a=ssrc:3000000002 cname:srv\r\n", ""},
      {"recvonly", "a=ssrc:3000000002 cname:srv\r\na=sendonly",
       "a=ssrc:3000000002 cname:srv\r\na=recvonly"},
      {"no rtcp-mux", "a=sendonly\r\na=rtcp-mux\r\na=rtcp-rsize", "a=sendonly\r\na=rtcp-rsize"},
      {"sending on port 0", "m=audio 9 ", "m=audio 0 "},
      {"third media line", "a=rtcp-rsize", "a=rtcp-rsize\r\nm=audio 9 RTP/AVPF 111"},
  };
  for (const Case& c : cases) {
    std::string text = serverAnswer();
    // The audio line is the last: what it shares with the video line is
    // spoilt there.
    size_t at = text.rfind(c.from);
    // With a piece that is not in the text, replace() would throw std::out_of_range; the assertion
    // ends the test with the name of the case instead.
    ASSERT_NE(at, std::string::npos) << c.what;
    // Just the matched piece is exchanged. For "third media line" the last a=rtcp-rsize gets
    // another m= line behind it, while the one in the video section stays as it is.
    text.replace(at, strlen(c.from), c.to);
    EXPECT_THROW(ViewerSdpAnswer::read(text, sdpOffer()), ViewerError) << c.what;
  }
}

// With the viewer's audio pause the line offers the pause feedback, and
// the server's answer may accept it, in its place and form only.
TEST(ViewerAudioSdp, PauseFeedbackAsOffered) {
  // The offer is kept in a variable because the answer is judged against it: the same feedback
  // line is refused in the test above, where it was not offered.
  ViewerSdpOffer offer = sdpOffer();
  offer.audio->pauseFeedback = true;
  // The place is part of the check: after the last rtpmap and before a=ssrc.
  EXPECT_NE(offer.write().find("a=rtpmap:112 L16/48000/2\r\na=rtcp-fb:* ccm pause nowait\r\n"
                               "a=ssrc:1432778632 cname:viewer\r\n"),
            std::string::npos)
      << offer.write();
  const std::string rtpmap = "a=rtpmap:112 L16/48000/2\r\n";
  EXPECT_TRUE(
      ViewerSdpAnswer::read(
          replaced(serverAnswer(), rtpmap, rtpmap + "a=rtcp-fb:* ccm pause nowait\r\n"), offer)
          .audio.pauseFeedback);
  // A server may pass over the feedback; that reads as not accepted and is no error.
  EXPECT_FALSE(ViewerSdpAnswer::read(serverAnswer(), offer).audio.pauseFeedback);
  // The first is feedback that the audio line did not offer, the second ties the offered one to
  // payload type 112 in place of the wildcard.
  for (const char* bad : {"a=rtcp-fb:* ccm fir\r\n", "a=rtcp-fb:112 ccm pause nowait\r\n"})
    EXPECT_THROW(ViewerSdpAnswer::read(replaced(serverAnswer(), rtpmap, rtpmap + bad), offer),
                 ViewerError)
        << bad;
}

// Takes the whole audio section, each line with its CR LF, or an empty string for an offer of
// video alone. The group line stays "0 1" whatever MID the section has, and the reading accepts
// that.
std::string serverOffer(const std::string& audio) {
  return "v=0\r\n"
         "o=- 99 3 IN IP4 0.0.0.0\r\n"
         "s=-\r\n"
         "t=0 0\r\n"
         "a=group:BUNDLE 0 1\r\n"
         "m=video 9 RTP/AVPF 96\r\n"
         "a=mid:0\r\n"
         "a=rtpmap:96 RFB/100000\r\n"
         "a=ssrc:3000000001 cname:srv\r\n"
         "a=sendonly\r\n"
         "a=rtcp-mux\r\n" +
         audio;
}

// The server's own offer of audio is answered with the viewer's codecs at
// the server's payload types, in the server's order; with none of them,
// or when the viewer took no audio, the line is rejected.
TEST(ViewerAudioSdp, ServerOfferIsAnswered) {
  // Of the four formats two can be used: 97 has the wrong rate and 99 is mono. 96 stands for RFB
  // in the video section and for Opus here, since payload types count per media line.
  const std::string audio =
      "m=audio 9 RTP/AVPF 96 97 98 99\r\n"
      "a=mid:a1\r\n"
      "a=rtpmap:96 opus/48000/2\r\n"
      "a=fmtp:96 stereo=1;useinbandfec=1;usedtx=1\r\n"
      "a=rtpmap:97 L16/44100/2\r\n"
      "a=rtpmap:98 L16/48000/2\r\n"
      "a=rtpmap:99 L16/48000\r\n"
      "a=ssrc:3000000002 cname:srv\r\n"
      "a=sendonly\r\n"
      "a=rtcp-mux\r\n";
  // The viewer names L16 first, the server Opus; the expected formats, 96 and then 98, show that
  // the server's order wins.
  ViewerSdpOffer reply = sdpOffer({AudioCodec::L16, AudioCodec::Opus});
  // The reply goes in as the viewer's wishes and comes out as its answer, so its audio formats and
  // MID are the server's afterwards.
  ViewerSdpAnswer theirs = ViewerSdpAnswer::readServerOffer(serverOffer(audio), &reply);
  EXPECT_TRUE(theirs.audio.sending);
  EXPECT_EQ(theirs.audio.formats,
            (std::vector<AudioPayload>{{96, AudioCodec::Opus}, {98, AudioCodec::L16}}));
  EXPECT_EQ(theirs.audio.ssrcs, std::vector<uint32_t>{3000000002u});
  std::string text = reply.write();
  // The MID is the server's a1, while the SSRC and the fmtp parameters are the viewer's own: the
  // server's usedtx=1 is not echoed.
  EXPECT_NE(text.find("a=group:BUNDLE 0 a1\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("m=audio 9 RTP/AVPF 96 98\r\na=mid:a1\r\na=rtpmap:96 opus/48000/2\r\n"
                      "a=fmtp:96 stereo=1;useinbandfec=1\r\na=rtpmap:98 L16/48000/2\r\n"
                      "a=ssrc:1432778632 cname:viewer\r\na=recvonly\r\n"),
            std::string::npos)
      << text;

  // A line the server sends nothing on is answered inactive, its codecs
  // kept for later.
  std::string silent = audio;
  // "a=sendonly" is 10 characters long, and the audio section holds it once.
  silent.replace(silent.find("a=sendonly"), 10, "a=inactive");
  // The earlier reply was turned into an answer, so the viewer's wishes are set up again.
  reply = sdpOffer({AudioCodec::L16, AudioCodec::Opus});
  theirs = ViewerSdpAnswer::readServerOffer(serverOffer(silent), &reply);
  EXPECT_FALSE(theirs.audio.sending);
  text = reply.write();
  EXPECT_NE(text.find("a=ssrc:1432778632 cname:viewer\r\na=inactive\r\na=rtcp-mux\r\n"),
            std::string::npos)
      << text;

  // Two ways to want nothing of the line: codecs the server does not have, and no audio at all.
  struct Rejected {
    const char* what;
    ViewerSdpOffer viewer;
  } rejected[] = {{"no codec in common", sdpOffer({AudioCodec::L24})}, {"no audio taken", []() {
                                                                          ViewerSdpOffer o =
                                                                              sdpOffer();
                                                                          o.audio.reset();
                                                                          return o;
                                                                        }()}};
  // Taken by reference because reading the offer writes the answer into c.viewer.
  for (Rejected& c : rejected) {
    theirs = ViewerSdpAnswer::readServerOffer(serverOffer(audio), &c.viewer);
    EXPECT_FALSE(theirs.audio.sending) << c.what;
    text = c.viewer.write();
    // A rejected line is left out of the group, which then names the video MID alone.
    EXPECT_NE(text.find("a=group:BUNDLE 0\r\n"), std::string::npos) << c.what;
    // Port 0 goes with the server's full list of payload types, including 97 and 99 that the
    // viewer could not have used. The line is written even for the viewer whose audio was reset,
    // since each offered media line needs its counterpart.
    EXPECT_NE(text.find("a=rtcp-rsize\r\nm=audio 0 RTP/AVPF 96 97 98 99\r\na=mid:a1\r\n"
                        "a=inactive\r\n"),
              std::string::npos)
        << c.what << text;
  }

  // A server offer without audio is answered without it.
  reply = sdpOffer();
  // The reply starts with audio set; the reading has to clear it, or the answer would have a line
  // that the server never offered.
  ViewerSdpAnswer::readServerOffer(serverOffer(""), &reply);
  EXPECT_FALSE(reply.audio);

  // In turn: a payload type that is no number, a section without a MID, a line without payload
  // types, and SSRC 0.
  for (const char* bad : {"m=audio 9 RTP/AVPF 96 x\r\na=mid:1\r\n", "m=audio 9 RTP/AVPF 96\r\n",
                          "m=audio 9 RTP/AVPF\r\na=mid:1\r\n",
                          "m=audio 9 RTP/AVPF 96\r\na=mid:1\r\na=ssrc:0 cname:x\r\n"}) {
    reply = sdpOffer();
    EXPECT_THROW(ViewerSdpAnswer::readServerOffer(serverOffer(bad), &reply), ViewerError) << bad;
  }
  reply = sdpOffer();
  // Here the audio section comes ahead of the video section, with a complete second description
  // after it.
  EXPECT_THROW(ViewerSdpAnswer::readServerOffer(
                   "v=0\r\nm=audio 9 RTP/AVPF 96\r\na=mid:1\r\n" + serverOffer(""), &reply),
               ViewerError);
}

}  // namespace
}  // namespace refviewer
