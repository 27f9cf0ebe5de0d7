// The 5.0 protocol object against a scripted viewer over a socket pair: the
// viewer runs its own cipher core, so the handshake digests are checked for
// real; the suite's key exchange is replaced by a fixed shared secret.
#include "kqcore/libs/rfb/SProtoV5.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/kqauth/OneUserVerifier.h"
#include "kqcore/libs/kqauth/Permissions.h"
#include "kqcore/libs/kqauth/SAuthFactory.h"
#include "kqcore/libs/kqauth/SAuthUserPasswd.h"
#include "kqcore/libs/kqauth/UserPasswdVerifier.h"
#include "kqcore/libs/rfb/ViewerCipherCore.h"
#include "kqcore/libs/rfbenc/Encoder.h"
#include "kqcore/libs/rfbsec/FixedSecretCipher.h"
#include "kqcore/libs/rfbsec/ScriptedViewer_test.h"
#include "kqcore/libs/rfbsec/V5Session_test.h"

namespace rfbsec::test {
namespace {

// A parked verifier answers only when the test says so.
class HeldVerifier : public rfb::SecVerifier {
 public:
  // Keeps the callback without answering, which leaves the connection waiting until the test calls
  // verified() on it.
  void verify(rfb::SConnection*, rfb::SecVerifierCallback* cb) override { callback = cb; }
  rfb::SecVerifierCallback* callback = nullptr;
};

// Builds a block of 512 bytes with the user name at 0 and the password at 256, padded with NULs.
// For "bob" and "pw", bytes 0 to 2 and 256 to 257 are filled. Each part must fit its 256 bytes: a
// longer name would be overwritten by the password, and a longer password would make the block
// grow.
std::string credentials(const std::string& user, const std::string& passwd) {
  std::string f(512, '\0');
  f.replace(0, user.size(), user);
  f.replace(256, passwd.size(), passwd);
  return f;
}

TEST(SProtoV5, SuiteChoiceFollowsTheOrderFlag) {
  io::FdSelectManager mgr;
  struct Case {
    std::vector<int> client;
    bool clientOrder;
    int chosen;
  };
  // The first two rows offer the same list and differ only in the flag: without it 0x0202 wins
  // although the client names it second, with it the client's first entry wins. In the third row
  // 0x9999 is passed over and 0x0303 is what remains.
  for (const Case& c : {Case{{0x0303, 0x0202}, false, 0x0202}, Case{{0x0303, 0x0202}, true, 0x0303},
                        Case{{0x0303, 0x9999}, false, 0x0303}}) {
    SCOPED_TRACE(c.chosen);
    V5Session s(mgr);
    EXPECT_EQ(s.establish(c.client, c.clientOrder), c.chosen);
    EXPECT_EQ(s.conn().getState(), rfb::SConnection::kQuery);
  }
}

TEST(SProtoV5, BadSecurityPhaseClosesOnlyThatConnection) {
  io::FdSelectManager mgr;
  struct Case {
    const char* name;
    std::function<void(V5Session&)> act;
    const char* text;
  };
  const Case cases[] = {
      {"no common suite", [](V5Session& s) { s.sendMsg(21, s.negotiation({0x0101}, false)); },
       "No matching cipher suites"},
      {"empty suite list", [](V5Session& s) { s.sendMsg(21, s.negotiation({}, false)); },
       "no cipher suites offered"},
      {"KeyEvent first", [](V5Session& s) { s.sendMsg(4, u8(1) + u16(0) + u32(65)); },
       "invalid SecInit message type 4"},
      {"oversize negotiation",
       [](V5Session& s) {
         // The list alone is 8000 * 2 = 16000 bytes; with 32 zero bytes, the count and the message
         // type the whole message has 16036.
         std::string big = std::string(32, '\0') + u16(8000);
         for (int i = 0; i < 8000; i++) big += u16(0x0202);
         std::string wire;
         // Cuts the message into pieces of at most 30000 bytes, each with a 16-bit header whose
         // top bit marks the last piece and whose other bits hold the length. At 16036 bytes the
         // loop runs once and the header is 0x8000 | 16036. A piece size of 32768 or more would
         // run into the marker bit.
         for (size_t off = 0; off < big.size() + 2; off += 30000) {
           std::string all = u16(21) + big;
           std::string piece = all.substr(off, 30000);
           bool last = off + 30000 >= all.size();
           wire += u16((last ? 0x8000 : 0) | int(piece.size())) + piece;
         }
         s.send(wire);
       },
       "too many cipher suites"},
      {"tampered digest",
       [](V5Session& s) {
         // Flipping one bit in the last byte keeps the message's length and type intact, so only
         // the comparison of the digests can fail.
         s.establish({0x0202}, false, [](std::string& out) { out.back() ^= 1; });
       },
       "security failure (digest mismatch)"},
      {"KeyEvent in place of the digest",
       [](V5Session& s) {
         s.establish({0x0202}, false, [](std::string& out) {
           // Keep the 7-byte notification, drop the digest.
           out = out.substr(0, 7) + frame(u16(4) + u8(1) + u16(0) + u32(65));
         });
       },
       "invalid SecSetKeys/SecDigest message type 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both connections exist before the bad input arrives and share one select manager, so damage
    // done to the manager by the failing one would show in the other.
    V5Session s(mgr), other(mgr);
    c.act(s);
    EXPECT_EQ(s.conn().getState(), rfb::SConnection::kClosed);
    if (c.text) {
      EXPECT_THAT(s.conn().getCloseInfo().message(), ::testing::HasSubstr(c.text));
    }
    // The notice to the viewer is tied to this flag, so the test waits for message 19 only when
    // the close information carries it.
    if (s.conn().getCloseInfo().hasFlag(rfb::ConnClose::kTellPeer)) {
      // Before initialisation the viewer learns only the generic failure.
      Msg m = s.readMsg();
      EXPECT_EQ(m.type, 19);
      EXPECT_THAT(m.body, ::testing::HasSubstr("An authentication error occurred."));
      EXPECT_THAT(m.body, ::testing::Not(::testing::HasSubstr("cipher")));
    }
    EXPECT_EQ(other.establish(), 0x0202);
    EXPECT_EQ(other.conn().getState(), rfb::SConnection::kQuery);
  }
}

TEST(SProtoV5, OnlySyncCloseAndCipherControlWhileQuerying) {
  io::FdSelectManager mgr;
  struct Case {
    const char* name;
    int type;
    std::string body;
  };
  // All nine types must be refused with the same text, which shows that the state decides and not
  // the content of the message.
  const Case refused[] = {
      {"KeyEvent", 4, u8(1) + u16(0) + u32(65)},
      {"PointerEvent", 5, u8(1) + u16(3) + u16(4)},
      {"ClientCutText", 6, std::string(3, '\0') + u32(2) + "hi"},
      {"FramebufferUpdateRequest", 3, u16(0) + u16(0) + u16(8) + u16(8) + u8(0) + u8(0)},
      {"SetEncodings", 2, u8(0) + u16(1) + u32(0)},
      {"SetPixelFormat", 0, std::string(19, '\0')},
      {"EnableExtension", 17, str8("X") + u8(1)},
      {"ExtensionMsg", 18, str8("MonitorSelect") + u32(0)},
      {"ClientInit", 16, u8(1)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    V5Session s(mgr);
    s.toQuery();
    s.sendMsg(c.type, c.body);
    s.expectClosedWith("Bogus data from client while querying");
    // Closing is not enough: the input must not have reached the owner before the connection went
    // down.
    EXPECT_TRUE(s.owner->keys.empty());
    EXPECT_TRUE(s.owner->requests.empty());
    EXPECT_TRUE(s.owner->cutTexts.empty());
  }

  V5Session s(mgr);
  s.toQuery();
  // The reply repeats the number 7 and has 1 where the request had 0.
  s.sendMsg(kSync, u32(7) + u8(0));
  Msg reply = s.readMsg();
  EXPECT_EQ(reply.type, kSync);
  EXPECT_EQ(reply.body, u32(7) + u8(1));
  // A key refresh with its digest.
  s.viewer->core.sendEncryptionChange(1);
  // The viewer's core has written its messages into the viewer's writer; they reach the server
  // only here. Staying in kQuery means that the server accepted the new digest.
  s.send(s.viewer->writer.out);
  EXPECT_EQ(s.conn().getState(), rfb::SConnection::kQuery);
  // A close sent by the peer must be recorded with kReceived, which tells it from one the server
  // decided on itself.
  s.sendMsg(19, str32("bye") + u8(0));
  EXPECT_EQ(s.conn().getState(), rfb::SConnection::kClosed);
  EXPECT_TRUE(s.conn().getCloseInfo().hasFlag(rfb::ConnClose::kReceived));
}

TEST(SProtoV5, ApprovedSessionReachesTheNormalState) {
  io::FdSelectManager mgr;
  V5Session s(mgr);
  s.toQuery();
  s.conn().approveConnection();
  Msg offer = s.readMsg();
  EXPECT_EQ(offer.type, 6);
  EXPECT_EQ(offer.body, u8(0) + u16(0));
  s.sendMsg(16, u8(1));
  EXPECT_EQ(s.owner->shared, 1);
  Msg init = s.readMsg();
  EXPECT_EQ(init.type, 16);
  EXPECT_EQ(s.conn().getState(), rfb::SConnection::kNormal);
  // The same KeyEvent closes a connection that is still querying; after ClientInit and ServerInit
  // it is delivered to the owner as key 65.
  s.sendMsg(4, u8(1) + u16(0) + u32(65));
  EXPECT_EQ(s.owner->keys, std::vector<uint32_t>{65});
}

TEST(SProtoV5, UserAndPasswordThroughTheAuthMessages) {
  io::FdSelectManager mgr;
  struct Case {
    const char* password;
    bool accepted;
  };
  for (const Case& c : {Case{"pw", true}, Case{"wrong", false}}) {
    SCOPED_TRACE(c.password);
    V5Session s(mgr);
    kqauth::UserPasswdVerifierMgr verifiers;
    kqauth::OneUserVerifier bob("SystemAuth", "bob", "pw");
    verifiers.setVerifier(&bob, true);
    kqauth::SAuthUserPasswdFactory up(&s.auth, &verifiers);
    s.auth.flows = {kqauth::AuthFlow{{1, plat::String("SystemAuth")}}};
    ASSERT_EQ(s.establish(), 0x0202);
    Msg offer = s.readMsg();
    EXPECT_EQ(offer.type, 6);
    // With a flow configured the connection stays in kSecurity after the offer; only accepted
    // credentials move it on to kQuery.
    EXPECT_EQ(s.conn().getState(), rfb::SConnection::kSecurity);
    s.sendMsg(7, u16(1));
    s.sendMsg(24, credentials("bob", c.password));
    if (c.accepted) {
      EXPECT_EQ(s.conn().getState(), rfb::SConnection::kQuery);
      // ASSERT rather than EXPECT, because the next line dereferences the session.
      ASSERT_NE(s.conn().getSession(), nullptr);
      EXPECT_STREQ(s.conn().getSession()->getUserName(), "bob");
    } else {
      EXPECT_EQ(s.conn().getState(), rfb::SConnection::kClosed);
      EXPECT_EQ(s.conn().getCloseInfo().reason(), 13u);
    }
  }
}

TEST(SProtoV5, TransferKeepsStateAndCipher) {
  io::FdSelectManager mgr;
  V5Session s(mgr);
  s.toQuery();
  rdr::MemOutStream record;
  s.conn().serialize(record);
  rfb::SConnection moved;
  moved.setCallback(s.owner.get());
  rdr::MemInStream in(record.data(), record.length());
  moved.unserialize(in);
  EXPECT_EQ(moved.getState(), rfb::SConnection::kQuery);
  // The cast checks that the record brought back the right protocol class; the assertion after it
  // guards the calls that follow.
  auto* proto = dynamic_cast<rfb::SProtoV5Up*>(moved.getSProto());
  ASSERT_NE(proto, nullptr);
  EXPECT_EQ(proto->getSecState(), rfb::SProtoV5Up::PostAuth);
  ASSERT_NE(proto->getCipher(), nullptr);
  EXPECT_EQ(proto->getCipher()->getId(), 0x0202);
  const Buf& id = proto->getCipher()->getCore().getSessionId();
  const Buf& was =
      dynamic_cast<rfb::SProtoV5Up*>(s.conn().getSProto())->getCipher()->getCore().getSessionId();
  // Compares the contents of the two buffers. Equal session ids show that the cipher was carried
  // over and not negotiated afresh.
  EXPECT_EQ(std::string(id.data(), id.data() + id.length()),
            std::string(was.data(), was.data() + was.length()));

  // A record naming a suite the manager cannot make is refused.
  s.ciphers.cipherSuites = {0x0303};
  rfb::SConnection refused;
  refused.setCallback(s.owner.get());
  // A second stream reads the same record from its start. Only the manager's suite list has
  // changed, so the exception is due to 0x0202 no longer being available.
  rdr::MemInStream again(record.data(), record.length());
  EXPECT_THROW(refused.unserialize(again), plat::Exception);
}

TEST(SProtoV5, ParkedVerifierBlocksReadingAndTransfer) {
  io::FdSelectManager mgr;
  HeldVerifier verifier;
  // The verifier is declared before the session and therefore outlives it.
  V5Session s(mgr, &verifier);
  ASSERT_EQ(s.establish(), 0x0202);
  ASSERT_NE(verifier.callback, nullptr) << s.conn().getCloseInfo().message() << s.conn().getState();
  EXPECT_EQ(s.conn().getState(), rfb::SConnection::kSecurity);
  rdr::MemOutStream record;
  // A pending verdict cannot be put into a record, so the transfer must throw instead of losing
  // it.
  EXPECT_THROW(s.conn().serialize(record), plat::Exception);
  // Nothing is read while parked, not even a message that would be refused.
  s.sendMsg(4, u8(1) + u16(0) + u32(65));
  // Had the KeyEvent been read, the connection would be closed by now.
  EXPECT_EQ(s.conn().getState(), rfb::SConnection::kSecurity);
  verifier.callback->verified();
  // The waiting bytes are picked up by the event loop, so it gets a few turns before the result is
  // checked.
  for (int i = 0; i < 3; i++) s.mgr.processEvents(5);
  // Reading resumes after the verdict: the KeyEvent is now refused.
  s.expectClosedWith("Bogus data from client while querying");
}

}  // namespace
}  // namespace rfbsec::test
