// The RA2 family on a live server connection, against the test client that
// derives the keys and protects the messages on its own.
#include "kqcore/libs/rfbsec/SSecTypeRA2.h"

#include <gtest/gtest.h>

#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/kqauth/TestSupport_test.h"
#include "kqcore/libs/kqauth/UserPasswdVerifier.h"
#include "kqcore/libs/rfbsec/Ra2TestClient_test.h"
#include "kqcore/libs/rfbsec/ScriptedViewer_test.h"

namespace rfbsec {
namespace {

using test::Ra2Client;
using test::str32;
using test::str8;
using test::u32;
using test::u8;

const char kBadPassword[] = "Either the username was not recognised, or the password was incorrect";

class TestVerifier : public kqauth::UserPasswdVerifier {
 public:
  const char* getName() override { return "Test"; }
  bool needsUserName(kqauth::SConn*) override { return wantUser; }
  bool needsPassword(kqauth::SConn*) override { return wantPassword; }
  std::unique_ptr<kqauth::SSession> verify(kqauth::SConn*, const char* user,
                                           const char* passwd) override {
    calls++;
    lastUser = user;
    if (wantPassword && strcmp(passwd, "secret") != 0) return nullptr;
    return std::make_unique<kqauth::SSessionWithPerms>(user, "Test", kqauth::Permissions("d"));
  }
  bool wantUser = true;
  bool wantPassword = true;
  int calls = 0;
  std::string lastUser;
};

// One connection that has chosen an RA2 type at 3.8.
class Ra2Connection {
 public:
  explicit Ra2Connection(int number, bool keyAtOnce = true) : client(s, number) {
    kqauth::test::useEnglishAndAllLetters();
    keys.immediate = keyAtOnce;
    s.registry.secTypes = {number};
    s.expect("RFB 004.001\n");
    s.send("RFB 003.008\n");
    s.expect(u8(1) + u8(number));
    s.send(u8(number));
  }
  const rfb::ConnClose& closeInfo() { return s.owner->conn.getCloseInfo(); }
  bool closed() { return s.owner->conn.getState() == rfb::SConnection::kClosed; }

  test::TestKeys keys;
  TestVerifier verifier;
  test::Session s{std::vector<int>{}};
  SSecTypeRA2Factory factory{&s.registry, &verifier, &keys};
  Ra2Client client;
};

class Ra2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    kqauth::test::useEnglishAndAllLetters();
    test::serverKey();
    test::viewerKey();
  }
};

// Each number: key sizes, the credentials over the protected streams, the
// re-key of the "r" types, and afterwards protected or plain streams. A
// wrong password is told only at the end, over the streams then in use.
TEST_F(Ra2Test, LoginPerNumber) {
  struct Case {
    int number;
    bool protectedAfter;
    bool rekey;
  } numbers[] = {
      {5, true, false},    {129, true, false}, {6, false, false},
      {130, false, false}, {13, true, true},   {133, true, true},
  };
  for (const Case& c : numbers) {
    for (bool rightPassword : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.number << (rightPassword ? " right" : " wrong"));
      Ra2Connection conn(c.number);
      // The wide types' messages arrive a few bytes at a time.
      if (c.number > 128) conn.s.split = 7;
      Ra2Client& v = conn.client;
      EXPECT_EQ(v.keyBytes, c.number > 128 ? 32 : 16);
      v.keyExchange();
      EXPECT_EQ(v.open(), u8(1)) << "mask: user name and password";
      conn.s.send(v.seal(str8("alice") + str8(rightPassword ? "secret" : "guess")));
      if (c.rekey) v.rekey();
      std::string result = rightPassword ? u32(0) : u32(1) + str32(kBadPassword);
      if (c.protectedAfter)
        EXPECT_EQ(v.open(), result);
      else
        conn.s.expect(result);
      EXPECT_EQ(conn.verifier.lastUser, "alice");
      if (!rightPassword) {
        conn.s.expectClosed();
        EXPECT_EQ(conn.closeInfo().reason(), 13u);
        continue;
      }
      EXPECT_EQ(conn.s.owner->conn.getState(), rfb::SConnection::kInitialisation);
      conn.s.send(c.protectedAfter ? v.seal(u8(1)) : u8(1));
      EXPECT_EQ(conn.s.owner->shared, 1) << "ClientInit over the streams in use";
      rdr::MemOutStream state;
      conn.s.owner->conn.getSecType()->serialize(state);
      EXPECT_EQ(state.length() > 0, c.protectedAfter) << "only protection is carried over";
    }
  }
}

