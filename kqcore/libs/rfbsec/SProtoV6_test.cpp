// The 6.0 protocol object against a scripted viewer: the 5.0 phase of the
// shared session fixture, then ClientInit with an SDP offer, the answer in
// ServerInit, renegotiation, the 6.0 input and cursor messages, and the
// video and audio senders that the answer attaches. The transport has a datagram path
// whose media datagram is a fake.
#include "kqcore/libs/rfb/SProtoV6.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rfb/Cursor.h"
#include "kqcore/libs/rfb/SMsgWriterV6.h"
#include "kqcore/libs/rfbsec/V5Session_test.h"
#include "kqcore/libs/rtp/RtpPeerConnection.h"
#include "kqcore/libs/rtp/RtpTestPeer_test.h"
#include "kqcore/libs/rtp/SdpSession.h"
#include "kqcore/libs/rtp/Track.h"
#include "kqcore/libs/rtp/VideoSender.h"
#include "kqcore/libs/rtp/VideoSenderFakes_test.h"
#include "kqcore/libs/rtpenc/AudioCodecMgr.h"
#include "kqcore/libs/rtpenc/AudioSender.h"
#include "kqcore/libs/rtpenc/AudioTestSource_test.h"

namespace rfbsec::test {
namespace {

using rtp::test::crlf;

// A transport over the socket pair with a datagram path: the media datagram
// it makes is a fake the test can look into.
class MediaFdIo : public io::FdIo {
 public:
  // The second argument is a slot owned by the caller; it is filled when the media datagram is
  // made and must stay valid until then.
  MediaFdIo(int fd, rtp::test::FakeDgram** media) : io::FdIo(fd, true, false), media_(media) {}
  io::Dgram* dgram() override { return &path_; }
  plat::SharedPtr<io::Dgram> createPortDgram(uint16_t, uint16_t) override {
    auto* d = new rtp::test::FakeDgram;
    *media_ = d;
    // The shared pointer owns the datagram and the slot only observes it, so the slot must not be
    // used once the last owner has let go. A second call would replace what the slot points to.
    return plat::SharedPtr<io::Dgram>(d);
  }

 private:
  rtp::test::FakeDgram path_;
  rtp::test::FakeDgram** media_;
};

// The viewer's offer: `videos` video sections taking the "RFB" codec, and
// with `audio` an Opus section after them.
std::string rfbOffer(int videos = 1, uint64_t version = 2, bool audio = false) {
  // The BUNDLE line has to name the same mids as the sections below: two videos with audio give
  // "a=group:BUNDLE v0 v1 a0".
  std::string bundle = "a=group:BUNDLE";
  for (int i = 0; i < videos; i++) bundle += " v" + std::to_string(i);
  if (audio) bundle += " a0";
  std::string text = crlf(
      {"v=0", "o=- 91 " + std::to_string(version) + " IN IP4 127.0.0.1", "s=-", "t=0 0", bundle});
  for (int i = 0; i < videos; i++)
    text += "\r\n" +
            crlf({"m=video 9 RTP/AVPF 96", "a=mid:v" + std::to_string(i), "a=rtpmap:96 RFB/100000",
                  "a=fmtp:96 enc=16", "a=rtcp-fb:* nack", "a=rtcp-fb:* ccm fir",
                  "a=rtcp-fb:* ccm pause nowait", "a=recvonly", "a=rtcp-mux"});
  if (audio)
    text += "\r\n" + crlf({"m=audio 9 RTP/AVPF 111", "a=mid:a0", "a=rtpmap:111 opus/48000/2",
                           "a=fmtp:111 stereo=1", "a=recvonly", "a=rtcp-mux"});
  return text;
}

// Reads the SDP whose 32-bit length stands at offset `at`. The offset depends on the message: 6 in
// ServerInit, after the length-prefixed "desk" and one byte; 2 in an answer of type 25; 1 in an
// offer of type 25.
std::string sdpOf(const Msg& m, size_t at) {
  rdr::MemInStream in(m.body.data() + at, int(m.body.size() - at));
  uint32_t len = in.readU32();
  return m.body.substr(at + 4, len);
}

class V6Session : public testing::Test {
 protected:
  V6Session() {
    // Registered before the session is made, since the protocol version is settled while the
    // session comes up.
    rfb::registerSProtoFactory(6, &rfb::SProtoV6Factory::instance());
    // As the RFB server does.
    rtp::registerAudioEncoders();
    s = std::make_unique<V5Session>(
        mgr, nullptr, [this](int fd) { return new MediaFdIo(fd, &media); }, "RFB 006.000\n");
    s->owner->videoSource = &source;
  }
  ~V6Session() override {
    // The session goes first, so that no connection is left using version 6 when its factory is
    // withdrawn. Withdrawing it also keeps the global registration from leaking into other tests.
    s.reset();
    rfb::registerSProtoFactory(6, nullptr);
  }

