// The method "PublicKey" message by message over a hand-fed connection: the
// offer, queries (with the 64-id cap), signatures of every algorithm with
// keys made by openssl and signed by the test client's own signer, the
// refusals of the wire and of keys, an empty cookie, another connection's
// cookie, give-up and what may follow a signature.
#include "libs/pubKey/SAuthPubkey.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/kqauth/KqauthMessages.h"
#include "kqcore/libs/kqauth/Permissions.h"
#include "kqcore/libs/kqauth/TestSupport_test.h"
#include "libs/pubKey/FakeConn_test.h"
#include "libs/pubKey/PubkeyVerifierBase.h"
#include "libs/pubKey/TestKeys_test.h"
#include "tools/v5client/PubkeySigner.h"

namespace pubKey {
namespace {

using Bytes = std::string;

Bytes u8(int v) {
  return Bytes(1, char(v));
}
Bytes u16(int v) {
  return u8(v >> 8) + u8(v & 255);
}
Bytes str8(const std::string& s) {
  return u8(int(s.size())) + s;
}
Bytes vec(const std::vector<uint8_t>& v) {
  return Bytes(v.begin(), v.end());
}
// A key id on the wire.
Bytes wireId(int kind, const std::vector<uint8_t>& hash, const std::string& user) {
  return u8(kind) + u8(int(hash.size())) + vec(hash) + str8(user);
}

// Keys by user name, all advertised when `advertize`; sessions of the
// "Certificate" back-end with full rights.
class MapVerifier : public PubkeyVerifierBase {
 public:
  std::map<std::string, AuthorizedKeys> users;
  // Accounts looked up, not found in the cache.
  int lookups = 0;

 protected:
  KeyCache::iterator getKeysForUser(const char* user, KeyCache& cache) override {
    auto c = cache.find(user);
    if (c != cache.end()) return c;
    lookups++;
    auto u = users.find(user);
    if (u == users.end()) throw plat::Exception("no such user");
    return cache.emplace(user, u->second).first;
  }
  std::unique_ptr<kqauth::SSession> createSession(const char* user, const char* backend) override {
    return std::make_unique<kqauth::SSessionWithPerms>(user, backend, kqauth::Permissions("f"));
  }
};

AuthorizedKey entryOf(const v5client::PubkeySigner& s, bool advertize) {
  AuthorizedKey k;
  std::vector<uint8_t> h = s.sha256KeyHash();
  k.sha256.assign(h.data(), int(h.size()));
  k.advertize = advertize;
  return k;
}

class SAuthPubkeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kqauth::test::useEnglishAndAllLetters();
    keys_ = new test::TestKeys;
    for (auto [name, kind] : {std::pair{"rsa", "rsa:2048"},
                              {"p256", "P-256"},
                              {"p384", "P-384"},
                              {"p521", "P-521"},
                              {"rsa1024", "rsa:1024"},
                              {"rsa1016", "rsa:1016"},
                              {"rsa1017", "rsa:1017"}}) {
      if (!keys_->make(name, kind)) return;
      signers_[name] = new v5client::PubkeySigner(keys_->keyPath(name));
    }
    ok_ = true;
  }
  static void TearDownTestSuite() {
    for (auto& s : signers_) delete s.second;
    signers_.clear();
    delete keys_;
  }
  void SetUp() override {
    ASSERT_TRUE(ok_) << "openssl could not make the test keys";
    for (const char* k : {"rsa", "p256", "p384", "p521", "rsa1017"})
      verifier.users["alice"].push_back(entryOf(signer(k), false));
    verifier.users["bob"].push_back(entryOf(signer("p256"), true));
    fresh();
  }
  // A new attempt on a new connection.
  void fresh() {
    method.reset();
    conn = std::make_unique<test::FakeConn>();
    method = std::make_unique<SAuthPubkey>(conn.get(), &verifier);
    verifier.lookups = 0;
  }
  static const v5client::PubkeySigner& signer(const char* name) { return *signers_.at(name); }

  // Feeds one message and runs the method: true when it was handled whole.
  bool send(const Bytes& msg) {
    conn->in.feed(msg.data(), int(msg.size()));
    return method->processMsg();
  }
  // The signature message for `user` with `key` over `cookie`.
  static Bytes signature(const v5client::PubkeySigner& key, const std::string& user,
                         const std::vector<uint8_t>& cookie) {
    return u8(2) + u8(key.algorithm()) + vec(key.publicKeyWire()) + str8(user) +
           vec(key.sign(v5client::PubkeySigner::signedData(cookie, user)));
  }
  // The exception text processMsg throws for `msg`, "" when none.
  std::string refusal(const Bytes& msg) {
    try {
      send(msg);
    } catch (const plat::Exception& e) {
      return e.str();
    }
    return "";
  }

