/*
 * Drives the encoder manager the way offer and answer do and compares the resulting formats as
 * text. The fixture works on the process-wide list, so its tests share both the registered
 * factories and the Opus enable parameter, which the table tests set per case and TearDown puts
 * back. Offers are built with addFormats, a remote offer is searched with bestFormat, and single
 * formats go through acceptFormat and addFormat. The registry test at the end uses a local manager
 * instead, so that it can add and remove without touching the shared list.
 */
#include "kqcore/libs/rtpenc/AudioCodecMgr.h"

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/rtp/SdpMedia.h"
#include "kqcore/libs/rtpenc/AudioCodecInfoOpus.h"
#include "kqcore/libs/rtpenc/AudioTestCapture_test.h"

namespace rtp {
namespace {

using test::captureFormat;

// SetUp runs before each test against the same process-wide list, so registration has to be
// repeatable: a second copy of a factory would double the formats in the exact lists expected
// below.
class AudioCodecMgrTest : public ::testing::Test {
 protected:
  void SetUp() override { registerAudioEncoders(); }
  // The parameter outlives the test. Without this reset, the "Never" case that ends the offer
  // table would carry over into whichever test runs next.
  void TearDown() override { AudioCodecInfoOpus::enableParam().setParam("IfStereoOrMono", 0); }
  AudioEncoderMgr& mgr = AudioEncoderMgr::instance();
};

// Gives "payload name/rate[/params][ fmtp]", for example "97 L16/44100/2". Absent parameters leave
// out the last slash, so a mono format reads "99 L16/48000".
std::string describe(const MediaFormat& mf) {
  std::string s = std::to_string(mf.payloadType) + " " + mf.encodingName.c_str() + "/" +
                  std::to_string(mf.clockRate);
  // The null check comes first because appending a null char pointer to a std::string is
  // undefined.
  if (!mf.encodingParams.isNull()) s += std::string("/") + mf.encodingParams.get();
  if (!mf.fmtp.empty()) s += std::string(" ") + mf.fmtp.get();
  return s;
}

// The settings offered whatever the capture is. The sprop values that depend on the capture follow
// them after a semicolon.
constexpr const char* kOpusFmtp = "stereo=1;useinbandfec=1;usedtx=1";

// The expected order is Opus, L16 as captured, L16 at 48 kHz stereo and mono, then L24. A format
// equal to an earlier one is left out and uses no payload number, so a 48 kHz stereo capture gives
// three entries where a 44.1 kHz one gives four.
TEST_F(AudioCodecMgrTest, OfferListsFollowTheCaptureFormat) {
  struct Case {
    const char* what;
    aud::AudioFormat capture;
    const char* enable;
    std::vector<std::string> formats;
  };
  const std::string opus = std::string("opus/48000/2 ") + kOpusFmtp;
  // The sprop-maxcapturerate value is the rate Opus will run at, not the capture's own: 44100 is
  // announced as 48000, while 16000 stays.
  const Case cases[] = {
      {"44.1 kHz stereo",
       captureFormat(44100, 2),
       "IfStereoOrMono",
       {"96 " + opus + ";sprop-stereo=1;sprop-maxcapturerate=48000", "97 L16/44100/2",
        "98 L16/48000/2", "99 L16/48000"}},
      {"48 kHz stereo: the capture's own L16 format is the first 48 kHz one",
       captureFormat(48000, 2),
       "IfStereoOrMono",
       {"96 " + opus + ";sprop-stereo=1;sprop-maxcapturerate=48000", "97 L16/48000/2",
        "98 L16/48000"}},
      {"16 kHz mono",
       captureFormat(16000, 1),
       "IfStereoOrMono",
       {"96 " + opus + ";sprop-stereo=0;sprop-maxcapturerate=16000", "97 L16/16000",
        "98 L16/48000/2", "99 L16/48000"}},
      {"24-bit: L24 at the capture rate, no L16 of the capture",
       captureFormat(44100, 2, 24),
       "IfStereoOrMono",
       {"96 " + opus + ";sprop-stereo=1;sprop-maxcapturerate=48000", "97 L16/48000/2",
        "98 L16/48000", "99 L24/44100/2"}},
      {"float counts as 16-bit",
       captureFormat(48000, 1, 32, aud::SampleCoding::Float),
       "IfStereoOrMono",
       {"96 " + opus + ";sprop-stereo=0;sprop-maxcapturerate=48000", "97 L16/48000",
        "98 L16/48000/2"}},
      {"surround: Opus without sprop",
       captureFormat(48000, 6),
       "IfStereoOrMono",
       {"96 " + opus, "97 L16/48000/6", "98 L16/48000/2", "99 L16/48000"}},
      {"surround with Opus always",
       captureFormat(48000, 6),
       "Always",
       {"96 " + opus + ";sprop-stereo=1;sprop-maxcapturerate=48000", "97 L16/48000/6",
        "98 L16/48000/2", "99 L16/48000"}},
      {"Opus never: still offered, without sprop",
       captureFormat(44100, 2),
       "Never",
       {"96 " + opus, "97 L16/44100/2", "98 L16/48000/2", "99 L16/48000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An assertion that stops the test, since a refused value would leave the case running under
    // the previous case's setting.
    ASSERT_TRUE(AudioCodecInfoOpus::enableParam().setParam(c.enable, 0));
    SdpMedia media;
    int pt = 96;
    // The payload type goes in by reference and moves on by one per added format: four formats
    // starting at 96 leave it at 100.
    mgr.addFormats(media, pt, &c.capture);
    std::vector<std::string> got;
    for (const MediaFormat& mf : media.formats) got.push_back(describe(mf));
    EXPECT_EQ(got, c.formats);
    EXPECT_EQ(pt, 96 + int(c.formats.size()));
  }
}

// With no capture to follow, just the fixed formats remain: Opus without sprop values and the two
// 48 kHz L16 ones. Nothing is offered for L24.
TEST_F(AudioCodecMgrTest, OfferWithoutCaptureFormat) {
  SdpMedia media;
  int pt = 100;
  mgr.addFormats(media, pt, nullptr);
  std::vector<std::string> got;
  for (const MediaFormat& mf : media.formats) got.push_back(describe(mf));
  EXPECT_EQ(got, (std::vector<std::string>{std::string("100 opus/48000/2 ") + kOpusFmtp,
                                           "101 L16/48000/2", "102 L16/48000"}));
}

// The order of the offer decides between good matches. A format that could be accepted but does
// not suit the capture is passed over, as stereo L16 is for a surround capture.
TEST_F(AudioCodecMgrTest, BestFormatIsTheFirstGoodMatch) {
  struct Case {
    const char* what;
    std::vector<MediaFormat> offer;
    aud::AudioFormat capture;
    const char* enable;
    int chosen;  // payload type, or -1 for none
  };
  const Case cases[] = {
      {"unregistered names are skipped",
       {{0, "PCMU", 8000, nullptr, nullptr}, {111, "opus", 48000, "2", nullptr}},
       captureFormat(48000, 2),
       "IfStereoOrMono",
       111},
      {"only unregistered names",
       {{0, "PCMU", 8000, nullptr, nullptr}, {8, nullptr, -1, nullptr, nullptr}},
       captureFormat(48000, 2),
       "IfStereoOrMono",
       -1},
      {"Opus mono is not an Opus format",
       {{111, "opus", 48000, "1", nullptr}, {96, "L16", 48000, "2", nullptr}},
       captureFormat(48000, 2),
       "IfStereoOrMono",
       96},
      {"Opus never is never good",
       {{111, "opus", 48000, "2", nullptr}, {96, "L16", 44100, "2", nullptr}},
       captureFormat(44100, 2),
       "Never",
       96},
      {"surround takes PCM of its own layout",
       {{111, "opus", 48000, "2", nullptr},
        {96, "L16", 48000, "2", nullptr},
        {97, "L16", 48000, "6", nullptr}},
       captureFormat(48000, 6),
       "IfStereoOrMono",
       97},
      {"PCM at another rate or depth is no good match",
       {{96, "L16", 48000, "2", nullptr}, {97, "L24", 44100, "2", nullptr}},
       captureFormat(44100, 2),
       "IfStereoOrMono",
       -1},
      {"bad channel counts are refused",
       {{96, "L16", 48000, "7", nullptr},
        {97, "L16", 48000, "2x", nullptr},
        {98, "L16", 48000, "", nullptr}},
       captureFormat(48000, 2),
       "IfStereoOrMono",
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(AudioCodecInfoOpus::enableParam().setParam(c.enable, 0));
    SdpMedia media;
    media.formats = c.offer;
    // The result points into media.formats, so it is valid only while that vector lives unchanged.
    const MediaFormat* best = mgr.bestFormat(media, c.capture);
    EXPECT_EQ(best ? best->payloadType : -1, c.chosen);
  }
}

// Acceptance and a good match are separate answers: a format may be accepted with no capture given
// at all, and the three output or capture pointers may be null.
TEST_F(AudioCodecMgrTest, AnswerFormatsAndAcceptance) {
  aud::AudioFormat capture = captureFormat(16000, 1);
  MediaFormat offered(111, "opus", 48000, "2", "minptime=10");
  MediaFormat answer = offered;
  bool good = false;
  EXPECT_TRUE(mgr.acceptFormat(offered, &answer, &capture, &good));
  EXPECT_TRUE(good);
  // The offered "minptime=10" is gone: the answer starts as a copy of the offer, but its fmtp is
  // replaced by this side's settings, with sprop values for the 16 kHz mono capture.
  EXPECT_STREQ(answer.fmtp.c_str(),
               "stereo=1;useinbandfec=1;usedtx=1;sprop-stereo=0;sprop-maxcapturerate=16000");

  // Opus is accepted only at an RTP clock rate of 48000, even though the encoder itself may run at
  // 16000.
  EXPECT_FALSE(
      mgr.acceptFormat(MediaFormat(111, "opus", 16000, "2", nullptr), nullptr, nullptr, nullptr));
  EXPECT_FALSE(
      mgr.acceptFormat(MediaFormat(0, "PCMU", 8000, nullptr, nullptr), nullptr, nullptr, nullptr));
  EXPECT_TRUE(
      mgr.acceptFormat(MediaFormat(96, "L24", 8000, "6", nullptr), nullptr, nullptr, nullptr));

  SdpMedia media;
  int pt = 120;
  // The new entries are numbered from pt, not with the offered 111 and 96, and the offered "x=1"
  // is not copied. PCMA has no codec here, so it adds nothing and leaves pt at 122.
  mgr.addFormat(MediaFormat(111, "opus", 48000, "2", "x=1"), media, pt);
  mgr.addFormat(MediaFormat(96, "L16", 22050, "2", "x=1"), media, pt);
  mgr.addFormat(MediaFormat(97, "PCMA", 8000, nullptr, nullptr), media, pt);
  ASSERT_EQ(media.formats.size(), 2u);
  EXPECT_EQ(describe(media.formats[0]), std::string("120 opus/48000/2 ") + kOpusFmtp);
  EXPECT_EQ(describe(media.formats[1]), "121 L16/22050/2");
  EXPECT_EQ(pt, 122);
}

TEST_F(AudioCodecMgrTest, FindFactory) {
  EXPECT_STREQ(mgr.findFactory("opus")->name(), "opus");
  EXPECT_STREQ(mgr.findFactory("L24")->name(), "L24");
  // The names are matched with case, so "OPUS" fails. The cast gives the list one element type,
  // without which the loop would not compile.
  for (const char* name : {"OPUS", "L8", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(name ? name : "null");
    try {
      mgr.findFactory(name);
      ADD_FAILURE() << "no exception";
    } catch (const plat::Exception& e) {
      EXPECT_STREQ(e.type(), "BadAudioCodec");
      EXPECT_NE(std::string(e.text()).find("not registered"), std::string::npos);
    }
  }
}

// The manager keeps plain pointers and does not own the factories, so the local one can borrow
// Opus from the shared list and go away without harming it.
TEST(AudioCodecMgrRegistry, RegisterAndRemove) {
  registerAudioEncoders();
  AudioCodecMgr mgr;
  EXPECT_FALSE(mgr.haveFactories());
  SdpMedia media;
  int pt = 96;
  // An empty manager throws when asked for formats instead of leaving an offer without audio.
  EXPECT_THROW(mgr.addFormats(media, pt, nullptr), plat::Exception);
  AudioCodecFactory* opus = AudioEncoderMgr::instance().findFactory("opus");
  mgr.registerFactory(opus, true);
  // Adding twice must list the factory once, seen by the single Opus format below. Removing twice
  // must be harmless as well.
  mgr.registerFactory(opus, true);
  mgr.addFormats(media, pt, nullptr);
  EXPECT_EQ(media.formats.size(), 1u);
  mgr.registerFactory(opus, false);
  mgr.registerFactory(opus, false);
  EXPECT_FALSE(mgr.haveFactories());
}

}  // namespace
}  // namespace rtp
