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

namespace rfbsec::test {
namespace {

using Buf = plat::MBuf<unsigned char>;

// A parked verifier answers only when the test says so.
class HeldVerifier : public rfb::SecVerifier {
 public:
  void verify(rfb::SConnection*, rfb::SecVerifierCallback* cb) override { callback = cb; }
  rfb::SecVerifierCallback* callback = nullptr;
};

std::string credentials(const std::string& user, const std::string& passwd) {
  std::string f(512, '\0');
  f.replace(0, user.size(), user);
  f.replace(256, passwd.size(), passwd);
  return f;
}

using ViewerCore = rfb::ViewerCipherCore;

struct Msg {
  int type = -1;
  std::string body;
};

constexpr int kSync = 20, kCipher = 22;

// One viewer connection.
class V5Session {
 public:
  explicit V5Session(io::FdSelectManager& m, rfb::SecVerifier* verifier = nullptr) : mgr(m) {
    factory.verifier = verifier;
    rfbsec::test::prepareServerSide();
    ciphers.cipherSuites = {0x0202, 0x0303};
    auth.flows = {kqauth::AuthFlow{}};
    auth.noneFactory = &kqauth::SSessionAnonFactory::instance();
    int fds[2];
    iotest::socketPair(fds);
    viewerFd = fds[1];
    owner = std::make_unique<V5Owner>(new io::FdIo(fds[0], true, false), &ciphers, &auth);
    owner->approveAtOnce = false;
    owner->conn.framebuffer = rfb::Rect(0, 0, 64, 32);
    owner->conn.name = plat::String("desk");
    owner->conn.start();
    EXPECT_EQ(readBytes(12), "RFB 005.000\n");
    send("RFB 005.000\n");
  }
  ~V5Session() {
    owner.reset();
    for (int i = 0; i < 5; i++) mgr.processEvents(0);
    close(viewerFd);
  }

  rfb::SConnection& conn() { return owner->conn; }

