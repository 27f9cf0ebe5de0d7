/*
 * Drives a Viewer against a ScriptedServer whose bytes are queued before the viewer reads them,
 * then checks what the viewer wrote back and the state it reached. The handshake tests cover RFB
 * 3.3, 3.7 and 3.8 with security type None, the choice of version, and the ways a server can
 * refuse. The session tests first complete a 3.8 handshake and then exchange ordinary messages on
 * the same connection. Expected bytes are spelled out by hand, so a change of wire layout shows up
 * here.
 */
#include <gtest/gtest.h>

#include "kqcore/base/rdr/Exceptions.h"
#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/ScriptedServer_test.h"
#include "tools/refviewer/Viewer.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const Wire& w) {
  return w.data();
}

// The message in its wire order: u16 width, u16 height, the pixel format, then the name with a u32
// length.
Wire serverInitV3(int width, int height, const std::string& name) {
  Wire w;
  return w.u16(unsigned(width)).u16(unsigned(height)).rgb888().str32(name);
}

ViewerOptions asking(Version v) {
  ViewerOptions o;
  o.version = v;
  o.timeoutMs = 5000;
  return o;
}

// The versions differ in who chooses and what follows. In 3.3 the server dictates the type as a
// u32, so the viewer writes nothing but ClientInit. From 3.7 it offers a counted list and the
// viewer answers with one byte. With None, only 3.8 sends a SecurityResult (u32 0) before
// ServerInit.
TEST(HandshakeV3, EachVersionCompletesWithNone) {
  struct Case {
    const char* line;
    Wire security;      // after the version line
    Wire viewerWrites;  // the choice, then ClientInit
  };
  Case cases[] = {
      {"RFB 003.003\n", Wire().u32(1), Wire().u8(1)},
      {"RFB 003.007\n", Wire().u8(2).u8(2).u8(1), Wire().u8(1).u8(1)},
      {"RFB 003.008\n", Wire().u8(1).u8(1).u32(0), Wire().u8(1).u8(1)},
  };
  for (const Case& c : cases) {
    ScriptedServer server;
    server.send(Wire().text(c.line).append(c.security).append(serverInitV3(640, 480, "desk")));
    Viewer viewer(server.viewerFd(), false);
    // The line has fixed columns: the major number starts at offset 4 and the minor at 8. atoi
    // reads decimal and stops at the first non-digit, so "003.008" gives 3 and then 8.
    ViewerOptions options = asking(Version{std::atoi(c.line + 4), std::atoi(c.line + 8)});
    viewer.handshake(options);
    EXPECT_EQ(viewer.version(), options.version) << c.line;
    EXPECT_EQ(viewer.securityType(), 1);
    EXPECT_EQ(viewer.desktopName(), "desk");
    EXPECT_EQ(viewer.framebuffer().width(), 640);
    EXPECT_EQ(viewer.framebuffer().height(), 480);
    EXPECT_EQ(viewer.pixelFormat().redShift, 16);
    EXPECT_EQ(server.received(), bytesOf(Wire().text(c.line).append(c.viewerWrites))) << c.line;
  }
}

// The answer is the lower of what the server announces and what was asked for, and an announced
// version in between drops to the known one below it: 3.5 becomes 3.3, 3.9 and 4.0 become 3.8.
TEST(HandshakeV3, VersionChoice) {
  struct Case {
    const char* serverLine;
    Version asked;
    const char* answer;
  } cases[] = {
      {"RFB 003.008\n", {4, 1}, "RFB 003.008\n"}, {"RFB 003.005\n", {3, 8}, "RFB 003.003\n"},
      {"RFB 003.009\n", {3, 8}, "RFB 003.008\n"}, {"RFB 004.000\n", {4, 1}, "RFB 003.008\n"},
      {"RFB 005.000\n", {4, 1}, "RFB 004.001\n"}, {"RFB 004.001\n", {3, 7}, "RFB 003.007\n"},
  };
  for (const Case& c : cases) {
    ScriptedServer server;
    server.send(Wire().text(c.serverLine));
    // The script holds nothing beyond the version line, so closing it makes the handshake stop
    // with EndOfStream right after the answer, which can then be read on its own.
    server.endOfData();
    Viewer viewer(server.viewerFd(), false);
    EXPECT_THROW(viewer.handshake(asking(c.asked)), rdr::EndOfStream);
    EXPECT_EQ(server.received(), bytesOf(Wire().text(c.answer))) << c.serverLine;
  }
}