  // Through authentication to the ClientInit the server waits for.
  void toInit() {
    s->toQuery();
    s->conn().approveConnection();
    Msg auth = s->readMsg();
    // A failed ASSERT leaves only this helper; the test that called it carries on.
    ASSERT_EQ(auth.type, 6);
  }
  // Returns the framed bytes without sending them, which lets a test deliver them in pieces.
  std::string clientInit(const std::string& offer) { return frame(u16(16) + u8(1) + str32(offer)); }
  // ServerInit's answer, parsed.
  rtp::SdpSession serverInit() {
    Msg init = s->readMsg();
    EXPECT_EQ(init.type, 16);
    EXPECT_EQ(init.body.substr(0, 6), str8("desk") + u8(0));
    rtp::SdpSession answer;
    answer.parse(sdpOf(init, 6).c_str());
    return answer;
  }
  void toNormal(int videos = 1) {
    toInit();
    s->send(clientInit(rfbOffer(videos)));
    answer = serverInit();
    ASSERT_EQ(s->conn().getState(), rfb::SConnection::kNormal);
  }
  // The unchecked cast relies on the connection having settled on version 6.
  rfb::SProtoV6& proto() { return *static_cast<rfb::SProtoV6*>(s->conn().getSProto()); }
  // Null if there is no video track, if the track has no sender, or if the sender is of another
  // class.
  rtp::VideoSender* videoSender() {
    rtp::Track* t = proto().videoTrack();
    return t ? dynamic_cast<rtp::VideoSender*>(t->sender()) : nullptr;
  }