  static test::TestKeys* keys_;
  static std::map<std::string, v5client::PubkeySigner*> signers_;
  static bool ok_;
  MapVerifier verifier;
  std::unique_ptr<test::FakeConn> conn;
  std::unique_ptr<SAuthPubkey> method;
};

test::TestKeys* SAuthPubkeyTest::keys_ = nullptr;
std::map<std::string, v5client::PubkeySigner*> SAuthPubkeyTest::signers_;
bool SAuthPubkeyTest::ok_ = false;

TEST_F(SAuthPubkeyTest, OfferListsTheSixAlgorithms) {
  SAuthPubkeyFactory factory(nullptr, &verifier);
  rdr::MemOutStream out;
  EXPECT_TRUE(factory.writeRequestData(3, conn.get(), out));
  EXPECT_EQ(Bytes(reinterpret_cast<const char*>(out.data()), size_t(out.length())),
            "\x06\x01\x02\x03\x04\x05\x06");
  EXPECT_STREQ(sigAlgorithmName(1), "RSA-PSS-SHA256");
  EXPECT_STREQ(sigAlgorithmName(6), "ECDSA-P521-SHA256");
}

TEST_F(SAuthPubkeyTest, EveryAlgorithmLogsInWithoutAQuery) {
  const struct {
    const char* key;
    int algorithm;
  } cases[] = {{"rsa", 1},  {"rsa", 2},  {"rsa", 3},    {"p256", 4},
               {"p384", 5}, {"p521", 6}, {"rsa1017", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + sigAlgorithmName(c.algorithm));
    fresh();
    conn->replies.clear();
    v5client::PubkeySigner& key = *signers_.at(c.key);
    key.setAlgorithm(c.algorithm);
    // In pieces: nothing is answered before the whole signature is there.
    Bytes msg = signature(key, "alice", conn->sessionId);
    EXPECT_FALSE(send(msg.substr(0, msg.size() / 2)));
    EXPECT_TRUE(conn->replies.empty());
    EXPECT_TRUE(send(msg.substr(msg.size() / 2)));
    key.setAlgorithm(key.isRsa() ? 1 : c.algorithm);
    ASSERT_EQ(conn->replies.size(), 1u);
    EXPECT_EQ(conn->replies[0], u8(2) + u8(1));
    EXPECT_EQ(conn->msgTypes.back(), 24);
    EXPECT_TRUE(method->isDone());
    EXPECT_TRUE(method->hasSucceeded());
    ASSERT_TRUE(conn->session);
    EXPECT_STREQ(conn->session->getUserName(), "alice");
  }
}

