/*
 * Checks that pixel formats, encoding lists and sizes survive the trip to text and back, and that
 * malformed texts are refused with the output in a known state. The first tests feed tables of
 * texts straight to the converters. The later ones go through VideoEncoderFactoryRfb: its owner
 * supplies the values, codecInfo() turns them into one MediaFormat, and parseFmtp splits the fmtp
 * text so that the same parsers can read it.
 */
#include "kqcore/libs/rfb/VideoFmtpText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/libs/rfb/VideoEncoderFactoryRfb.h"
#include "kqcore/libs/rtp/MediaFormat.h"

namespace rfb {
namespace {

std::string text(const PixelFormat& pf) {
  char buf[128];
  pixelFormatText(pf, buf);
  return buf;
}

TEST(VideoFmtpText, PixelFormatTextsRoundTrip) {
  // The constructor takes three maxima and then three shifts, while the text pairs them by
  // channel: 31, 63, 31, 11, 5, 0 becomes 31,11,63,5,31,0. For alpha the constructor takes shift
  // 24 before maximum 255, and the text has 255,24.
  const struct {
    PixelFormat pf;
    const char* text;
  } cases[] = {
      {pixelFormatRgb888(), "24/32,le,255,16,255,8,255,0"},
      {PixelFormat(16, 16, true, true, 31, 63, 31, 11, 5, 0), "16/16,be,31,11,63,5,31,0"},
      {PixelFormat(8, 8, false, false, 0, 0, 0, 0, 0, 0), "8/8,le,pal"},
      {PixelFormat(32, 32, false, true, 255, 255, 255, 16, 8, 0, 24, 255),
       "32/32,le,255,16,255,8,255,0,255,24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text(c.pf), c.text);
    PixelFormat back;
    ASSERT_TRUE(parsePixelFormatText(c.text, back));
    EXPECT_TRUE(back == c.pf);
  }
  // The palette text carries no channel numbers, so the parser itself has to supply zeros for
  // them.
  PixelFormat pal;
  ASSERT_TRUE(parsePixelFormatText("8/8,le,pal", pal));
  EXPECT_FALSE(pal.trueColour);
  EXPECT_EQ(pal.redMax, 0);
  EXPECT_EQ(pal.blueShift, 0);
}

TEST(VideoFmtpText, RejectsMalformedPixelFormatTexts) {
  // After the byte order come pal alone, six numbers or eight; lists of five, seven and ten are
  // refused here. The values just out of range are 256 for a depth or shift and 65536 for a
  // maximum.
  const char* bad[] = {
      "",
      "8/8,le",
      "8/8,le,pal,",
      "8/8,xe,pal",
      "8,8,le,pal",
      "24/32,le,255,16,255,8,255,0,255",
      "24/32,le,255,16,255,8,255,0,",
      "24/32,le,255,16,255,8,255",
      "24/32,le,255,16,255,8,255,0,255,24,1,1",
      "24/32,le,-255,16,255,8,255,0",
      "24/-32,le,255,16,255,8,255,0",
      "256/32,le,255,16,255,8,255,0",
      "24/32,le,65536,16,255,8,255,0",
      "24/32,le,255,256,255,8,255,0",
      "24/32,le,255,16,255,8,255,0x",
      "24/3 2,le,255,16,255,8,255,0",
      "24/32,le,255,,255,8,255,0",
  };
  for (const char* t : bad) {
    SCOPED_TRACE(t);
    // Starts from a format that none of the texts describes, so a parser that fills in fields
    // before it finds the error is caught.
    PixelFormat pf = pixelFormatRgb565();
    EXPECT_FALSE(parsePixelFormatText(t, pf));
    EXPECT_TRUE(pf == pixelFormatRgb565()) << "changed on failure";
  }
  PixelFormat pf;
  EXPECT_FALSE(parsePixelFormatText(nullptr, pf));
}

TEST(VideoFmtpText, EncodingListsAndSizes) {
  // The sum -2147483647 - 1 spells the lowest int32_t, because 2147483648 does not fit an int that
  // could then be negated.
  const struct {
    const char* text;
    bool ok;
    std::vector<int32_t> list;
  } lists[] = {
      {"", true, {}},
      {"16,5,1,-239", true, {16, 5, 1, -239}},
      {"2147483647,-2147483648", true, {2147483647, -2147483647 - 1}},
      {"16,,5", false, {}},
      {"16,5,", false, {}},
      {"2147483648", false, {}},
      {"16x", false, {}},
  };
  for (const auto& c : lists) {
    SCOPED_TRACE(c.text);
    // The 99 must go in each case: a good text replaces the list and a bad one leaves it empty, so
    // 16,,5 may not leave its 16 behind. parsePixelFormatText differs, as it keeps the old value
    // on failure.
    std::vector<int32_t> got{99};
    EXPECT_EQ(parseEncodingList(c.text, got), c.ok);
    EXPECT_EQ(got, c.list);
  }

  char buf[64];
  encodingListNumbers({16, 5, 1, -239}, buf, sizeof(buf));
  EXPECT_STREQ(buf, "16,5,1,-239");
  // The buffer still holds the previous text, so an empty list has to write the terminator.
  encodingListNumbers({}, buf, sizeof(buf));
  EXPECT_STREQ(buf, "");

  const struct {
    const char* text;
    bool ok;
    int32_t w, h;
  } sizes[] = {
      {"1920,1080", true, 1920, 1080}, {"0,2147483647", true, 0, 2147483647},
      {"1,2147483648", false, 0, 0},   {"-1,5", false, 0, 0},
      {"1920", false, 0, 0},           {"1920,1080,1", false, 0, 0},
      {"1920,", false, 0, 0},
  };
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.text);
    // A refused text must leave both at 0, so 1920,1080,1 may not store its 1920 before the error
    // is found.
    int32_t w = 0, h = 0;
    EXPECT_EQ(parseSizeText(c.text, w, h), c.ok);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
  }
}

// The framebuffer has its corners at (10,20) and (1930,1100), so a text built from a corner
// instead of the width and height, 1920 and 1080, would show.
struct FmtpOwner : VideoEncoderFactoryRfb::Callback {
  std::vector<int32_t> getEncodings() override { return {16, 0, 1, -239}; }
  PixelFormat getPixelFormat() override { return pixelFormatRgb888(); }
  Rect getFramebufferRect() override { return Rect(10, 20, 1930, 1100); }
  int32_t getPreferredEncoding() override { return -1; }
};

TEST(VideoCodecInfoRfb, FmtpRoundTripsThroughTheParsers) {
  FmtpOwner owner;
  VideoEncoderFactoryRfb factory(&owner);
  rtp::VideoCodecInfo* info = factory.codecInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->codecName(), "RFB");

