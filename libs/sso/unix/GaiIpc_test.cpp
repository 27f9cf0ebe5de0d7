// The server's side of the coprocess channel against scripted answers:
// failures keep their text and type, an answer to another operation is
// refused, and the accept result travels whole (texts cut to 255 bytes).
#include "libs/sso/unix/GaiIpc.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/rdr/FramedOutStream.h"

namespace sso {
namespace {

// Joins two message channels by a socket pair within the test process. Answers are queued on peer
// before the call under test, so the call finds its answer waiting and no second thread is needed.
// If the pair cannot be made, both channels stay unconnected.
class ScriptedPeer {
 public:
  ScriptedPeer() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    // Each end gets one descriptor of the pair, so what peer writes is what server reads.
    server.ioAccept(new io::FdIo(fds[0], true, false));
    peer.ioAccept(new io::FdIo(fds[1], true, false));
  }
  // An answer waiting before the request is made.
  rdr::FramedOutStream& answer(GssOp op) {
    rdr::FramedOutStream& out = peer.writeMsg("gssResult");
    out.writeU8(op);
    return out;
  }

  io::MsgIpc server{nullptr, "root", true};
  io::MsgIpc peer{nullptr, "peer", true};
};

TEST(GaiIpcTest, AnswersAndFailures) {
  ScriptedPeer p;
  GaiIpc gai(&p.server);

  p.answer(kGssCreate).writeU32(7);
  p.peer.getOutStream().endMsg(true);
  EXPECT_EQ(gai.createContext(), 7u);

  // The text and the type are sent as two strings, in the order readMsg takes them.
  rdr::FramedOutStream& failed = p.answer(kGssFailed);
  failed.writeString8("Account disabled");
  failed.writeString8("AuthDenied");
  failed.endMsg(true);
  try {
    gai.createContext();
    ADD_FAILURE() << "no failure";
  } catch (const plat::Exception& e) {
    EXPECT_STREQ(e.str(), "Account disabled");
    EXPECT_STREQ(e.type(), "AuthDenied") << "an outright refusal stays one";
  }

  // Operation 2 answers a request for operation 1. The mismatch must surface as an exception, not
  // as a context number.
  p.answer(kGssDestroy).endMsg(true);
  try {
    gai.createContext();
    ADD_FAILURE() << "took the wrong answer";
  } catch (const plat::Exception& e) {
    EXPECT_STREQ(e.str(), "GaiIpc bad result msg 2 expected 1");
  }

  AcceptResult sent;
  sent.reply = plat::MBuf<unsigned char>(reinterpret_cast<const unsigned char*>("abc"), 3);
  sent.complete = true;
  // Longer than an 8-bit length can express: 300 characters go in and 255 are expected back.
  sent.principal = plat::String(std::string(300, 'p').c_str());
  sent.user = plat::String("alice");
  sent.flags = 0x1A;
  sent.messages = {plat::String("first"), plat::String("second")};
  // Uses the real writer after the operation byte, so this checks that writer and reader agree on
  // the layout.
  writeAcceptResult(p.answer(kGssAccept), sent);
  p.peer.getOutStream().endMsg(true);
  AcceptResult got;
  uint8_t token[4] = {1, 2, 3, 4};
  gai.acceptToken(7, sizeof token, token, got);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.reply.data()), 3), "abc");
  EXPECT_TRUE(got.complete);
  EXPECT_EQ(std::string(got.principal.c_str()), std::string(255, 'p'));
  EXPECT_STREQ(got.user.c_str(), "alice");
  EXPECT_EQ(got.flags, 0x1Au);
  ASSERT_EQ(got.messages.size(), 2u);
  EXPECT_STREQ(got.messages[1].c_str(), "second");

  // No answer is queued for this call: the length is refused before a request is sent, so nothing
  // waits.
  EXPECT_THROW(gai.acceptToken(7, 0xFFFF, token, got), plat::Exception)
      << "the request's 16-bit length cannot carry it";
}

}  // namespace
}  // namespace sso
