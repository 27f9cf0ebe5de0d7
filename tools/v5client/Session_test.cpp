// The session's refusals of a server that goes wrong before any key is
// made, against scripted server bytes over a socket pair.
#include "tools/v5client/Session.h"

#include <gtest/gtest.h>

#include "kqcore/base/rdr/FdInStream.h"
#include "kqcore/base/rdr/FdOutStream.h"
#include "tools/refviewer/ScriptedServer_test.h"
#include "tools/refviewer/ViewerError.h"

namespace v5client {
namespace {

using refviewer::ScriptedServer;
using refviewer::ViewerError;
using refviewer::Wire;

// The type sits inside the frame, ahead of the body, so the framing covers both.
Wire msg(int type, const Wire& body) {
  return Wire().frame(Wire().u16(unsigned(type)).append(body));
}

// Bytes 0 to 31 in order. It returns a fresh Wire, so a case can append the suite id that follows
// the cookie in message 21.
Wire cookie() {
  Wire w;
  for (int i = 0; i < 32; i++) w.u8(unsigned(i));
  return w;
}

// Each case must make open() throw a ViewerError of the expected kind whose text contains the
// given fragment. The fragment keeps a case from passing on some other failure of the same kind.
TEST(V5Session, ServerFaultsBeforeTheKeysAreReportedNotFollowed) {
  const struct {
    const char* name;
    Wire script;
    ViewerError::Kind kind;
    const char* text;
  } cases[] = {
      {"an older server", Wire().text("RFB 004.001\n"), ViewerError::Kind::Unsupported, "not 5.0"},
      {"no version line", Wire().text("HTTP/1.1 200\n"), ViewerError::Kind::Protocol,
       "not an RFB server"},
      {"a suite that was not offered",
       Wire().text("RFB 005.000\n").append(msg(21, cookie().u16(0x0303))),
       ViewerError::Kind::Protocol, "was not offered"},
      {"a refusal",
       Wire()
           .text("RFB 005.000\n")
           .append(msg(19, Wire()
                               .str8("No matching cipher suites")
                               .u8(1)
                               .u8(0)
                               .str8("NoMatchingCipherSuites"))),
       ViewerError::Kind::Closed, "No matching cipher suites"},
      {"a digest before any key",
       Wire()
           .text("RFB 005.000\n")
           .append(msg(21, cookie().u16(0x0101)))
           .append(msg(22, Wire().u8(0).u8(0).u8(1))),
       ViewerError::Kind::Protocol, "before the key exchange is done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    // The whole script is sent before the session starts, so the bytes cannot depend on what the
    // viewer writes.
    server.send(c.script);
    server.endOfData();
    rdr::FdInStream in(server.viewerFd());
    rdr::FdOutStream out(server.viewerFd());
    in.setRewindable(false);
    in.setTimeoutMs(5000);
    ClientOptions o;
    // The cases rely on this list: 0x0303 has to stay out of it to be refused as not offered,
    // while 0x0101 has to be in it so that the last script gets past the suite choice and fails on
    // message 22.
    o.suites = {0x0202, 0x0101};
    Session s(o);
    try {
      s.open(in, out);
      // This failure is not fatal, so the remaining cases still run.
      ADD_FAILURE() << "opened";
    } catch (const ViewerError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace v5client