TEST_F(SAuthPubkeyTest, SignaturesThatBindNothingOrAnotherConnectionAreRefused) {
  const v5client::PubkeySigner& key = signer("p256");
  std::vector<uint8_t> other(32, 0x11);
  const struct {
    const char* what;
    std::vector<uint8_t> connCookie;
    std::vector<uint8_t> signedCookie;
    std::string user;
    const char* signedUser;
  } cases[] = {
      {"another connection's cookie", conn->sessionId, other, "alice", "alice"},
      {"no cookie at all", {}, {}, "alice", "alice"},
      {"signed for another user", conn->sessionId, conn->sessionId, "alice", "bob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    conn->sessionId = c.connCookie;
    Bytes msg = u8(2) + u8(4) + vec(key.publicKeyWire()) + str8(c.user) +
                vec(key.sign(v5client::PubkeySigner::signedData(c.signedCookie, c.signedUser)));
    EXPECT_EQ(refusal(msg), "Protocol error: Invalid signature");
    EXPECT_TRUE(conn->replies.empty());
    EXPECT_FALSE(conn->session);
  }
}

TEST_F(SAuthPubkeyTest, WireAndKeyRefusals) {
  const v5client::PubkeySigner& rsa = signer("rsa");
  Bytes rsaKeyOnly = u8(2) + u8(1) + vec(rsa.publicKeyWire()) + str8("alice");
  Bytes small = vec(signer("rsa1016").publicKeyWire());
  const struct {
    const char* what;
    Bytes msg;
    const char* error;
  } cases[] = {
      {"unknown message", u8(9), "Protocol error: unexpected message type 9"},
      {"unknown algorithm", u8(2) + u8(7), "Protocol error: key type not advertised"},
      {"algorithm 0", u8(2) + u8(0), "Protocol error: key type not advertised"},
      {"RSA of 1016 bits", u8(2) + u8(1) + small,
       "RSA key size of 1016 bits does not meet the 1024 bits required by policy for "
       "RSA-PSS-SHA256"},
      {"RSA without a key", u8(2) + u8(2) + "\xff\xff\xff\xff",
       "RSA key size of 0 bits does not meet the 1024 bits required by policy for "
       "RSA-PKCS1-v1.5-SHA256"},
      {"RSA of 256 bits", u8(2) + u8(1) + Bytes("\0\0\1\0", 4), "Unsupported RSA key length"},
      {"EC key of the wrong curve", u8(2) + u8(5) + vec(signer("p256").publicKeyWire()),
       "Invalid public key"},
      {"RSA signature of the wrong length", rsaKeyOnly + u16(255) + Bytes(255, 'x'),
       "Protocol error: Invalid signature"},
      {"ECDSA signature of odd length",
       u8(2) + u8(4) + vec(signer("p256").publicKeyWire()) + str8("alice") + u16(3) + "abc",
       "Protocol error: Invalid signature"},
      {"hash too long in a query", u8(1) + u16(1) + u8(1) + u8(65) + Bytes(65, 'h') + u8(0),
       "Protocol error: unexpected hash length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    std::string error = refusal(c.msg);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_TRUE(conn->replies.empty());
  }
}

TEST_F(SAuthPubkeyTest, QueriesAnswerAuthorisedAndAdvertisedKeys) {
  const v5client::PubkeySigner& p256 = signer("p256");
  const v5client::PubkeySigner& p384 = signer("p384");
  // Count 0 and no user: an empty list.
  EXPECT_TRUE(send(u8(1) + u16(0) + u8(0)));
  ASSERT_EQ(conn->replies.size(), 1u);
  EXPECT_EQ(conn->replies[0], u8(1) + u16(0));
  EXPECT_EQ(refusal(u8(1) + u16(0) + u8(0)), "Protocol error: already queried");

  // Offered ids of any kind, a kind 3 consumed and dropped, bob's
  // advertised key after them and not twice.
  fresh();
  Bytes ids = wireId(1, p384.sha256KeyHash(), "alice") + wireId(3, {1, 2, 3}, "alice") +
              wireId(1, p384.sha256KeyHash(), "bob") + wireId(1, p256.sha256KeyHash(), "bob");
  EXPECT_TRUE(send(u8(1) + u16(4) + ids + u8(1) + str8("bob")));
  ASSERT_EQ(conn->replies.size(), 1u);
  EXPECT_EQ(conn->replies[0], u8(1) + u16(2) + wireId(1, p384.sha256KeyHash(), "alice") +
                                  wireId(1, p256.sha256KeyHash(), "bob"));
  // The query and the signature share one cache: no user is looked up again.
  int lookups = verifier.lookups;
  EXPECT_TRUE(send(signature(p384, "alice", conn->sessionId)));
  EXPECT_EQ(verifier.lookups, lookups);
  EXPECT_EQ(conn->replies.back(), u8(2) + u8(1));
}

TEST_F(SAuthPubkeyTest, AQueryLooksAtNoMoreThan64Ids) {
  // 100 ids, each for a user of its own; only the first 64 are looked up,
  // and the last (authorised) one is not answered.
  Bytes ids;
  for (int i = 0; i < 99; i++)
    ids += wireId(1, std::vector<uint8_t>(32, uint8_t(i)), "user" + std::to_string(i));
  ids += wireId(1, signer("p256").sha256KeyHash(), "bob");
  EXPECT_TRUE(send(u8(1) + u16(100) + ids + u8(0)));
  EXPECT_EQ(verifier.lookups, kMaxQueriedKeyIds);
  ASSERT_EQ(conn->replies.size(), 1u);
  EXPECT_EQ(conn->replies[0], u8(1) + u16(0));

  // The same id among the first 64 is answered.
  fresh();
  EXPECT_TRUE(send(u8(1) + u16(2) + wireId(1, signer("p256").sha256KeyHash(), "bob") +
                   wireId(1, {9}, "x") + u8(0)));
  EXPECT_EQ(conn->replies[0], u8(1) + u16(1) + wireId(1, signer("p256").sha256KeyHash(), "bob"));
}

TEST_F(SAuthPubkeyTest, RejectionGiveUpAndMessagesAfterASignature) {
  // A key that is not the user's: result 0, and the method may be offered
  // again.
  EXPECT_TRUE(send(signature(signer("p521"), "bob", conn->sessionId)));
  EXPECT_EQ(conn->replies.back(), u8(2) + u8(0));
  EXPECT_TRUE(method->isDone());
  EXPECT_FALSE(method->hasSucceeded());
  EXPECT_TRUE(method->allowRetry());
  EXPECT_FALSE(conn->session);
  EXPECT_EQ(conn->readyCalls, 1);
  // Nothing more on this attempt, not even a give-up.
  for (const Bytes& msg : {u8(3), u8(1) + u16(0) + u8(0), signature(signer("p256"), "bob", {})})
    EXPECT_EQ(refusal(msg), "Protocol error: already attempted signature");

  fresh();
  EXPECT_TRUE(send(u8(3)));
  EXPECT_TRUE(method->isDone());
  EXPECT_FALSE(method->hasSucceeded());
  EXPECT_FALSE(method->allowRetry());
  EXPECT_TRUE(conn->replies.empty());
}

}  // namespace
}  // namespace pubKey