// The mask follows the verifier's needs; a user name it does not need is
// refused (reason 3), one it needs is judged by it.
TEST_F(Ra2Test, CredentialMask) {
  struct Case {
    bool wantUser, wantPassword;
    int mask;
    const char* user;
    bool admitted;
  } cases[] = {
      {false, false, 0, nullptr, true}, {false, true, 2, "", true},
      {false, true, 2, "bob", false},   {true, false, 3, "bob", true},
      {true, true, 1, "bob", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mask " << c.mask << " user " << (c.user ? c.user : "-"));
    Ra2Connection conn(5);
    conn.verifier.wantUser = c.wantUser;
    conn.verifier.wantPassword = c.wantPassword;
    Ra2Client& v = conn.client;
    v.keyExchange();
    EXPECT_EQ(v.open(), u8(c.mask));
    if (c.user) conn.s.send(v.seal(str8(c.user) + str8("secret")));
    if (c.admitted) {
      EXPECT_EQ(v.open(), u32(0));
      EXPECT_EQ(conn.verifier.calls, 1);
    } else {
      conn.s.expectClosed();
      EXPECT_EQ(conn.closeInfo().reason(), 3u);
      EXPECT_STREQ(conn.closeInfo().type(), "UnexpectedUser");
      EXPECT_EQ(conn.verifier.calls, 0);
    }
  }
}

// The key store may answer late: messages 1 and 3 then go out together; a
// nonce before the server's key is refused; a dropped connection cancels
// the request.
TEST_F(Ra2Test, ServerKeyArrivesLater) {
  {
    Ra2Connection conn(5, false);
    ASSERT_NE(conn.keys.waiting, nullptr);
    Ra2Client& v = conn.client;
    v.clientKeyWire = v.keyMsg(test::viewerKey());
    conn.s.send(v.clientKeyWire);
    EXPECT_EQ(conn.s.pending, "");
    conn.keys.deliver();
    v.readServerKey();
    v.readServerNonce();
    v.clientNonce = test::randomBytes(16);
    conn.s.send(v.nonceMsg(v.clientNonce));
    v.deriveKeys();
    EXPECT_EQ(v.open(), v.hash(v.serverKeyWire, v.clientKeyWire));
    conn.s.send(v.seal(v.hash(v.clientKeyWire, v.serverKeyWire)));
    EXPECT_EQ(v.open(), u8(1));
  }
  {
    Ra2Connection conn(5, false);
    conn.s.send(conn.client.keyMsg(test::viewerKey()) + test::u16(64));
    conn.s.expectClosed();
    EXPECT_NE(std::string(conn.closeInfo().message()).find("Public key not yet sent"),
              std::string::npos);
    conn.s.owner.reset();
    EXPECT_EQ(conn.keys.waiting, nullptr) << "request cancelled";
  }
}

// Viewer keys outside 512..8192 bits are refused with a clear reason.
TEST_F(Ra2Test, ViewerKeySize) {
  struct Case {
    std::string key;
    const char* reason;
  } cases[] = {
      {u32(0xFFFFFFFF), "illegal key length"},
      {u32(384) + std::string(96, '\x01'), "Unsupported RSA key length"},
      {u32(8200) + std::string(2050, '\x01'), "Unsupported RSA key length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Ra2Connection conn(5);
    conn.client.readServerKey();
    conn.s.send(c.key);
    conn.s.expectClosed();
    EXPECT_NE(std::string(conn.closeInfo().message()).find(c.reason), std::string::npos)
        << conn.closeInfo().message();
  }
}

// A nonce of the wrong length, a ciphertext that is no valid padding and a
// viewer that keyed itself from another nonce all get the same answer: a
// hash message of the usual size that the viewer cannot read, and the same
// close once it replies.
TEST_F(Ra2Test, FailedNonceChecksLookAlike) {
  enum Fault { kLongNonce, kBadPadding, kOtherNonce };
  std::string closes[3];
  for (Fault f : {kLongNonce, kBadPadding, kOtherNonce}) {
    SCOPED_TRACE(f);
    Ra2Connection conn(5);
    Ra2Client& v = conn.client;
    v.readServerKey();
    v.clientKeyWire = v.keyMsg(test::viewerKey());
    v.clientNonce = test::randomBytes(16);
    std::string msg4 = v.nonceMsg(f == kLongNonce ? v.clientNonce + "x" : v.clientNonce);
    if (f == kBadPadding) msg4 = test::u16(128) + '\0' + test::randomBytes(127);
    conn.s.send(v.clientKeyWire + msg4);
    v.readServerNonce();
    if (f == kOtherNonce) v.clientNonce = test::randomBytes(16);
    v.deriveKeys();
    bool ok = true;
    EXPECT_EQ(v.open(&ok), "");
    EXPECT_FALSE(ok);
    conn.s.send(v.seal(v.hash(v.clientKeyWire, v.serverKeyWire)));
    conn.s.expectClosed();
    closes[f] = conn.closeInfo().message();
  }
  EXPECT_EQ(closes[kLongNonce], closes[kBadPadding]);
  EXPECT_EQ(closes[kLongNonce], closes[kOtherNonce]);
}

// A wrong hash order or a tampered record ends the connection; nothing is
// accepted from a record that fails its tag.
TEST_F(Ra2Test, TamperedRecordsClose) {
  enum Fault { kSwappedHash, kFlippedCiphertext, kFlippedTag, kTamperedCredentials };
  struct Case {
    Fault fault;
    const char* reason;
  } cases[] = {
      {kSwappedHash, "Session key mismatch"},
      {kFlippedCiphertext, "AES authentication failure"},
      {kFlippedTag, "AES authentication failure"},
      {kTamperedCredentials, "AES authentication failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Ra2Connection conn(133);
    Ra2Client& v = conn.client;
    v.readServerKey();
    v.clientKeyWire = v.keyMsg(test::viewerKey());
    v.clientNonce = test::randomBytes(32);
    conn.s.send(v.clientKeyWire + v.nonceMsg(v.clientNonce));
    v.readServerNonce();
    v.deriveKeys();
    EXPECT_EQ(v.open(), v.hash(v.serverKeyWire, v.clientKeyWire));
    std::string msg6 = c.fault == kSwappedHash ? v.seal(v.hash(v.serverKeyWire, v.clientKeyWire))
                                               : v.seal(v.hash(v.clientKeyWire, v.serverKeyWire));
    if (c.fault == kFlippedCiphertext) msg6[5] ^= 1;
    if (c.fault == kFlippedTag) msg6.back() ^= 0x80;
    conn.s.send(msg6);
    if (c.fault == kTamperedCredentials) {
      EXPECT_EQ(v.open(), u8(1));
      std::string creds = v.seal(str8("alice") + str8("secret"));
      creds[3] ^= 4;
      conn.s.send(creds);
    }
    conn.s.expectClosed();
    EXPECT_NE(std::string(conn.closeInfo().message()).find(c.reason), std::string::npos)
        << conn.closeInfo().message();
    EXPECT_EQ(conn.verifier.calls, 0);
  }
}

// A connection handed to another process: the protected streams' keys and
// counters travel, and the rebuilt streams read and write where the old
// ones left off.
TEST_F(Ra2Test, TransferKeepsTheProtection) {
  for (int number : {5, 133}) {
    SCOPED_TRACE(number);
    Ra2Connection conn(number);
    Ra2Client& v = conn.client;
    v.keyExchange();
    EXPECT_EQ(v.open(), u8(1));
    conn.s.send(v.seal(str8("alice") + str8("secret")));
    if (number == 133) v.rekey();
    EXPECT_EQ(v.open(), u32(0));
    rfb::SConnection& c = conn.s.owner->conn;
    rdr::MemOutStream state;
    c.getSecType()->serialize(state);
    // The receiving side starts from the plain transport streams.
    c.setInStream(conn.s.owner->io->in);
    c.setOutStream(conn.s.owner->io->out);
    rdr::MemInStream in(state.data(), state.length());
    c.getSecType()->unserialize(in);
    EXPECT_TRUE(in.atEnd());
    EXPECT_NE(c.getInStream(), conn.s.owner->io->in);
    conn.s.send(v.seal(u8(1)));
    EXPECT_EQ(conn.s.owner->shared, 1);
  }
}

TEST(Ra2FactoryTest, RegistersTheFamiliesAndReplaces) {
  class Other : public SSecTypeFactory {
   public:
    explicit Other(SSecTypeFactoryMgr* m) : SSecTypeFactory(m, 5, 0) {}
    std::unique_ptr<rfb::SSecType> create(int, rfb::SProto*) override { return nullptr; }
  };
  SSecTypeFactoryMgr mgr;
  Other other(&mgr);
  TestVerifier verifier;
  test::TestKeys keys;
  io::IoFlag none;
  {
    SSecTypeRA2Factory ra2(&mgr, &verifier, &keys);
    for (int n : {13, 133, 5, 129, 6, 130}) EXPECT_EQ(mgr.findFactory(n, none), &ra2) << n;
    EXPECT_EQ(mgr.findFactory(11, none), nullptr);
  }
  EXPECT_EQ(mgr.findFactory(5, none), nullptr);
}

}  // namespace
}  // namespace rfbsec