// Where the refusal sits depends on the version: type 0 in 3.3, an empty list in 3.7, a non-zero
// SecurityResult in 3.8. The kind separates a server that refuses from one that offers nothing
// usable and from one that breaks the protocol. In the 3.7 case after None, the u32 arrives where
// ServerInit would otherwise start.
TEST(HandshakeV3, FailureForms) {
  using Kind = ViewerError::Kind;
  struct Case {
    const char* what;
    Version version;
    Wire script;  // after the server's version line
    Kind kind;
    const char* message;
  };
  Case cases[] = {
      {"3.3 refusal",
       {3, 3},
       Wire().u32(0).str32("too many viewers"),
       Kind::Refused,
       "too many viewers"},
      {"3.3 password type",
       {3, 3},
       Wire().u32(2),
       Kind::Unsupported,
       "security type 2 is not supported"},
      {"3.7 empty list",
       {3, 7},
       Wire().u8(0).str32("no security types"),
       Kind::Refused,
       "no security types"},
      {"3.8 nothing usable",
       {3, 8},
       Wire().u8(2).u8(2).u8(5),
       Kind::Unsupported,
       "no supported security type offered (2,5)"},
      {"3.8 SecurityResult failed",
       {3, 8},
       Wire().u8(1).u8(1).u32(1).str32("access denied"),
       Kind::AuthFailed,
       "access denied"},
      {"3.8 SecurityResult 7",
       {3, 8},
       Wire().u8(1).u8(1).u32(7),
       Kind::Protocol,
       "bad SecurityResult 7"},
      // Below 3.8 a refusal after None is a bare SecurityResult 1.
      {"3.7 refused after None",
       {3, 7},
       Wire().u8(1).u8(1).u32(1),
       Kind::AuthFailed,
       "server refused the connection"},
  };
  for (const Case& c : cases) {
    ScriptedServer server;
    char line[16];
    // Three digits with leading zeros give the 12-byte line, for example "RFB 003.007\n" for {3,
    // 7}.
    snprintf(line, sizeof(line), "RFB %03d.%03d\n", c.version.major, c.version.minor);
    server.send(Wire().text(line).append(c.script));
    // Ends the stream after the script, so a viewer that reads further than the failure form
    // allows meets the end of data.
    server.endOfData();
    Viewer viewer(server.viewerFd(), false);
    try {
      viewer.handshake(asking(c.version));
      ADD_FAILURE() << c.what << ": no error";
    } catch (ViewerError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.what;
      EXPECT_STREQ(e.what(), c.message) << c.what;
    }
  }
}

TEST(HandshakeV3, NotAnRfbServer) {
  // Each string is 12 bytes, the length of a version line, so it is the form that gets rejected
  // and not a lack of data. Nothing may be written back to such a peer.
  for (const char* line : {"HTTP/1.1 200", "RFB 03.008\n ", "RFB 003,008\n", "RFB 003.008 "}) {
    ScriptedServer server;
    server.send(Wire().text(line));
    Viewer viewer(server.viewerFd(), false);
    EXPECT_THROW(viewer.handshake(asking({3, 8})), ViewerError) << line;
    EXPECT_TRUE(server.received().empty()) << line;
  }
}

