// Byte-for-byte transcripts of viewers speaking 3.3, 3.7, 3.8 and 4.1 to the
// server connection, each fed whole and in small pieces.
#include <gtest/gtest.h>

#include "kqcore/base/rfb/Cursor.h"
#include "kqcore/base/rfb/ManagedPixelBuffer.h"
#include "kqcore/libs/kqauth/TestSupport_test.h"
#include "kqcore/libs/rfb/SMsgWriter.h"
#include "kqcore/libs/rfb/SMsgWriterV3.h"
#include "kqcore/libs/rfbsec/ScriptedViewer_test.h"

namespace rfbsec::test {
namespace {

using rfb::ConnClose;
using rfb::SConnection;

const std::string kVersion38 = "RFB 003.008\n";
const std::string kVersion41 = "RFB 004.001\n";

std::string serverInit3() {
  return u16(64) + u16(32) + pixelFormatBytes(rfb::PixelFormat()) + str32("desk");
}
std::string serverInit4() {
  return frame(u16(16) + u16(64) + u16(32) + pixelFormatBytes(rfb::PixelFormat()) + str8("desk"));
}

class TranscriptTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { kqauth::test::useEnglishAndAllLetters(); }
  // A session whose pieces have the parameter's size.
  std::unique_ptr<Session> session(std::vector<int> types = {1}) {
    auto s = std::make_unique<Session>(std::move(types));
    s->split = GetParam();
    return s;
  }
  // A 3.8 viewer that has been offered None; the owner approves at once or
  // waits.
  std::unique_ptr<Session> offered38(bool approveAtOnce) {
    auto s = session();
    s->owner->approveAtOnce = approveAtOnce;
    s->expect(kVersion41);
    s->send(kVersion38);
    s->expect("\x01\x01");
    return s;
  }
  // 4.1 up to ServerInit with the None type.
  std::unique_ptr<Session> normal41() {
    auto s = session();
    s->expect(kVersion41);
    s->send(kVersion41);
    s->expect("\x01\x01");
    s->send("\x01");
    s->expect(u32(0));
    s->send(frame(u16(16) + u8(1)));
    s->expect(serverInit4());
    return s;
  }
  // A 3.8 viewer past None and ClientInit, and the writer of its connection.
  std::unique_ptr<Session> normal38(rfb::SMsgWriter** writer) {
    auto s = offered38(true);
    s->send("\x01");
    s->expect(u32(0));
    s->send("\x01");
    s->expect(serverInit3());
    *writer = s->owner->conn.getSWriter();
    EXPECT_NE(*writer, nullptr);
    return s;
  }
};

TEST_P(TranscriptTest, V38NoneToServerInitAndMessages) {
  auto s = offered38(true);
  s->send("\x01");
  s->expect(u32(0));
  s->send(u8(0));
  s->expect(serverInit3());
  EXPECT_EQ(s->owner->shared, 0);
  EXPECT_EQ(s->owner->authenticatedCalls, 1);
  // SetEncodings (Hextile, CopyRect, CursorWithAlpha), an update request and a key.
  s->send(u8(2) + u8(0) + u16(3) + s32(5) + s32(1) + s32(-314) + u8(3) + u8(1) + u16(1) + u16(2) +
          u16(3) + u16(4) + u8(4) + u8(1) + u16(0) + u32(0x61));
  EXPECT_EQ(s->owner->conn.currentEncoding, 5);
  EXPECT_TRUE(s->owner->conn.supportsCopyRect);
  EXPECT_EQ(s->owner->conn.cursorEncoding, -314);
  ASSERT_EQ(s->owner->requests.size(), 1u);
  EXPECT_EQ(s->owner->requests[0], rfb::Rect(1, 2, 4, 6));
  ASSERT_EQ(s->owner->keys.size(), 1u);
  // ClientCutText in pieces, Latin-1 free at the default UTF-8 rule.
  s->send(u8(6) + std::string(3, '\0') + str32("clip"));
  ASSERT_EQ(s->owner->cutTexts.size(), 1u);
  EXPECT_EQ(s->owner->cutTexts[0], "clip");
  // An unknown message type closes with nothing more written.
  s->send(u8(99));
  s->expectClosed();
  EXPECT_STREQ(s->owner->conn.getCloseInfo().type(), "ProtocolError");
}

TEST_P(TranscriptTest, V33NoneClientInitDuringTheQueryIsTheClientInit) {
  auto s = session({2, 1});
  s->owner->approveAtOnce = false;
  s->expect(kVersion41);
  s->send("RFB 003.003\n");
  s->expect(u32(1));
  s->send("\x01");  // ClientInit at once: 3.3 has no SecurityResult for None
  EXPECT_EQ(s->owner->conn.getState(), SConnection::kQuery);
  s->owner->conn.approveConnection();
  s->settle();
  s->expect(serverInit3());
  EXPECT_EQ(s->owner->shared, 1);
}

TEST_P(TranscriptTest, V37NoneGetsNoSecurityResult) {
  auto s = session();
  s->expect(kVersion41);
  s->send("RFB 003.007\n");
  s->expect("\x01\x01");
  s->send("\x01\x01");  // choice, then ClientInit straight away
  s->expect(serverInit3());
  EXPECT_EQ(s->owner->shared, 1);
}

TEST_P(TranscriptTest, V3MinorsAreServedAtMostAtTheWrittenMinor) {
  struct Case {
    const char* param;
    const char* written;
    const char* answer;
    std::string firstSecurityBytes;
  } cases[] = {
      {"3.3", "RFB 003.003\n", "RFB 003.008\n", u32(1)},
      {"3.7", "RFB 003.007\n", "RFB 003.008\n", "\x01\x01"},
      {"", "RFB 004.001\n", "RFB 003.009\n", "\x01\x01"},
      {"", "RFB 004.001\n", "RFB 003.005\n", u32(1)},
  };
  for (const Case& c : cases) {
    SConnection::protocolVersionParam().setParam(c.param, 10);
    auto s = session();
    s->expect(c.written);
    s->send(c.answer);
    s->expect(c.firstSecurityBytes);
    SConnection::protocolVersionParam().unsetParam(10, false);
  }
}

TEST_P(TranscriptTest, RefusedVersionsCloseWithoutAnswer) {
  for (const char* answer : {"RFB 004.002\n", "RFB 005.000\n", "HTTP/1.1 200", "RFB 003.0081"}) {
    auto s = session();
    s->expect(kVersion41);
    s->send(answer);
    s->expectClosed();
    EXPECT_STREQ(s->owner->conn.getCloseInfo().type(), "ProtocolError") << answer;
  }
}

TEST_P(TranscriptTest, SecurityPhaseFailureForms) {
  {  // Nothing configured at 3.8: an empty list and the reason text.
    auto s = session({});
    s->expect(kVersion41);
    s->send(kVersion38);
    s->expect(u8(0) + str32("This device has no security types configured.  Please check the "
                            "configuration and try again."));
    s->expectClosed();
  }
  {  // 3.3 without None or TvqAuth: the 3.3 failure form.
    auto s = session({5});
    s->expect(kVersion41);
    s->send("RFB 003.003\n");
    s->expect(u32(0) + str32("No configured security type is supported for RFB protocol 3.3"));
    s->expectClosed();
  }
  {  // A type not offered: a protocol error, the list was sent so nothing more.
    auto s = offered38(true);
    s->send("\x02");
    s->expectClosed();
  }
  {  // Bogus data while the owner is asked.
    auto s = offered38(false);
    s->send("\x01\x05");
    s->expectClosed();
    EXPECT_STREQ(s->owner->conn.getCloseInfo().type(), "ProtocolError");
  }
  {  // A refusal during the query: SecurityResult 1 and the text (reason 13).
    auto s = offered38(false);
    s->send("\x01");
    s->owner->closeWith(ConnClose("Rejected", "QueryConnFailed", 13));
    s->expect(u32(1) + str32("Rejected"));
    s->expectClosed();
  }
  {  // Reason 15 (bit 0x02) writes nothing.
    auto s = offered38(false);
    s->send("\x01");
    s->owner->closeWith(ConnClose("Aborted", "QueryConnAborted", 15));
    s->expectClosed();
  }
  {  // Reason 13 in state 0 writes the RFB 3.3 failure form.
    rfb::registerSProtoFactories(false);
    int fds[2];
    iotest::socketPair(fds);
    io::FdSelectManager mgr;
    Owner o(new io::FdIo(fds[0], true, false), nullptr);
    o.closeWith(ConnClose("Too many", "TooManySecFail", 13));
    std::string got;
    ASSERT_TRUE(iotest::runUntil(mgr, [&] { return !iotest::readAvailable(fds[1], got); }));
    EXPECT_EQ(got, "RFB 003.003\n" + u32(0) + str32("Too many"));
    close(fds[1]);
  }
}

TEST_P(TranscriptTest, OverlongConfiguredListClosesThatConnectionOnly) {
  std::vector<int> many(300, 1);
  auto s = session(many);
  s->expect(kVersion41);
  s->send(kVersion38);
  s->expect(u8(0) + str32("This device has no security types configured.  Please check the "
                          "configuration and try again."));
  s->expectClosed();
  EXPECT_STREQ(s->owner->conn.getCloseInfo().type(), "ConnFailed");
}

TEST_P(TranscriptTest, V41InitialisationSyncCloseAndBadMessages) {
  auto s = normal41();
  // Sync request: answered with the same id.
  s->send(frame(u16(20) + u32(7) + u8(0)));
  s->expect(frame(u16(20) + u32(7) + u8(1)));
  // An extension message nobody takes is skipped to its end.
  s->send(frame(u16(18) + str8("Nobody") + "payload") + frame(u16(4) + u8(1) + u16(0) + u32(9)));
  ASSERT_EQ(s->owner->keys.size(), 1u);
  EXPECT_EQ(s->owner->keys[0], 9u);
  // SetEncodings without the trailing flag.
  s->send(frame(u16(2) + u8(0) + u16(0)));
  EXPECT_FALSE(s->owner->conn.supportsLocalCursor);
  // The server's close in the normal state is a Close message.
  s->owner->closeWith(ConnClose("bye", "SessionClosed", 4));
  s->expect(frame(u16(19) + str8("bye") + u8(0) + u8(0) + str8("SessionClosed")));
  s->expectClosed();
}

TEST_P(TranscriptTest, V41ClosesFromTheViewerAndMalformedMessages) {
  {  // An older peer's Close with one flag: both flags take its value.
    auto s = normal41();
    s->send(frame(u16(19) + str8("gone") + u8(1)));
    s->expectClosed();
    EXPECT_EQ(s->owner->received, 0x13u);
  }
  {  // Sync during initialisation of extensions is refused; so is type 99.
    auto s = normal41();
    s->send(frame(u16(99)));
    s->expectClosed();
    EXPECT_STREQ(s->owner->conn.getCloseInfo().message(),
                 "Protocol error: invalid message type 99");
  }
  {  // A reader that runs past its frame closes the connection.
    auto s = normal41();
    s->send(frame(u16(4) + u8(1)));
    s->expectClosed();
  }
  {  // An invalid pixel format.
    auto s = normal41();
    rfb::PixelFormat bad(12, 8, false, true, 7, 7, 3, 0, 3, 6);
    s->send(frame(u16(0) + std::string(3, '\0') + pixelFormatBytes(bad)));
    s->expectClosed();
    EXPECT_NE(std::string(s->owner->conn.getCloseInfo().message()).find("bad pixel format"),
              std::string::npos);
  }
}

TEST_P(TranscriptTest, LongestSetEncodingsIsReadWhateverItsPieces) {
  auto s = normal41();
  std::string body = u16(2) + u8(0) + u16(65535);
  for (int i = 0; i < 65535; i++) body += s32(i % 2 ? 16 : 0);
  std::string msg;
  for (size_t off = 0; off < body.size(); off += 32766)
    msg += u16(int(std::min<size_t>(32766, body.size() - off)) |
               (off + 32766 >= body.size() ? 0x8000 : 0)) +
           body.substr(off, 32766);
  if (s->split == 1) s->split = 509;  // a quarter of a megabyte one byte at a time is slow
  s->send(msg);
  EXPECT_EQ(s->owner->conn.peerEncs.length(), 65535);
  EXPECT_EQ(s->owner->conn.currentEncoding, 0) << "the first entries win";
}

// Updates written by the owner: counted and collected 3.x updates, V4
// rectangles, the CopyRect order and the cursor forms.
TEST_P(TranscriptTest, V38UpdatesCountedAndCollected) {
  rfb::SMsgWriter* w = nullptr;
  auto s = normal38(&w);
  ASSERT_NE(w, nullptr);
  rfb::ManagedPixelBuffer pb(rfb::PixelFormat(), rfb::Rect(0, 0, 64, 32));
  pb.fillRect(pb.getRect(), 0x2a);
  rfb::UpdateInfo u;
  u.changed = rfb::Region(rfb::Rect(1, 1, 3, 2));
  u.copied = rfb::Region(rfb::Rect(10, 10, 12, 11));
  u.copyDelta = rfb::Point(5, 0);
  rfb::Region written;
  w->writeFramebufferUpdateCounted(u, 0);
  w->writeUpdateRects(u, &pb, &pb, &written);
  w->writeFramebufferUpdateEnd();
  const std::string copyRect = u16(10) + u16(10) + u16(2) + u16(1) + s32(1) + u16(5) + u16(10);
  const std::string raw = u16(1) + u16(1) + u16(2) + u16(1) + s32(0) + "\x2a\x2a";
  s->expect(u8(0) + u8(0) + u16(2) + copyRect + raw);
  // Collected: the header is written last with the exact count.
  w->writeFramebufferUpdateStart();
  w->writeUpdateRects(u, &pb, &pb, &written);
  w->writeFramebufferUpdateEnd();
  s->expect(u8(0) + u8(0) + u16(2) + copyRect + raw);
  // Extension traffic never reaches a 3.x viewer.
  EXPECT_EQ(w->maxExtensionPayload("x"), 0);
  w->writeSync(1, false);
  w->writeDesktopName();
  w->writeBell();
  s->expect(u8(2));
}

// A counted 3.x update of more rectangles than its 16-bit count can say
// holds as many as the header says, row by row; the rest is left over.
TEST_P(TranscriptTest, V38CountedUpdateEndsAtTheLimitOfItsCount) {
  plat::StringParameter& maxRect = rfb::SMsgWriterV3::maxRectParam();
  maxRect.setParam("1,1", 10);
  rfb::SMsgWriter* w = nullptr;
  auto s = normal38(&w);
  ASSERT_NE(w, nullptr);
  rfb::ManagedPixelBuffer pb(rfb::PixelFormat(), rfb::Rect(0, 0, 300, 240));
  pb.fillRect(pb.getRect(), 0x2a);
  rfb::UpdateInfo u;
  u.changed = rfb::Region(pb.getRect());
  rfb::Region written;
  w->writeFramebufferUpdateCounted(u, 0);
  EXPECT_FALSE(w->writeUpdateRects(u, &pb, &pb, &written));
  w->writeFramebufferUpdateEnd();
  w->writeBell();
  s->expect(u8(0) + u8(0) + u16(65535));
  // 218 whole rows and 135 pixels of the next, then the bell.
  const size_t rectBytes = 12 + 1;
  std::string rects = s->take(65535 * rectBytes);
  EXPECT_EQ(rects.substr(rects.size() - rectBytes),
            u16(134) + u16(218) + u16(1) + u16(1) + s32(0) + "\x2a");
  s->expect(u8(2));
  rfb::Region want(rfb::Rect(0, 0, 300, 218));
  want.unionWith(rfb::Region(rfb::Rect(0, 218, 135, 219)));
  EXPECT_TRUE(written.equals(want));
  maxRect.unsetParam(10, false);
}

TEST_P(TranscriptTest, CopyRectOrderFollowsTheDelta) {
  struct Case {
    rfb::Point delta;
    std::vector<int> xs;  // source-box x in written order (boxes at x 0 and 20, y 0 and 10)
    std::vector<int> ys;
  } cases[] = {
      {rfb::Point(5, 0), {20, 0, 20, 0}, {10, 10, 0, 0}},
      {rfb::Point(0, -3), {0, 20, 0, 20}, {0, 0, 10, 10}},
      {rfb::Point(0, 3), {20, 0, 20, 0}, {10, 10, 0, 0}},
  };
  for (const Case& c : cases) {
    auto s = normal41();
    rfb::SMsgWriter* w = s->owner->conn.getSWriter();
    rfb::ManagedPixelBuffer pb(rfb::PixelFormat(), rfb::Rect(0, 0, 64, 32));
    rfb::UpdateInfo u;
    for (int y : {0, 10})
      for (int x : {0, 20}) u.copied.unionWith(rfb::Region(rfb::Rect(x, y, x + 2, y + 2)));
    u.copyDelta = c.delta;
    rfb::Region written;
    w->writeFramebufferUpdateStart();
    w->writeUpdateRects(u, &pb, &pb, &written);
    w->writeFramebufferUpdateEnd();
    std::string expected = frame(u16(4));
    for (size_t i = 0; i < c.xs.size(); i++)
      expected += frame(u16(0x8001) + u16(c.xs[i]) + u16(c.ys[i]) + u16(2) + u16(2) +
                        u16(c.xs[i] - c.delta.x) + u16(c.ys[i] - c.delta.y));
    s->expect(expected + frame(u16(5)));
  }
}

class CursorWriter : public rfb::WriteSetCursorCallback {
 public:
  explicit CursorWriter(const rfb::Cursor& c) : cursor(c) {}
  void writeSetCursorCallback(rfb::SMsgWriter* w) override {
    w->writeSetCursor(cursor, cursor.getPF(), nullptr);
  }
  const rfb::Cursor& cursor;
};

TEST_P(TranscriptTest, V41RectanglesDesktopSizeAndCursorForms) {
  auto s = normal41();
  s->send(frame(u16(2) + u8(0) + u16(3) + s32(0) + s32(-223) + s32(-239)));
  rfb::SMsgWriter* w = s->owner->conn.getSWriter();
  rfb::ManagedPixelBuffer pb(rfb::PixelFormat(), rfb::Rect(0, 0, 64, 32));
  pb.fillRect(pb.getRect(), 7);
  // A 2x1 cursor with its hotspot at (1, 0), both pixels opaque.
  rfb::CursorWithMask cur(rfb::PixelFormat(), nullptr, rfb::Rect(-1, 0, 1, 1));
  cur.image().fillRect(cur.getRect(), 3);
  cur.mask()[0] = 0xC0;
  CursorWriter cw(cur);
  w->setCursorCallback(&cw);
  w->setDesktopSizePending(true);
  rfb::UpdateInfo u;
  u.changed = rfb::Region(rfb::Rect(0, 0, 1, 1));
  rfb::Region written;
  w->writeFramebufferUpdateStart();
  w->writeUpdateRects(u, &pb, &pb, &written);
  w->writeFramebufferUpdateEnd();
  s->expect(frame(u16(4)) +
            frame(u16(0xFF11) + u16(1) + u16(0) + u16(2) + u16(1) + "\x03\x03" + "\xC0") +
            frame(u16(0x8000) + u16(0) + u16(0) + u16(1) + u16(1) + "\x07") +
            frame(u16(0xFF21) + u16(0) + u16(0) + u16(64) + u16(32)) + frame(u16(5)));
}

// Between messages the framed stream's window is empty; an extension's room
// is what the transport can still take.
TEST_P(TranscriptTest, V41ExtensionPayloadRoomIsTheTransportsRoom) {
  auto s = normal41();
  rfb::SMsgWriter* w = s->owner->conn.getSWriter();
  const int room = s->owner->conn.getOutStream()->spaceAvailable();
  ASSERT_GT(room, 1000);
  EXPECT_EQ(w->maxExtensionPayload("FileTransfer"), room - 2 - 12 - 3);
}

TEST_P(TranscriptTest, KeepAliveSyncAtProtocol41) {
  auto s = normal41();
  s->owner->conn.setKeepAliveInterval(1);
  s->expect(frame(u16(20) + u32(0xceeba117) + u8(0)));
  s->send(frame(u16(20) + u32(0xceeba117) + u8(1)));
  EXPECT_NE(s->owner->conn.getState(), SConnection::kClosed);
}

// A viewer format that the chosen encoder cannot write is served as Raw.
TEST_P(TranscriptTest, PixelFormatNoEncoderServesIsServedAsRaw) {
  rfb::Encoder::registerEncoder(
      200, [](rfb::EncoderCallback* cb, int) { return rfb::Encoder::createEncoder(0, cb); }, true,
      [](const rfb::PixelFormat& pf) { return pf.bpp != 24; });
  auto s = normal41();
  rfb::PixelFormat pf24(24, 24, false, true, 255, 255, 255, 16, 8, 0);
  s->send(frame(u16(0) + std::string(3, '\0') + pixelFormatBytes(pf24)));
  s->send(frame(u16(2) + u8(0) + u16(1) + s32(200)));
  EXPECT_EQ(s->owner->conn.currentEncoding, 0);
  s->send(frame(u16(0) + std::string(3, '\0') + pixelFormatBytes(rfb::pixelFormatRgb888())));
  EXPECT_EQ(s->owner->conn.currentEncoding, 200) << "the viewer's choice comes back";
  rfb::Encoder::registerEncoder(200, nullptr, false);
}

INSTANTIATE_TEST_SUITE_P(Splits, TranscriptTest, ::testing::Values(0, 1, 3, 7));

}  // namespace
}  // namespace rfbsec::test