  io::FdSelectManager mgr;
  rtp::test::FakeDgram* media = nullptr;
  rtp::test::FakeVideoSource source;
  rtp::test::SineSource sound;
  std::unique_ptr<V5Session> s;
  rtp::SdpSession answer;
};

TEST_F(V6Session, OfferInPiecesIsAnsweredInServerInitWithAVideoSender) {
  toInit();
  ASSERT_TRUE(media);
  std::string bytes = clientInit(rfbOffer());
  // The sent bytes are erased each time, so the cuts add up: the server has seen 3, then 9, then
  // 49 bytes, and must go on waiting after each.
  for (size_t cut : {3u, 6u, 40u}) {
    s->send(bytes.substr(0, cut));
    bytes.erase(0, cut);
    EXPECT_EQ(s->conn().getState(), rfb::SConnection::kInitialisation);
  }
  s->send(bytes);
  EXPECT_EQ(s->owner->shared, 1);
  rtp::SdpSession a = serverInit();
  ASSERT_EQ(a.media.size(), 1u);
  ASSERT_EQ(a.media[0].formats.size(), 1u);
  EXPECT_STREQ(a.media[0].formats[0].encodingName.get(), "RFB");
  EXPECT_EQ(s->conn().getState(), rfb::SConnection::kNormal);
  ASSERT_TRUE(proto().session());
  // The session must run over the very datagram that the transport made earlier, not over a second
  // one.
  EXPECT_EQ(proto().session()->dgram(), media);
  EXPECT_TRUE(videoSender());
}

TEST_F(V6Session, OnlyTheFirstVideoStreamGetsASender) {
  toNormal(2);
  ASSERT_EQ(proto().session()->tracks().size(), 2u);
  // Both sections are negotiated and get a track, but videoTrack() stays with the first, and that
  // one alone has a sender.
  EXPECT_EQ(proto().session()->tracks()[0].get(), proto().videoTrack());
  EXPECT_TRUE(proto().session()->tracks()[0]->sender());
  EXPECT_FALSE(proto().session()->tracks()[1]->sender());
}

TEST_F(V6Session, ReofferIsAnsweredWithoutNewSenders) {
  toNormal(1);
  // Kept for the comparison at the end: the same pointer shows that the running sender survived
  // the new offer.
  rtp::Sender* first = proto().videoTrack()->sender();
  // In message 25 a leading 1 marks an offer and a leading 0 an answer. This offer raises the SDP
  // version from 2 to 3 and adds a second video section.
  s->sendMsg(25, u8(1) + str32(rfbOffer(2, 3)));
  Msg m = s->readMsg();
  // A follow-up offer of the server's own may come first.
  while (m.type == 25 && m.body[0] == 1) m = s->readMsg();
  ASSERT_EQ(m.type, 25);
  EXPECT_EQ(m.body.substr(0, 2), u8(0) + u8(0));
  rtp::SdpSession a;
  a.parse(sdpOf(m, 2).c_str());
  EXPECT_EQ(a.media.size(), 2u);
  EXPECT_EQ(s->conn().getState(), rfb::SConnection::kNormal);
  EXPECT_EQ(proto().videoTrack()->sender(), first);
  EXPECT_FALSE(proto().session()->tracks()[1]->sender());
}

TEST_F(V6Session, TheServersOwnOfferIsAnsweredAndTheSessionGoesOn) {
  toNormal();
  // The view goes: the sender is dropped, and the server offers anew.
  s->owner->videoSource = nullptr;
  proto().viewPermissionChanged();
  Msg m = s->readMsg();
  ASSERT_EQ(m.type, 25);
  ASSERT_EQ(m.body[0], 1);
  // The answer is derived from the offer just received, so that its sections match. Without it the
  // negotiation would stay open and the STABLE state below would not be reached.
  s->sendMsg(25, u8(0) + u8(0) + str32(rtp::test::viewerAnswer(sdpOf(m, 1))));
  EXPECT_EQ(s->conn().getState(), rfb::SConnection::kNormal) << s->conn().getCloseInfo().message();
  EXPECT_EQ(proto().session()->state(), rtp::RtpPeerConnection::STABLE);
}

TEST_F(V6Session, PointerEventsAreRelativeToTheFramebufferUnlessMarked) {
  toNormal();
  // With the left edge at 1920, the unmarked x of 10 becomes 1930 while y stays 20. The event
  // marked with 1 keeps -3 and 4 as sent.
  s->conn().framebuffer = rfb::Rect(1920, 0, 3840, 1080);
  s->sendMsg(5, s32(10) + s32(20) + u32(1) + u8(0));
  // The button mask 0x104 reaches the owner as 4: the 0x100 bit is not passed on.
  s->sendMsg(5, s32(-3) + s32(4) + u32(0x104) + u8(1));
  using P = Owner::Pointer;
  EXPECT_EQ(s->owner->pointers,
            (std::vector<P>{{rfb::Point(1930, 20), 1, false}, {rfb::Point(-3, 4), 4, true}}));
}

TEST_F(V6Session, UpdateMessagesAndOversizedSdpClose) {
  struct Case {
    std::string msg;
    const char* text;
  } cases[] = {
      {frame(u16(0) + std::string(19, '\0')), "invalid PostAuth message type 0"},
      {frame(u16(3) + std::string(10, '\0')), "invalid PostAuth message type 3"},
      {frame(u16(25) + u8(1) + u32(10241) + std::string(10241, 'a')),
       "String exceeds maximum length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case ends with a closed connection, so the next needs a new one; the old session is
    // destroyed before its successor is built.
    s.reset();
    s = std::make_unique<V5Session>(
        mgr, nullptr, [this](int fd) { return new MediaFdIo(fd, &media); }, "RFB 006.000\n");
    toNormal();
    s->send(c.msg);
    s->expectClosedWith(c.text);
  }
}

TEST_F(V6Session, OversizedOfferInClientInitCloses) {
  toInit();
  // The text is not valid SDP either, but the expected message is about its length, so the limit
  // must take effect before any parsing.
  s->send(clientInit(std::string(10241, 'v')));
  s->expectClosedWith("String exceeds maximum length");
}

TEST_F(V6Session, SenderFollowsTheVideoSource) {
  // Removed before ClientInit, so the track is negotiated while there is nothing to send.
  s->owner->videoSource = nullptr;
  toNormal();
  ASSERT_TRUE(proto().videoTrack());
  EXPECT_FALSE(proto().videoTrack()->sender());
  s->owner->videoSource = &source;
  // Changing the owner's pointer has no effect by itself; this call makes the protocol look at the
  // source again and attach or drop the sender.
  proto().viewPermissionChanged();
  EXPECT_TRUE(videoSender());
  s->owner->videoSource = nullptr;
  proto().viewPermissionChanged();
  EXPECT_FALSE(proto().videoTrack()->sender());
}

TEST_F(V6Session, AudioSenderFollowsTheAudioSource) {
  s->owner->audioSource = &sound;
  toInit();
  // The audio section follows the video one, and the source is set before the offer goes out, so
  // the sender is there as soon as ServerInit has been read.
  s->send(clientInit(rfbOffer(1, 2, true)));
  answer = serverInit();
  ASSERT_TRUE(proto().audioTrack());
  EXPECT_TRUE(dynamic_cast<rtp::AudioSender*>(proto().audioTrack()->sender()));
  // The source goes (AudioEnable off, the listen permission taken away).
  s->owner->audioSource = nullptr;
  proto().viewPermissionChanged();
  EXPECT_FALSE(proto().audioTrack()->sender());
  s->owner->audioSource = &sound;
  proto().viewPermissionChanged();
  EXPECT_TRUE(dynamic_cast<rtp::AudioSender*>(proto().audioTrack()->sender()));
}

TEST_F(V6Session, CursorGoesOutAtOnceAsMessage26) {
  toNormal();
  struct Cb : rfb::WriteSetCursorCallback {
    void writeSetCursorCallback(rfb::SMsgWriter* w) override {
      rfb::Cursor& c = rfb::dotCursor();
      w->writeSetCursor(c, c.getPF(), nullptr);
    }
  } cb;
  rfb::SMsgWriter* w = s->conn().getSWriter();
  w->setCursorCallback(&cb);
  // False means that the cursor is not waiting to travel as a pseudo rectangle in a framebuffer
  // update.
  EXPECT_FALSE(w->needsPseudoRects());
  Msg m = s->readMsg();
  ASSERT_EQ(m.type, 26);
  // The 5 x 5 dot with its hot spot in the middle, in Raw (the lossless
  // encoding), four bytes a pixel.
  EXPECT_EQ(m.body.substr(0, 20), s32(-2) + s32(-2) + s32(3) + s32(3) + u32(0));
  // Four 32-bit coordinates and the 32-bit encoding make 20 bytes; the rectangle from -2 to 3 is 5
  // pixels each way, which adds 100 bytes, 120 in all.
  EXPECT_EQ(m.body.size(), 20u + 5 * 5 * 4);
}

TEST_F(V6Session, ClosingEndsTheMediaSession) {
  toNormal();
  // Taken before the close, so that the check below counts just the one stop the close causes.
  int stops = source.stops;
  s->conn().close(rfb::ConnClose("bye", "Test", rfb::ConnClose::kSession));
  EXPECT_FALSE(proto().session());
  EXPECT_FALSE(proto().videoTrack());
  EXPECT_EQ(source.stops, stops + 1);
}

TEST_F(V6Session, TransferOnlyBeforeTheMediaSession) {
  toInit();
  rdr::MemOutStream early;
  EXPECT_NO_THROW(s->conn().serialize(early));
  s->send(clientInit(rfbOffer()));
  serverInit();
  rdr::MemOutStream late;
  // Once the media session exists the connection can no longer be handed over. The refusal must do
  // no harm: the state afterwards is still kNormal.
  EXPECT_THROW(s->conn().serialize(late), plat::Exception);
  EXPECT_EQ(s->conn().getState(), rfb::SConnection::kNormal);
}

TEST(SProtoV6Factory, OfferedOnlyOverADatagramPathWithSuites) {
  io::FdSelectManager mgr;
  rfb::registerSProtoFactory(6, &rfb::SProtoV6Factory::instance());
  {
    // A stream transport: the version line says 5.0.
    V5Session tcp(mgr);
    EXPECT_EQ(tcp.conn().version.major, 5);
  }
  rfb::SConnection bare;
  EXPECT_EQ(rfb::SProtoV6Factory::instance().getVersion(&bare).major, 6);
  // A connection already limited to 5.0 gets a zero version from the factory, which means that 6.0
  // is not on offer.
  bare.version = rfb::Version(5, 0);
  EXPECT_TRUE(rfb::SProtoV6Factory::instance().getVersion(&bare).isZero());
  rfb::registerSProtoFactory(6, nullptr);
}

}  // namespace
}  // namespace rfbsec::test
