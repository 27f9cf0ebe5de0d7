#include "tools/refviewer/ViewerMedia.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/RfbPayload_test.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {
namespace {

using namespace payload;

constexpr uint32_t kViewer = 0x0A0B0C0D;
constexpr uint32_t kServer = 0x11223344;

std::string bytes(std::initializer_list<unsigned> list) {
  std::string s;
  for (unsigned v : list) s += char(uint8_t(v));
  return s;
}

std::string be32(uint32_t v) {
  return bytes({v >> 24 & 0xFF, v >> 16 & 0xFF, v >> 8 & 0xFF, v & 0xFF});
}

uint32_t be32At(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
         uint32_t(uint8_t(s[at + 2])) << 8 | uint8_t(s[at + 3]);
}

std::string rtp(uint16_t seq, bool marker, const std::string& payload, uint32_t ssrc = kServer,
                int pt = 96) {
  return bytes({0x80, unsigned(pt) | (marker ? 0x80u : 0u), unsigned(seq >> 8), seq & 0xFFu}) +
         be32(uint32_t(seq) * 100) + be32(ssrc) + payload;
}

// A whole 4x2 frame of one colour in one payload.
std::string wholeFrame(uint32_t rgb) {
  return payloadStart(5, true) +
         fragment(record(encoding::kRaw, 0, 0, 4, 2,
                         rawPixels({rgb, rgb, rgb, rgb, rgb, rgb, rgb, rgb})));
}

// The server's notifications and acknowledgement.
std::string paused(uint16_t id) {
  return bytes({0x89, 205, 0, 5}) + be32(kServer) + be32(0) + be32(kServer) +
         bytes({0x20, 1, unsigned(id >> 8), id & 0xFFu}) + be32(7);
}
std::string refused(uint16_t id) {
  return bytes({0x89, 205, 0, 4}) + be32(kServer) + be32(0) + be32(kServer) +
         bytes({0x30, 0, unsigned(id >> 8), id & 0xFFu});
}
std::string resumeAck(uint16_t id) {
  return bytes({0x80, 204, 0, 3}) + be32(kServer) + "RFB6" +
         bytes({unsigned(id >> 8), id & 0xFFu, 0, 0});
}

class Media : public testing::Test {
 protected:
  Media() : media(fb, kViewer, "viewer", [this](const std::string& d) { sent.push_back(d); }) {
    ViewerSdpAnswer a;
    a.sending = true;
    a.payloadType = 96;
    a.ssrcs = {kServer};
    media.negotiated(a);
  }
  // The sent packets of an RTCP type (and format, for feedback), oldest
  // first; the list is cleared.
  std::vector<std::string> take(unsigned type, int fmt = -1) {
    std::vector<std::string> out;
    for (const std::string& d : sent)
      if (uint8_t(d[1]) == type && (fmt < 0 || (uint8_t(d[0]) & 0x1F) == fmt)) out.push_back(d);
    sent.clear();
    return out;
  }
  // The one PAUSE or RESUME sent since the last look (20 zero bytes when
  // there is not exactly one).
  std::string onePauseRequest() {
    std::vector<std::string> req = take(205, 9);
    EXPECT_EQ(req.size(), 1u);
    return req.size() == 1 ? req[0] : std::string(20, '\0');
  }
  // The PauseID of a PAUSE or RESUME, and its type nibble.
  static uint16_t pauseIdOf(const std::string& d) { return uint16_t(be32At(d, 16) & 0xFFFF); }
  static int pauseTypeOf(const std::string& d) { return uint8_t(d[16]) >> 4; }

