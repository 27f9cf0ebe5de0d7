// The SSO security types on a live server connection at 3.8, against the
// RA2 test client: the SSO exchange inside the protected streams, the
// password fall-back, the family's stream rules, and the bad inputs that
// close the connection.
#include "libs/sso/SSecTypeSSO.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/kqauth/TestSupport_test.h"
#include "kqcore/libs/kqauth/UserPasswdVerifier.h"
#include "kqcore/libs/rfbsec/Ra2TestClient_test.h"
#include "kqcore/libs/rfbsec/ScriptedViewer_test.h"
#include "libs/sso/ScriptedAcceptor_test.h"

namespace sso {
namespace {

using rfbsec::test::Ra2Client;
using rfbsec::test::u32;
using rfbsec::test::u8;
using test::attempt;
using test::be16;
using test::replyOf;
using test::str8;
using test::TokenStep;

class PasswordVerifier : public kqauth::UserPasswdVerifier {
 public:
  const char* getName() override { return "Test"; }
  bool needsUserName(kqauth::SConn*) override { return true; }
  bool needsPassword(kqauth::SConn*) override { return true; }
  // Accepts whatever user name comes with the password "secret"; null for others is how a verifier
  // reports wrong credentials.
  std::unique_ptr<kqauth::SSession> verify(kqauth::SConn*, const char* user,
                                           const char* passwd) override {
    if (std::strcmp(passwd, "secret") != 0) return nullptr;
    return std::make_unique<kqauth::SSessionWithPerms>(user, "Test", kqauth::Permissions("d"));
  }
};

// A server connection with the SSO factory registered and a client to talk to it. Members are
// built in declaration order, so the factory must stay below the session, acceptors, verifier and
// keys whose addresses it takes, and the client below the session.
class SsoConnection {
 public:
  // Plays the opening up to the choice of type: the server announces 4.1, the viewer answers 3.8,
  // and the list holds just the number under test. The key exchange is the next thing due.
  explicit SsoConnection(int number) : client(s, number) {
    kqauth::test::useEnglishAndAllLetters();
    s.registry.secTypes = {number};
    s.expect("RFB 004.001\n");
    s.send("RFB 003.008\n");
    s.expect(u8(1) + u8(number));
    s.send(u8(number));
  }
  bool closed() { return s.owner->conn.getState() == rfb::SConnection::kClosed; }
  const rfb::ConnClose& closeInfo() { return s.owner->conn.getCloseInfo(); }

  rfbsec::test::TestKeys keys;
  PasswordVerifier verifier;
  rfbsec::test::Session s{std::vector<int>{}};
  test::ScriptedFactory acceptors;
  SSecTypeSSOFactory factory{&s.registry, &acceptors, &verifier, &keys};
  Ra2Client client;
};

class SsoTypeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kqauth::test::useEnglishAndAllLetters();
    rfbsec::test::serverKey();
    rfbsec::test::viewerKey();
  }
};

// Each family member: a reply, then success; the "r" numbers re-key, the
// "ne" numbers give the plain streams back.
TEST_F(SsoTypeTest, KerberosPerNumber) {
  struct Case {
    int number;
    bool protectedAfter;
    bool rekey;
  } numbers[] = {{11, true, false},   {131, true, false}, {12, false, false},
                 {132, false, false}, {14, true, true},   {134, true, true}};
  for (const Case& c : numbers) {
    SCOPED_TRACE(c.number);
    SsoConnection conn(c.number);
    // The first token gets 20 bytes back and no session, so the server must ask for another; the
    // second gets 8 bytes and completes the sign-on.
    conn.acceptors.steps = {test::replyStep(20), test::sessionStep("alice", 8)};
    Ra2Client& v = conn.client;
    v.keyExchange();
    EXPECT_EQ(v.open(), u8(1)) << "SSO version";
    conn.s.send(v.seal(u8(1)));
    // The scripted server has only Kerberos, so NTLM is dropped without an attempt and the first
    // name to come back is Kerberos.
    conn.s.send(v.seal(u32(2) + str8("NTLM") + str8("Kerberos")));
    EXPECT_EQ(v.open(), attempt("Kerberos", "HOST/test"));
    conn.s.send(v.seal(be16(6) + "ticket"));
    EXPECT_EQ(v.open(), replyOf(20));
    conn.s.send(v.seal(be16(3) + "abc"));
    EXPECT_EQ(v.open(), replyOf(8));
    // Success is a zero length of its own after the last reply, which was flushed separately and
    // therefore opens as a message before it.
    EXPECT_EQ(v.open(), be16(0));
    // Comes before the SecurityResult, which the re-keying types already send under the new keys.
    if (c.rekey) v.rekey();
    if (c.protectedAfter)
      EXPECT_EQ(v.open(), u32(0)) << "SecurityResult";
    else
      conn.s.expect(u32(0));
    // The lengths of "ticket" and "abc": each token reached the acceptor once and whole.
    EXPECT_EQ(conn.acceptors.tokens, (std::vector<int>{6, 3}));
    EXPECT_EQ(conn.s.owner->conn.getState(), rfb::SConnection::kInitialisation);
    conn.s.send(c.protectedAfter ? v.seal(u8(1)) : u8(1));
    EXPECT_EQ(conn.s.owner->shared, 1) << "ClientInit over the streams in use";
  }
}

