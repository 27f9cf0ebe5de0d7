/*
 * Tests the viewer's 4.1 session against a scripted server. A test queues the server's bytes
 * first, then lets the viewer handshake and read messages, and compares the viewer's state or the
 * bytes it sent back. Both sides run in the test's own thread, so whatever the viewer is going to
 * read must be sent before the call that reads it. Messages travel in frames and begin with a
 * 16-bit type.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/HextileDecoder.h"
#include "tools/refviewer/ScriptedServer_test.h"
#include "tools/refviewer/Viewer.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {
namespace {

using Bytes = std::vector<uint8_t>;

// One message in one last frame.
Wire msg(const Wire& body) {
  return Wire().frame(body);
}

// Version line, security None with SecurityResult 0, then framed messages
// up to ServerInit (4x2, 32-bit RGB, "four").
Wire greeting(const Wire& beforeServerInit = Wire()) {
  Wire w;
  w.text("RFB 004.001\n").u8(1).u8(1).u32(0);
  w.append(beforeServerInit);
  w.append(msg(Wire().u16(16).u16(4).u16(2).rgb888().str8("four")));
  return w;
}

// Holds one server and one viewer. start() must run before a test uses the viewer; the tests that
// expect the handshake to fail, or need a fresh session per case, build their own viewer instead.
class SessionV4 : public testing::Test {
 protected:
  void start(const Wire& beforeServerInit = Wire()) {
    // Sent before the viewer exists, so that the handshake finds its whole script waiting.
    server.send(greeting(beforeServerInit));
    viewer = std::make_unique<Viewer>(server.viewerFd(), false);
    ViewerOptions options;
    options.timeoutMs = 5000;
    viewer->handshake(options);
  }
  // The ViewerError of the next message.
  ViewerError nextError() {
    try {
      viewer->processMessage();
    } catch (ViewerError& e) {
      return e;
    }
    // Reached when the message was read without an error. The made-up error lets the caller's
    // checks run on after the failure is recorded.
    ADD_FAILURE() << "no error";
    return ViewerError(ViewerError::Kind::Protocol, "");
  }

  ScriptedServer server;
  std::unique_ptr<Viewer> viewer;
};

TEST_F(SessionV4, HandshakeFramesClientInitAndSkipsEarlyControlMessages) {
  // Message 17 switches an extension on or off and 18 carries an extension's data. "Old" comes
  // with 0 and must not show up among the server's extensions. In the expected bytes below, 0x80
  // 0x03 is the frame header: the last-frame bit and a length of three, for the two type bytes and
  // the one byte of ClientInit.
  start(Wire()
            .append(msg(Wire().u16(17).str8("Chat").u8(1)))
            .append(msg(Wire().u16(18).str8("Chat").text("payload nobody reads")))
            .append(msg(Wire().u16(17).str8("Old").u8(0))));
  EXPECT_EQ(viewer->version(), (Version{4, 1}));
  EXPECT_EQ(viewer->desktopName(), "four");
  EXPECT_EQ(viewer->framebuffer().width(), 4);
  EXPECT_EQ(viewer->serverExtensions(), std::set<std::string>{"Chat"});
  // Version line, security choice, then ClientInit as message 16.
  EXPECT_EQ(server.received(),
            Wire().text("RFB 004.001\n").u8(1).bytes({0x80, 0x03, 0x00, 0x10, 0x01}).data());
}

TEST_F(SessionV4, ClientMessagesAreFramed) {
  start();
  // Drops the handshake's bytes, so that the comparison at the end sees just the messages sent
  // from here on.
  server.received();
  viewer->setPixelFormat(PixelFormat());
  viewer->setEncodings({encoding::kZRLE, encoding::kCursorWithAlpha});
  viewer->requestUpdate(true);
  viewer->keyEvent(0x61, false);
  viewer->pointerEvent(1, 2, 0x81);
  viewer->clientCutText("x");
  viewer->enableExtension("Chat", true);
  viewer->sendClose("bye");
  Wire want;
  want.frame(Wire().u16(0).bytes({0, 0, 0}).rgb888());
  // A padding byte, the count 2, then the encodings as signed numbers: 16 for ZRLE and -314 for
  // CursorWithAlpha.
  want.frame(Wire().u16(2).u8(0).u16(2).s32(16).s32(-314));
  // The request covers the whole 4x2 framebuffer, and its first flag is the true passed to
  // requestUpdate.
  want.frame(Wire().u16(3).u16(0).u16(0).u16(4).u16(2).u8(1).u8(0));
  want.frame(Wire().u16(4).bytes({0, 0, 0}).u32(0x61));
  want.frame(Wire().u16(5).u8(0x81).u16(1).u16(2));
  want.frame(Wire().u16(6).bytes({0, 0, 0}).str32("x"));
  want.frame(Wire().u16(17).str8("Chat").u8(1));
  want.frame(Wire().u16(19).str8("bye").u8(0).u8(0).str8(""));
  EXPECT_EQ(server.received(), want.data());
}

TEST_F(SessionV4, UpdateOfRectangleMessages) {
  start();
  viewer->setEncodings(
      {encoding::kHextile, encoding::kRaw, encoding::kDesktopSize, encoding::kCursorWithAlpha});
  server.received();
  // Message 4 opens an update and 5 ends it. Between them a rectangle's type is the low 16 bits of
  // its encoding with the top bit set: Raw 0 gives 0x8000, Hextile 5 gives 0x8005, and
  // CursorWithAlpha -314 is 0xFEC6, where that bit is set already.
  Wire s;
  s.append(msg(Wire().u16(4)));
  // Raw 2x1 at (2, 1), its pixels split over three frames, one empty.
  s.frame(Wire().u16(0x8000).u16(2).u16(1).u16(2).u16(1).bytes({0, 0}), false);
  // The first frame stops two bytes into the first pixel, and an empty frame that is not the last
  // must not end the message. Put together, the pixels are 00 00 FF 00 and 00 FF 00 00, low byte
  // first: red and green.
  s.frame(Wire(), false);
  s.frame(Wire().bytes({0xFF, 0, 0, 0xFF, 0, 0}));
  // Hextile 4x2: one tile of blue background.
  s.append(msg(Wire()
                   .u16(0x8005)
                   .u16(0)
                   .u16(0)
                   .u16(4)
                   .u16(1)
                   .u8(HextileDecoder::kBackgroundSpecified)
                   .bytes({0xFF, 0, 0, 0})));
  // CursorWithAlpha (0xFEC6) 1x1, Raw RGBA.
  s.append(msg(Wire().u16(0xFEC6).u16(0).u16(0).u16(1).u16(1).u32(0).bytes({1, 2, 3, 4})));
  s.append(msg(Wire().u16(5)));
  server.send(s);
  viewer->readUntilUpdateEnd();
  const Framebuffer& fb = viewer->framebuffer();
  EXPECT_EQ(fb.at(2, 1), 0xFFFF0000u);
  EXPECT_EQ(fb.at(3, 1), 0xFF00FF00u);
  EXPECT_EQ(fb.at(0, 0), 0xFF0000FFu);
  EXPECT_EQ(fb.at(3, 0), 0xFF0000FFu);
  // No rectangle covers this pixel, so it keeps the opaque black of a new framebuffer.
  EXPECT_EQ(fb.at(0, 1), 0xFF000000u);
  // The bytes 1, 2, 3, 4 are red, green, blue and alpha, while the image keeps alpha in the top
  // byte.
  EXPECT_EQ(viewer->cursor().image.at(0, 0), 0x04010203u);
  EXPECT_EQ(viewer->stats().updates, 1);
  EXPECT_EQ(viewer->stats().rectsByEncoding,
            (std::map<int, int>{
                {encoding::kRaw, 1}, {encoding::kHextile, 1}, {encoding::kCursorWithAlpha, 1}}));
  EXPECT_FALSE(viewer->inUpdate());

  // DesktopSize is 0xFF21 and carries only the geometry.
  server.send(Wire()
                  .append(msg(Wire().u16(4)))
                  .append(msg(Wire().u16(0xFF21).u16(0).u16(0).u16(7).u16(5)))
                  .append(msg(Wire().u16(5))));
  // The earlier 4x2 framebuffer must have taken the new size by the end of this update.
  viewer->readUntilUpdateEnd();
  EXPECT_EQ(viewer->framebuffer().width(), 7);
  EXPECT_EQ(viewer->framebuffer().height(), 5);
}

TEST_F(SessionV4, KeepAliveAndDesktopNameAndClose) {
  start();
  server.received();
  server.send(
      Wire()
          .append(msg(Wire().u16(20).u32(Viewer::kKeepAliveId).u8(0)))
          .append(msg(Wire().u16(20).u32(7).u8(1)))
          .append(msg(Wire().u16(20).u32(9).u8(0)))
          .append(msg(Wire().u16(18).str8("DesktopName").str8("renamed")))
          .append(msg(Wire().u16(2)))
          .append(msg(Wire().u16(3).bytes({0, 0, 0}).str32("clip")))
          .append(msg(Wire().u16(19).str8("Session closed").u8(1).u8(0).str8("SessionClosed"))));
  // The three messages of type 20 come back as Sync, whether they were answered or not.
  for (int i = 0; i < 3; i++) EXPECT_EQ(viewer->processMessage(), ServerMsg::Sync);
  // Requests are answered with their id and the reply flag; the reply (7)
  // is not.
  EXPECT_EQ(
      server.received(),
      Wire().frame(Wire().u16(20).u32(0xceeba117).u8(1)).frame(Wire().u16(20).u32(9).u8(1)).data());
  EXPECT_EQ(viewer->stats().keepAlivesAnswered, 1);
  // The keep-alive is a sync request too, so it counts here together with id 9.
  EXPECT_EQ(viewer->stats().syncRequestsAnswered, 2);
  EXPECT_EQ(viewer->processMessage(), ServerMsg::ExtensionMsg);
  EXPECT_EQ(viewer->desktopName(), "renamed");
  EXPECT_EQ(viewer->processMessage(), ServerMsg::Bell);
  EXPECT_EQ(viewer->processMessage(), ServerMsg::CutText);
  EXPECT_EQ(viewer->serverCutText(), "clip");
  ViewerError e = nextError();
  EXPECT_EQ(e.kind(), ViewerError::Kind::Closed);
  EXPECT_STREQ(e.what(), "Session closed");
  EXPECT_EQ(e.typeName(), "SessionClosed");
  // The first flag byte is bit 0 and the second is bit 1, so 1 and 0 give 1.
  EXPECT_EQ(e.closeFlags(), 1);
}

// An older peer's Close ends after the first flag: both flags take its
// value and the type name is empty.
TEST_F(SessionV4, CloseFromAnOlderPeerBeforeServerInit) {
  server.send(Wire()
                  .text("RFB 004.001\n")
                  .u8(1)
                  .u8(1)
                  .u32(0)
                  .append(msg(Wire().u16(19).str8("not now").u8(1))));
  // Built by hand because the handshake itself must throw: the Close stands where ServerInit would
  // come.
  Viewer v(server.viewerFd(), false);
  try {
    v.handshake(ViewerOptions());
    ADD_FAILURE() << "no error";
  } catch (ViewerError& e) {
    EXPECT_EQ(e.kind(), ViewerError::Kind::Closed);
    EXPECT_STREQ(e.what(), "not now");
    // The single flag byte 1 is taken for both flags, which gives 1 + 2.
    EXPECT_EQ(e.closeFlags(), 3);
    EXPECT_EQ(e.typeName(), "");
  }
}

TEST_F(SessionV4, ServerFaultsAreProtocolErrors) {
  // The expected error text, and what the server sends after ServerInit.
  struct Case {
    const char* what;
    Wire script;
  };
  // A 1x1 Raw rectangle needs four bytes of pixels, so five leave data over and two end early. The
  // rectangle at x 4 lies just past the 4-pixel width and brings no pixels, so its place must be
  // checked before its data is read. Type 16 is ServerInit, which is no longer accepted once the
  // handshake is over.
  Case cases[] = {
      {"rectangle message 0x8000 outside an update",
       msg(Wire().u16(0x8000).u16(0).u16(0).u16(0).u16(0))},
      {"update end without its start", msg(Wire().u16(5))},
      {"update start inside an update",
       Wire().append(msg(Wire().u16(4))).append(msg(Wire().u16(4)))},
      {"data left after message type 0x8000",
       Wire()
           .append(msg(Wire().u16(4)))
           .append(msg(Wire().u16(0x8000).u16(0).u16(0).u16(1).u16(1).u32(0).u8(9)))},
      {"message type 0x8000 ends early",
       Wire()
           .append(msg(Wire().u16(4)))
           .append(msg(Wire().u16(0x8000).u16(0).u16(0).u16(1).u16(1).u16(0)))},
      {"Raw rectangle 1x1+4+0 outside the 4x2 framebuffer",
       Wire()
           .append(msg(Wire().u16(4)))
           .append(msg(Wire().u16(0x8000).u16(4).u16(0).u16(1).u16(1)))},
      {"unknown message type 77", msg(Wire().u16(77))},
      {"unknown message type 16", msg(Wire().u16(16).u16(4).u16(2).rgb888().str8("x"))},
  };
  for (const Case& c : cases) {
    // A new server and viewer for each case, since an error leaves the session in the middle of
    // its stream.
    ScriptedServer s;
    s.send(greeting().append(c.script));
    Viewer v(s.viewerFd(), false);
    v.handshake(ViewerOptions());
    try {
      // The scripts hold at most two messages, so the fault is due by the second call.
      for (int i = 0; i < 3; i++) v.processMessage();
      ADD_FAILURE() << c.what << ": no error";
    } catch (ViewerError& e) {
      EXPECT_EQ(e.kind(), ViewerError::Kind::Protocol) << c.what;
      EXPECT_STREQ(e.what(), c.what);
    }
  }
}

TEST_F(SessionV4, EncodingsWithoutADecoderAreReported) {
  start();
  server.send(Wire()
                  .append(msg(Wire().u16(4)))
                  .append(msg(Wire().u16(0x8002).u16(0).u16(0).u16(1).u16(1).u32(0))));
  // Takes the update's start; the rectangle in RRE (2, so 0x8002) is the message after it.
  viewer->processMessage();
  ViewerError e = nextError();
  EXPECT_EQ(e.kind(), ViewerError::Kind::Unsupported);
  EXPECT_STREQ(e.what(), "rectangle in unsupported encoding RRE");
}

// From 4.1 ZRLE's compressed tiles fill the rest of the rectangle's message,
// with no length before them.
TEST_F(SessionV4, ZrleDataHasNoLength) {
  start();
  // Subencoding 1 is a solid tile. Its colour takes three bytes, low byte first, so 0x30 is blue
  // and 0x10 is red, which gives 0x102030.
  const uint8_t tile[] = {1, 0x30, 0x20, 0x10};  // one solid 4x2 tile
  z_stream zs{};
  ASSERT_EQ(deflateInit(&zs, 6), Z_OK);
  uint8_t z[64];
  zs.next_in = const_cast<uint8_t*>(tile);
  zs.avail_in = sizeof tile;
  zs.next_out = z;
  zs.avail_out = sizeof z;
  // A sync flush brings out the whole tile but leaves the zlib stream open, as ZRLE carries one
  // stream on from rectangle to rectangle.
  ASSERT_EQ(deflate(&zs, Z_SYNC_FLUSH), Z_OK);
  Wire rect = Wire().u16(0x8010).u16(0).u16(0).u16(4).u16(2);
  for (uint8_t* p = z; p < zs.next_out; p++) rect.u8(*p);
  deflateEnd(&zs);
  server.send(Wire().append(msg(Wire().u16(4))).append(msg(rect)));
  viewer->processMessage();
  // The second call reads the rectangle. No update end was sent, so the pixel is checked while the
  // update is still open.
  viewer->processMessage();
  EXPECT_EQ(viewer->framebuffer().at(3, 1), 0xFF102030u);
}

}  // namespace
}  // namespace refviewer