  void send(const std::string& bytes) {
    ASSERT_EQ(::write(viewerFd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    for (int i = 0; i < 3; i++) mgr.processEvents(5);
  }
  void sendMsg(int type, const std::string& body) { send(frame(u16(type) + body)); }

  std::string readBytes(size_t n) {
    iotest::runUntil(mgr, [&] {
      iotest::readAvailable(viewerFd, pending);
      return pending.size() >= n;
    });
    std::string r = pending.substr(0, n);
    pending.erase(0, r.size());
    return r;
  }
  // The next whole message from the server (single-frame messages only).
  Msg readMsg() {
    std::string h = readBytes(2);
    if (h.size() < 2) return {};
    size_t len = ((uint8_t(h[0]) << 8) | uint8_t(h[1])) & 0x7fff;
    std::string b = readBytes(len);
    if (b.size() < 2) return {};
    return {(uint8_t(b[0]) << 8) | uint8_t(b[1]), b.substr(2)};
  }

  std::string negotiation(const std::vector<int>& suites, bool clientOrder) {
    std::string b(32, '\x11');
    b += u16(int(suites.size()));
    for (int s : suites) b += u16(s);
    return b + u8(clientOrder ? 1 : 0) + u16(0);
  }

  // Negotiates and answers the server's key establishment; returns the suite.
  int establish(const std::vector<int>& suites = {0x0202}, bool clientOrder = false,
                const std::function<void(std::string&)>& edit = nullptr) {
    std::string neg = negotiation(suites, clientOrder);
    sendMsg(21, neg);
    Msg m = readMsg();
    if (m.type != 21 || m.body.size() != 34) {
      ADD_FAILURE() << conn().getCloseInfo().message();
      return -1;
    }
    int chosen = (uint8_t(m.body[32]) << 8) | uint8_t(m.body[33]);
    std::vector<rfb::CipherSuite> list(suites.begin(), suites.end());
    viewer = std::make_unique<ViewerCore>(rfb::CipherSuite(chosen));
    Buf serverRandom(reinterpret_cast<const unsigned char*>(m.body.data()), 32, true);
    Buf clientRandom(reinterpret_cast<const unsigned char*>(neg.data()), 32, true);
    viewer->core.setCookies(
        clientRandom, serverRandom,
        rfb::encodeCipherNegotiation(rfb::Version(5, 0), list, clientOrder, {}, rfb::Version(5, 0),
                                     rfb::CipherSuite(chosen)));
    viewer->core.setSharedSecret(fixedSecret(), Buf(0, true));
    // The viewer's own digest binds the transcript, which verifying the
    // server's digest forgets.
    Msg notification = readMsg(), digest = readMsg();
    EXPECT_EQ(notification.type, kCipher);
    EXPECT_EQ(digest.type, kCipher);
    rdr::MemInStream n(notification.body.data(), int(notification.body.size()));
    viewer->core.processMsg(n);
    viewer->core.completeKeyExchange(nullptr);
    rdr::MemInStream d(digest.body.data(), int(digest.body.size()));
    viewer->core.verifyDigest(d, 0, nullptr);
    std::string out = viewer->writer.out;
    viewer->writer.out.clear();
    if (edit) edit(out);
    send(out);
    return chosen;
  }

  // Through the None flow to the desktop user's query (state 3).
  void toQuery() {
    ASSERT_EQ(establish(), 0x0202);
    ASSERT_EQ(conn().getState(), rfb::SConnection::kQuery);
  }

  void expectClosedWith(const char* text) {
    EXPECT_EQ(conn().getState(), rfb::SConnection::kClosed);
    EXPECT_THAT(conn().getCloseInfo().message(), ::testing::HasSubstr(text));
  }

  io::FdSelectManager& mgr;
  SCipherFactoryMgr ciphers;
  FixedSecretFactory factory{&ciphers};
  kqauth::SAuthFactoryMgr auth;
  std::unique_ptr<V5Owner> owner;
  std::unique_ptr<ViewerCore> viewer;
  int viewerFd = -1;
  std::string pending;
};

TEST(SProtoV5, SuiteChoiceFollowsTheOrderFlag) {
  io::FdSelectManager mgr;
  struct Case {
    std::vector<int> client;
    bool clientOrder;
    int chosen;
  };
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
         std::string big = std::string(32, '\0') + u16(8000);
         for (int i = 0; i < 8000; i++) big += u16(0x0202);
         std::string wire;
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
    V5Session s(mgr), other(mgr);
    c.act(s);
    EXPECT_EQ(s.conn().getState(), rfb::SConnection::kClosed);
    if (c.text) {
      EXPECT_THAT(s.conn().getCloseInfo().message(), ::testing::HasSubstr(c.text));
    }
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
    EXPECT_TRUE(s.owner->keys.empty());
    EXPECT_TRUE(s.owner->requests.empty());
    EXPECT_TRUE(s.owner->cutTexts.empty());
  }

  V5Session s(mgr);
  s.toQuery();
  s.sendMsg(kSync, u32(7) + u8(0));
  Msg reply = s.readMsg();
  EXPECT_EQ(reply.type, kSync);
  EXPECT_EQ(reply.body, u32(7) + u8(1));
  // A key refresh with its digest.
  s.viewer->core.sendEncryptionChange(1);
  s.send(s.viewer->writer.out);
  EXPECT_EQ(s.conn().getState(), rfb::SConnection::kQuery);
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
    EXPECT_EQ(s.conn().getState(), rfb::SConnection::kSecurity);
    s.sendMsg(7, u16(1));
    s.sendMsg(24, credentials("bob", c.password));
    if (c.accepted) {
      EXPECT_EQ(s.conn().getState(), rfb::SConnection::kQuery);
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
  auto* proto = dynamic_cast<rfb::SProtoV5Up*>(moved.getSProto());
  ASSERT_NE(proto, nullptr);
  EXPECT_EQ(proto->getSecState(), rfb::SProtoV5Up::PostAuth);
  ASSERT_NE(proto->getCipher(), nullptr);
  EXPECT_EQ(proto->getCipher()->getId(), 0x0202);
  const Buf& id = proto->getCipher()->getCore().getSessionId();
  const Buf& was =
      dynamic_cast<rfb::SProtoV5Up*>(s.conn().getSProto())->getCipher()->getCore().getSessionId();
  EXPECT_EQ(std::string(id.data(), id.data() + id.length()),
            std::string(was.data(), was.data() + was.length()));

  // A record naming a suite the manager cannot make is refused.
  s.ciphers.cipherSuites = {0x0303};
  rfb::SConnection refused;
  refused.setCallback(s.owner.get());
  rdr::MemInStream again(record.data(), record.length());
  EXPECT_THROW(refused.unserialize(again), plat::Exception);
}

TEST(SProtoV5, ParkedVerifierBlocksReadingAndTransfer) {
  io::FdSelectManager mgr;
  HeldVerifier verifier;
  V5Session s(mgr, &verifier);
  ASSERT_EQ(s.establish(), 0x0202);
  ASSERT_NE(verifier.callback, nullptr) << s.conn().getCloseInfo().message() << s.conn().getState();
  EXPECT_EQ(s.conn().getState(), rfb::SConnection::kSecurity);
  rdr::MemOutStream record;
  EXPECT_THROW(s.conn().serialize(record), plat::Exception);
  // Nothing is read while parked, not even a message that would be refused.
  s.sendMsg(4, u8(1) + u16(0) + u32(65));
  EXPECT_EQ(s.conn().getState(), rfb::SConnection::kSecurity);
  verifier.callback->verified();
  for (int i = 0; i < 3; i++) s.mgr.processEvents(5);
  // Reading resumes after the verdict: the KeyEvent is now refused.
  s.expectClosedWith("Bogus data from client while querying");
}

}  // namespace
}  // namespace rfbsec::test
