// The 6.0 message forms of the viewer against scripted server bytes.
#include <gtest/gtest.h>

#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/PlainLayerV6_test.h"
#include "tools/refviewer/ScriptedServer_test.h"
#include "tools/refviewer/Viewer.h"
#include "tools/refviewer/ViewerError.h"
#include "tools/refviewer/ViewerSdp.h"

namespace refviewer {
namespace {

// Each call builds a fresh Wire holding body as one frame, so results can be appended one after
// another to make a script.
Wire msg(const Wire& body) {
  return Wire().frame(body);
}

// The field order mirrors what readServerInitV6() reads: type 16, a name with a one-byte length, a
// byte that must be zero, then the SDP with a four-byte length. The parameter zero lets a fault
// case put another value in that byte.
Wire serverInit(const std::string& name, const std::string& sdp, unsigned zero = 0) {
  return msg(Wire().u16(16).str8(name).u8(zero).str32(sdp));
}

// Setting a layer makes handshake() take its version from the layer, so options.version is left
// alone. The timeout bounds a read that the script does not satisfy.
ViewerOptions v6Options(const std::string& offer) {
  ViewerOptions options;
  options.timeoutMs = 5000;
  options.layer = std::make_shared<PlainLayerV6>();
  options.sdpOffer = offer;
  return options;
}

class SessionV6 : public testing::Test {
 protected:
  // The whole script is sent before the viewer exists, because handshake() blocks until it has
  // read ServerInit and nothing else runs to feed it. Messages after ServerInit stay queued for
  // later processMessage() calls.
  void start(const Wire& script) {
    server.send(script);
    viewer = std::make_unique<Viewer>(server.viewerFd(), false);
    viewer->handshake(v6Options("v=0\r\n"));
  }
  // Declared before viewer, so it is destroyed after it: the viewer does not own the descriptor it
  // was given and must go first.
  ScriptedServer server;
  std::unique_ptr<Viewer> viewer;
};

// The extension message comes ahead of ServerInit on purpose: the wait for ServerInit has to
// handle control messages as well.
TEST_F(SessionV6, ClientInitCarriesTheOfferAndServerInitTheAnswer) {
  start(Wire()
            .append(msg(Wire().u16(17).str8("Chat").u8(1)))
            .append(serverInit("six", "answer text")));
  EXPECT_TRUE(viewer->isV6());
  EXPECT_EQ(viewer->desktopName(), "six");
  EXPECT_EQ(viewer->sdpAnswer(), "answer text");
  EXPECT_EQ(viewer->serverExtensions(), std::set<std::string>{"Chat"});
  // Neither -3 nor 70000 fits an unsigned 16-bit field, so this shows that the 6.0 form carries
  // signed 32-bit coordinates.
  viewer->pointerEvent(-3, 70000, 0x81);
  viewer->sendReInit(true, "offer 2");
  viewer->sendReInit(false, "answer 2");
  // Everything sent since the connection opened, in order. It starts at ClientInit, as the layer
  // stands in for the version and security exchange.
  Wire want;
  want.frame(Wire().u16(16).u8(1).str32("v=0\r\n"));
  want.frame(Wire().u16(5).s32(-3).s32(70000).u32(0x81).u8(0));
  // An offer is kind 1 followed directly by its SDP. An answer is kind 0 and has a provisional
  // byte in between, which sendReInit() leaves at 0.
  want.frame(Wire().u16(25).u8(1).str32("offer 2"));
  want.frame(Wire().u16(25).u8(0).u8(0).str32("answer 2"));
  EXPECT_EQ(server.received(), want.data());
  // SetPixelFormat and FramebufferUpdateRequest are no 6.0 messages.
  EXPECT_THROW(viewer->setPixelFormat(PixelFormat()), ViewerError);
  EXPECT_THROW(viewer->requestUpdate(false), ViewerError);
  // Both refusals are thrown before the writer is reached, so no further bytes arrive.
  EXPECT_TRUE(server.received().empty());
}

TEST_F(SessionV6, ReInitAndCursorMessages) {
  start(Wire()
            .append(serverInit("six", "a"))
            .append(msg(Wire().u16(25).u8(1).str32("server offer")))
            .append(msg(Wire().u16(25).u8(0).u8(1).str32("provisional answer")))
            // A 2x1 cursor whose hot spot is its right pixel, raw RGBA.
            .append(msg(
                Wire().u16(26).s32(-1).s32(0).s32(1).s32(1).u32(0).bytes({1, 2, 3, 4, 5, 6, 7, 8})))
            // One in an encoding without a decoder here: skipped whole.
            .append(msg(Wire().u16(26).s32(0).s32(0).s32(1).s32(1).u32(99).bytes({9, 9, 9})))
            .append(msg(Wire().u16(2))));
  // Both messages are processed before either is taken, which shows that they queue and come out
  // oldest first.
  EXPECT_EQ(viewer->processMessage(), ServerMsg::ReInit);
  EXPECT_EQ(viewer->processMessage(), ServerMsg::ReInit);
  ReInitMsg m;
  ASSERT_TRUE(viewer->takeReInit(&m));
  EXPECT_TRUE(m.offer);
  EXPECT_EQ(m.sdp, "server offer");
  ASSERT_TRUE(viewer->takeReInit(&m));
  EXPECT_FALSE(m.offer);
  EXPECT_TRUE(m.provisional);
  EXPECT_EQ(m.sdp, "provisional answer");
  EXPECT_FALSE(viewer->takeReInit(&m));

  EXPECT_EQ(viewer->processMessage(), ServerMsg::Cursor);
  // The bounds -1,0,1,1 give a width of 1 - (-1) = 2 and a height of 1; the hot spot is the
  // negated left and top, so 1,0.
  EXPECT_EQ(viewer->cursor().hotX, 1);
  EXPECT_EQ(viewer->cursor().hotY, 0);
  ASSERT_EQ(viewer->cursor().image.width(), 2);
  // The second pixel's bytes 5, 6, 7, 8 are red, green, blue and alpha, which read 0x08050607 as
  // ARGB.
  EXPECT_EQ(viewer->cursor().image.at(1, 0), 0x08050607u);
  // Encoding 99 still reports a Cursor message, but it counts as skipped and the two-pixel shape
  // from before stays.
  EXPECT_EQ(viewer->processMessage(), ServerMsg::Cursor);
  EXPECT_EQ(viewer->stats().cursors, 1);
  EXPECT_EQ(viewer->stats().cursorsSkipped, 1);
  EXPECT_EQ(viewer->cursor().image.width(), 2);
  // The stream is still in step.
  EXPECT_EQ(viewer->processMessage(), ServerMsg::Bell);
}

// Every script follows a valid ServerInit, so the handshake succeeds and the error must come from
// processMessage(). Left 1 puts the hot spot outside the image, left -70000 makes it wider than
// 65535, and the last case needs 2 x 2 x 4 = 16 bytes of pixels but has two.
TEST(SessionV6Faults, ServerFaultsAreProtocolErrors) {
  struct Case {
    // Serves both as the trace label and as the exact error text expected.
    const char* what;
    Wire script;
  } cases[] = {
      {"message type 0x0004 on a 6.0 connection", msg(Wire().u16(4))},
      {"message type 0x8000 on a 6.0 connection", msg(Wire().u16(0x8000))},
      {"message type 0x0001 on a 6.0 connection", msg(Wire().u16(1).u8(0).u16(0).u16(0))},
      {"re-initialisation of kind 2", msg(Wire().u16(25).u8(2).str32(""))},
      {"string of 10241 bytes is longer than 10240",
       msg(Wire().u16(25).u8(1).str32(std::string(kMaxSdpLength + 1, 'x')))},
      {"cursor message with bounds 1,0,2,2",
       msg(Wire().u16(26).s32(1).s32(0).s32(2).s32(2).u32(0))},
      {"cursor message with bounds -70000,0,0,1",
       msg(Wire().u16(26).s32(-70000).s32(0).s32(0).s32(1).u32(0))},
      {"message type 0x001a ends early",
       msg(Wire().u16(26).s32(-1).s32(-1).s32(1).s32(1).u32(0).bytes({1, 2}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new connection for each case, since a failed message leaves the stream in the middle of a
    // frame.
    ScriptedServer s;
    s.send(Wire().append(serverInit("six", "a")).append(c.script));
    Viewer v(s.viewerFd(), false);
    v.handshake(v6Options("o"));
    try {
      v.processMessage();
      ADD_FAILURE() << "no error";
    } catch (ViewerError& e) {
      EXPECT_EQ(e.kind(), ViewerError::Kind::Protocol);
      EXPECT_STREQ(e.what(), c.what);
    }
  }
}

// Here the error has to come out of handshake() itself, so the faulty message is the first thing
// the viewer reads.
TEST(SessionV6Faults, ServerInitFaults) {
  struct Case {
    const char* what;
    Wire script;
  } cases[] = {
      {"6.0 ServerInit has 1 after the name", serverInit("six", "a", 1)},
      {"string of 10241 bytes is longer than 10240",
       serverInit("six", std::string(kMaxSdpLength + 1, 'x'))},
      {"data left after ServerInit", msg(Wire().u16(16).str8("six").u8(0).str32("a").u8(0))},
      {"unexpected message type 5 before ServerInit", msg(Wire().u16(5))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer s;
    s.send(c.script);
    Viewer v(s.viewerFd(), false);
    try {
      v.handshake(v6Options("o"));
      // Reached when the handshake succeeds; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "no error";
    } catch (ViewerError& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
  }
  // Without an offer there is nothing to start 6.0 with.
  ScriptedServer s;
  Viewer v(s.viewerFd(), false);
  EXPECT_THROW(v.handshake(v6Options("")), ViewerError);
}

}  // namespace
}  // namespace refviewer