// Failed attempts end in the user-name-and-password request; the reply a
// 16-bit length cannot carry fails its attempt instead of being cut.
TEST_F(SsoTypeTest, FallsBackToThePassword) {
  // An empty attempts string means that no package matches, so the password request comes directly
  // after the list and no token is sent.
  struct Case {
    const char* name;
    std::vector<TokenStep> steps;
    std::string packages;
    std::string attempts;
    const char* password;
    bool admitted;
  } cases[] = {
      {"no common package", {}, u32(1) + str8("NTLM"), "", "secret", true},
      {"an outright refusal",
       {test::failStep("AuthDenied")},
       u32(2) + str8("Kerberos") + str8("Kerberos"),
       attempt("Kerberos", "HOST/test"),
       "secret",
       true},
      {"a reply of 65535 bytes",
       {test::sessionStep("alice", 65535)},
       u32(1) + str8("Kerberos"),
       attempt("Kerberos", "HOST/test"),
       "secret",
       true},
      {"an unauthorised user, then a wrong password",
       {test::sessionStep("bob", 0, false)},
       u32(1) + str8("Kerberos"),
       attempt("Kerberos", "HOST/test"),
       "guess",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SsoConnection conn(11);
    conn.acceptors.steps.assign(c.steps.begin(), c.steps.end());
    Ra2Client& v = conn.client;
    v.keyExchange();
    EXPECT_EQ(v.open(), u8(1));
    conn.s.send(v.seal(u8(1)));
    conn.s.send(v.seal(c.packages));
    std::string failed;
    if (!c.attempts.empty()) {
      EXPECT_EQ(v.open(), c.attempts);
      conn.s.send(v.seal(be16(2) + "tk"));
      failed = be16(0xFFFF);
    }
    // The failure and the request may share one protected message.
    std::string got;
    while (got.size() < failed.size() + 1) got += v.open();
    // After a failed attempt this is FF FF 00, otherwise just 00. In the outright refusal the
    // second "Kerberos" must not be announced, as its name would appear here in place of the zero.
    EXPECT_EQ(got, failed + u8(0)) << "user name and password, please";
    conn.s.send(v.seal(str8("carol") + str8(c.password)));
    std::string result = v.open();
    // Only the first four bytes are compared, because at 3.8 a failed SecurityResult is followed
    // by a reason text.
    EXPECT_EQ(result.substr(0, 4), u32(c.admitted ? 0 : 1));
    if (!c.admitted) {
      conn.s.expectClosed();
      EXPECT_EQ(conn.closeInfo().reason(), 13u);
    }
  }
}

TEST_F(SsoTypeTest, BadCountsAndVersionsClose) {
  // The counts lie just outside the accepted range of 1 to 1023. The row with version 2 sends no
  // count, since the version is refused before one is read.
  struct Case {
    std::string afterVersion;
    int version;
    const char* text;
  } cases[] = {
      {u32(0), 1, "Bad number of SSO packages 0"},
      {u32(1024), 1, "Bad number of SSO packages 1024"},
      {"", 2, "Unsupported SSO version 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SsoConnection conn(11);
    Ra2Client& v = conn.client;
    v.keyExchange();
    EXPECT_EQ(v.open(), u8(1));
    // Version and count share one protected message, so the server has to carry on to the count in
    // the same input without waiting for more.
    conn.s.send(v.seal(u8(uint8_t(c.version)) + c.afterVersion));
    conn.s.settle();
    EXPECT_TRUE(conn.closed());
    // Searches for the text instead of comparing the whole string, so wording around it does not
    // matter.
    EXPECT_NE(std::string(conn.closeInfo().str()).find(c.text), std::string::npos)
        << conn.closeInfo().str();
  }
}

}  // namespace
}  // namespace sso