// After a 3.8 handshake: the client messages' bytes and one update with
// every rectangle kind this viewer reads.
TEST(SessionV3, ClientMessagesAndAnUpdate) {
  ScriptedServer server;
  server.send(Wire().text("RFB 003.008\n").u8(1).u8(1).u32(0).append(serverInitV3(4, 2, "")));
  Viewer viewer(server.viewerFd(), false);
  viewer.handshake(asking({3, 8}));
  // Takes the handshake bytes out of the way, so the comparison below sees just the client
  // messages.
  server.received();

  viewer.setEncodings({encoding::kHextile, encoding::kRaw, encoding::kDesktopSize});
  viewer.requestUpdate(true);
  viewer.requestUpdate(Rect{1, 2, 3, 4}, false);
  viewer.keyEvent(0xff0d, true);
  viewer.pointerEvent(300, 2, 5);
  viewer.clientCutText("hi");
  // Counts and padding are part of the check: SetEncodings has a pad byte and then a u16 count of
  // 3. The full request covers the 4x2 framebuffer. In the pointer message the button mask goes
  // before the position, and x = 300 is 0x012c.
  EXPECT_EQ(server.received(), bytesOf(Wire()
                                           .bytes({2, 0, 0, 3})
                                           .s32(5)
                                           .s32(0)
                                           .s32(-223)
                                           .bytes({3, 1, 0, 0, 0, 0, 0, 4, 0, 2})
                                           .bytes({3, 0, 0, 1, 0, 2, 0, 3, 0, 4})
                                           .bytes({4, 1, 0, 0, 0, 0, 0xff, 0x0d})
                                           .bytes({5, 5, 0x01, 0x2c, 0, 2})
                                           .bytes({6, 0, 0, 0, 0, 0, 0, 2, 'h', 'i'})));

  // The count says "many": LastRect ends the update; the bell after it is
  // the next message.
  Wire update;
  update.u8(0).u8(0).u16(0xFFFF);
  // Resizes 4x2 to 6x3 within the update, so the rectangles after it are checked against the new
  // size.
  update.u16(0).u16(0).u16(6).u16(3).s32(encoding::kDesktopSize);
  // Pixels are little-endian 32-bit words: 00 00 FF 00 is 0x00FF0000, red, and 00 FF 00 00 is
  // green. They land at (1,1) and (2,1).
  update.u16(1).u16(1).u16(2).u16(1).s32(encoding::kRaw).bytes({0, 0, 0xFF, 0, 0, 0xFF, 0, 0});
  // Copies those two pixels from (1,1) to (0,0), so it has to come after the raw rectangle.
  update.u16(0).u16(0).u16(2).u16(1).s32(encoding::kCopyRect).u16(1).u16(1);
  // A 1x1 cursor: one white pixel, then a mask byte whose top bit marks that pixel as opaque.
  update.u16(0).u16(0).u16(1).u16(1).s32(encoding::kCursor).bytes({0xFF, 0xFF, 0xFF, 0, 0x80});
  update.u16(0).u16(0).u16(0).u16(0).s32(encoding::kLastRect);
  update.u8(2);
  server.send(update);
  EXPECT_EQ(viewer.processMessage(), ServerMsg::UpdateEnd);
  EXPECT_EQ(viewer.framebuffer().width(), 6);
  EXPECT_EQ(viewer.framebuffer().height(), 3);
  EXPECT_EQ(viewer.framebuffer().at(0, 0), 0xFFFF0000u);
  EXPECT_EQ(viewer.framebuffer().at(1, 0), 0xFF00FF00u);
  EXPECT_EQ(viewer.framebuffer().at(1, 1), 0xFFFF0000u);
  EXPECT_EQ(viewer.framebuffer().at(2, 1), 0xFF00FF00u);
  // No rectangle touched this pixel, so it is still opaque black after the resize.
  EXPECT_EQ(viewer.framebuffer().at(3, 1), 0xFF000000u);
  EXPECT_EQ(viewer.cursor().image.at(0, 0), 0xFFFFFFFFu);
  EXPECT_EQ(viewer.stats().updates, 1);
  EXPECT_EQ(viewer.stats().rectsByEncoding.at(encoding::kLastRect), 1);
  EXPECT_EQ(viewer.processMessage(), ServerMsg::Bell);

  // A rectangle past the framebuffer's edge, and a message type 3.x lacks.
  server.send(Wire().u8(0).u8(0).u16(1).u16(5).u16(0).u16(2).u16(1).s32(encoding::kRaw));
  // x 5 plus width 2 reaches 7, past the width of 6 that the DesktopSize rectangle set.
  EXPECT_THROW(viewer.processMessage(), ViewerError);
}

TEST(SessionV3, UnknownMessageTypeIsAProtocolError) {
  ScriptedServer server;
  server.send(Wire().text("RFB 003.008\n").u8(1).u8(1).u32(0).append(serverInitV3(4, 2, "")));
  server.send(Wire().u8(20));
  Viewer viewer(server.viewerFd(), false);
  viewer.handshake(asking({3, 8}));
  try {
    viewer.processMessage();
    ADD_FAILURE() << "no error";
  } catch (ViewerError& e) {
    EXPECT_EQ(e.kind(), ViewerError::Kind::Protocol);
    EXPECT_STREQ(e.what(), "unknown message type 20");
  }
}

}  // namespace
}  // namespace refviewer