  Framebuffer fb;
  std::vector<std::string> sent;
  ViewerMedia media;
};

TEST_F(Media, ReorderedPacketsAreDrawnInSequenceOrder) {
  // One rectangle split over three payloads; drawn out of order it would
  // be refused.
  std::string rec = record(
      encoding::kRaw, 0, 0, 4, 2,
      rawPixels({0x010203, 0x010203, 0x010203, 0x010203, 0x040506, 0x040506, 0x040506, 0x040506}));
  std::string first = payloadStart(5, true) + fragment(rec.substr(0, 10), 2);
  std::string middle = payloadStart(5, false) + fragment(rec.substr(10, 10), 0);
  std::string last = payloadStart(5, false) + fragment(rec.substr(20), 1);
  media.received(rtp(65534, false, first), 0);
  media.received(rtp(0, true, last), 1);
  EXPECT_EQ(media.stats().frames, 0);
  media.received(rtp(65535, false, middle), 2);
  EXPECT_EQ(media.stats().frames, 1);
  EXPECT_EQ(media.firstFrameMs(), 2);
  EXPECT_EQ(media.stats().lost, 0);
  EXPECT_EQ(fb.at(0, 0), 0xFF010203u);
  EXPECT_EQ(fb.at(3, 1), 0xFF040506u);
  // No NACK for a gap that filled, even once the wait is over.
  media.service(100);
  EXPECT_TRUE(take(205, 1).empty());
}

TEST_F(Media, AGapThatStaysIsNackedAndDrawnPast) {
  media.received(rtp(10, true, wholeFrame(0x111111)), 0);
  media.received(rtp(13, true, wholeFrame(0x222222)), 1);
  EXPECT_EQ(media.stats().frames, 1);
  EXPECT_GE(media.service(2), 2);
  EXPECT_TRUE(take(205, 1).empty());
  // The wait is over: 11 and 12 are asked for, the frame after them drawn.
  media.service(1 + ViewerMedia::kReorderMs);
  std::vector<std::string> nacks = take(205, 1);
  ASSERT_EQ(nacks.size(), 1u);
  EXPECT_EQ(be32At(nacks[0], 4), kViewer);
  EXPECT_EQ(be32At(nacks[0], 8), kServer);
  // PID 11, bitmask: 12.
  EXPECT_EQ(be32At(nacks[0], 12), (11u << 16) | 1u);
  EXPECT_EQ(media.stats().lost, 2);
  EXPECT_EQ(media.stats().nacksSent, 1);
  EXPECT_EQ(media.stats().frames, 2);
  EXPECT_EQ(fb.at(2, 1), 0xFF222222u);
  // A late packet of the gap is not drawn over the newer frame.
  media.received(rtp(11, true, wholeFrame(0x333333)), 30);
  EXPECT_EQ(fb.at(2, 1), 0xFF222222u);
}

TEST_F(Media, ReportsAcknowledgeEveryFewPacketsAndShortlyAfterTheLast) {
  // An SR first: its NTP time's middle bits come back as LSR.
  media.received(bytes({0x80, 200, 0, 6}) + be32(kServer) + be32(0x00001234) + be32(0x56780000) +
                     be32(0) + be32(0) + be32(0),
                 0);
  for (uint16_t seq = 100; seq < 100 + ViewerMedia::kReportPackets; seq++)
    media.received(rtp(seq, true, wholeFrame(0x010101)), 500);
  std::vector<std::string> rr = take(201);
  ASSERT_EQ(rr.size(), 1u);
  EXPECT_EQ(be32At(rr[0], 4), kViewer);
  EXPECT_EQ(be32At(rr[0], 8), kServer);
  EXPECT_EQ(be32At(rr[0], 12) & 0xFFFFFF, 0u);
  EXPECT_EQ(be32At(rr[0], 16), 102u);
  EXPECT_EQ(be32At(rr[0], 24), 0x12345678u);
  // Half a second in 1/65536 s.
  EXPECT_EQ(be32At(rr[0], 28), 32768u);

  media.received(rtp(103, true, wholeFrame(0x010101)), 600);
  EXPECT_EQ(media.service(600), 600 + ViewerMedia::kReportDelayMs);
  EXPECT_TRUE(take(201).empty());
  media.service(600 + ViewerMedia::kReportDelayMs);
  rr = take(201);
  ASSERT_EQ(rr.size(), 1u);
  EXPECT_EQ(be32At(rr[0], 16), 103u);
  EXPECT_EQ(media.service(700), -1);
}

TEST_F(Media, PauseAndResumeFollowTheServersPauseIds) {
  media.received(rtp(1, true, wholeFrame(0x010101)), 0);
  sent.clear();
  media.requestPause(10);
  std::string req = onePauseRequest();
  EXPECT_EQ(be32At(req, 12), kServer);
  EXPECT_EQ(pauseTypeOf(req), 0);
  EXPECT_EQ(pauseIdOf(req), 0);
  // Refused with the server's PauseID: asked again at once with it.
  media.received(refused(500), 20);
  req = onePauseRequest();
  EXPECT_EQ(pauseIdOf(req), 500);
  // Unanswered, it is repeated.
  media.service(20 + 200);
  EXPECT_EQ(take(205, 9).size(), 1u);
  media.received(paused(500), 300);
  EXPECT_TRUE(media.serverPaused());
  EXPECT_EQ(media.stats().pausedNotices, 1);
  // Paused: nothing more to ask, and a repeated notice is not new.
  media.received(paused(500), 5000);
  EXPECT_EQ(media.stats().pausedNotices, 1);
  media.service(20000);
  EXPECT_TRUE(take(205, 9).empty());

  media.requestResume(20000);
  req = onePauseRequest();
  EXPECT_EQ(pauseTypeOf(req), 1);
  EXPECT_EQ(pauseIdOf(req), 500);
  // An acknowledgement of another id changes nothing.
  media.received(resumeAck(499), 20001);
  EXPECT_EQ(media.stats().resumeAcks, 0);
  media.received(resumeAck(500), 20002);
  EXPECT_EQ(media.stats().resumeAcks, 1);
  EXPECT_FALSE(media.serverPaused());
  media.received(rtp(2, true, wholeFrame(0x020202)), 20010);
  EXPECT_EQ(media.stats().framesAfterResume, 1);
  EXPECT_EQ(media.stats().packetsWhilePaused, 0);
  media.service(40000);
  EXPECT_TRUE(take(205, 9).empty());
  // The next pause asks with the following id.
  media.requestPause(40000);
  req = onePauseRequest();
  EXPECT_EQ(pauseIdOf(req), 501);
}

TEST_F(Media, FirNamesTheServersStreamAndCountsTheFramesAfterIt) {
  media.received(rtp(1, true, wholeFrame(0x010101)), 0);
  sent.clear();
  media.requestFir(5);
  media.requestFir(6);
  std::vector<std::string> firs = take(206, 4);
  ASSERT_EQ(firs.size(), 2u);
  EXPECT_EQ(be32At(firs[0], 8), kServer);
  EXPECT_EQ(be32At(firs[0], 12), kServer);
  // The command sequence number grows.
  EXPECT_EQ(uint8_t(firs[1][16]), uint8_t(firs[0][16]) + 1);
  media.received(rtp(2, true, wholeFrame(0x020202)), 10);
  EXPECT_EQ(media.stats().framesAfterFir, 1);
}

TEST_F(Media, OtherStreamsAreIgnoredAndBadDatagramsRefused) {
  media.received(rtp(1, true, wholeFrame(0x010101), kServer + 1), 0);
  media.received(rtp(1, true, wholeFrame(0x010101), kServer, 97), 0);
  EXPECT_EQ(media.stats().packets, 0);
  // RTCP of a stranger is not taken for the server's.
  media.requestPause(0);
  sent.clear();
  media.received(refused(77).replace(4, 4, be32(kServer + 1)), 1);
  EXPECT_TRUE(take(205, 9).empty());

  const std::string bad[] = {
      bytes({0x80, 96, 0}),
      rtp(2, true, bytes({0x80})),
      rtp(3, true, payloadStart(5, true) + bytes({0x07, 0x00})),
      bytes({0x80, 210, 0, 1}) + be32(kServer),
  };
  for (const std::string& d : bad) {
    SCOPED_TRACE(testing::PrintToString(d));
    EXPECT_THROW(media.received(d, 2), ViewerError);
  }
}

TEST_F(Media, ARenegotiatedSourceStartsItsOwnSequence) {
  media.received(rtp(40000, true, wholeFrame(0x010101)), 0);
  ViewerSdpAnswer a;
  a.sending = true;
  a.payloadType = 97;
  a.ssrcs = {kServer + 5};
  media.negotiated(a);
  // The old stream is no longer drawn; the new one starts anywhere.
  media.received(rtp(40001, true, wholeFrame(0x020202)), 1);
  media.received(rtp(7, true, wholeFrame(0x030303), kServer + 5, 97), 2);
  EXPECT_EQ(media.stats().frames, 2);
  EXPECT_EQ(media.stats().lost, 0);
  EXPECT_EQ(fb.at(0, 0), 0xFF030303u);
}

}  // namespace
}  // namespace refviewer