  std::vector<rtp::MediaFormat> formats;
  info->addFormats(formats, 97);
  ASSERT_EQ(formats.size(), 1u);
  const rtp::MediaFormat& mf = formats[0];
  EXPECT_EQ(mf.payloadType, 97);
  EXPECT_EQ(mf.clockRate, 100000);
  EXPECT_STREQ(mf.encodingName.c_str(), "RFB");
  EXPECT_TRUE(mf.encodingParams.isNull());
  EXPECT_STREQ(mf.fmtp.c_str(),
               "sprop-enc=16,0,1,-239;sprop-pf=24/32,le,255,16,255,8,255,0;"
               "sprop-init-size=1920,1080");

  // The values contain commas and slashes of their own and must come out of parseFmtp whole.
  plat::StringMap params = rtp::parseFmtp(mf.fmtp.c_str());
  std::vector<int32_t> encodings;
  ASSERT_TRUE(parseEncodingList(params[plat::String("sprop-enc")].c_str(), encodings));
  EXPECT_EQ(encodings, owner.getEncodings());
  PixelFormat pf;
  ASSERT_TRUE(parsePixelFormatText(params[plat::String("sprop-pf")].c_str(), pf));
  EXPECT_TRUE(pf == pixelFormatRgb888());
  int32_t w = 0, h = 0;
  ASSERT_TRUE(parseSizeText(params[plat::String("sprop-init-size")].c_str(), w, h));
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
}

TEST(VideoCodecInfoRfb, MatchesOnlyItsOwnFormat) {
  FmtpOwner owner;
  VideoEncoderFactoryRfb factory(&owner);
  rtp::VideoCodecInfo* info = factory.codecInfo();
  // Name, clock rate and the absence of encoding parameters decide the match. The name is compared
  // with case, and the remote fmtp text plays no part, as enc=16 still matches.
  const struct {
    rtp::MediaFormat remote;
    bool match;
  } cases[] = {
      {rtp::MediaFormat(96, "RFB", 100000, nullptr, "enc=16"), true},
      {rtp::MediaFormat(96, "rfb", 100000, nullptr, ""), false},
      {rtp::MediaFormat(96, "RFB", 90000, nullptr, ""), false},
      {rtp::MediaFormat(96, "RFB", 100000, "1", ""), false},
      {rtp::MediaFormat(96, "H264", 100000, nullptr, ""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote.encodingName.c_str());
    rtp::MediaFormat local(96, "RFB", 100000, nullptr, "old");
    EXPECT_EQ(info->matchFormat(c.remote, &local), c.match);
    // The local fmtp is replaced exactly when the formats match; with a null local the call just
    // answers the question.
    EXPECT_EQ(std::string(local.fmtp.c_str()) == "old", !c.match);
    EXPECT_EQ(info->matchFormat(c.remote, nullptr), c.match);
  }
}

}  // namespace
}  // namespace rfb
