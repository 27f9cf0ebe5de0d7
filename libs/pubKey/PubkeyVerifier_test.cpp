// The verifiers: which offered ids and advertised keys a user gets, the key
// cache of one attempt, a presented key accepted or refused, keys from a
// directory before file keys, and the pending revocation checks. The Unix
// cases run against real test accounts with real authorizedKeys files.
#include "libs/pubKey/PubkeyVerifierUnix.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "kqcore/base/plat/Base64.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/kqauth/AuthErrors.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/kqauth/TestSupport_test.h"
#include "kqcore/libs/sysauth/NameLookup.h"
#include "libs/pubKey/FakeConn_test.h"
#include "libs/pubKey/RecordingVerifierCallback_test.h"
#include "libs/pubKey/TestKeys_test.h"
#include "libs/pubKey/UserKey.h"
#include "tools/v5client/PubkeySigner.h"

namespace pubKey {
namespace {

bool run(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// A presented key of `user` from a signer's public-key wire form.
UserKey presentedKey(const v5client::PubkeySigner& signer, const std::string& user) {
  UserKey key;
  key.user = plat::String(user.c_str());
  const std::vector<uint8_t>& wire = signer.publicKeyWire();
  // The signer's bytes are parsed as the key type it reports, so just one of key.rsa and key.ec is
  // set.
  rdr::MemInStream in(wire.data(), int(wire.size()));
  if (signer.isRsa()) {
    key.rsa.reset(new crypto::RsaPublicKey);
    key.rsa->read(in, true);
  } else {
    int curve = signer.algorithm() == 4   ? crypto::P256
                : signer.algorithm() == 5 ? crypto::P384
                                          : crypto::P521;
    key.ec.reset(new crypto::EcKey(curve));
    key.ec->readPublicKey(in);
  }
  return key;
}

// One line of an authorizedKeys file: the base64 SHA-256 key hash, then rest, which must bring its
// own leading space and newline.
std::string shaLine(const v5client::PubkeySigner& s, const std::string& rest) {
  std::vector<uint8_t> h = s.sha256KeyHash();
  return std::string(plat::base64Encode(int(h.size()), h.data()).c_str()) + rest;
}

// The same for the SPKI hash, told apart by its prefix. A key listed this way matches an id by
// that hash and not by SHA-256.
std::string spkiLine(const v5client::PubkeySigner& s, const std::string& rest) {
  std::vector<uint8_t> h = s.spkiSha1();
  return "SPKI-SHA-1:" + std::string(plat::base64Encode(int(h.size()), h.data()).c_str()) + rest;
}

// An offered id that carries one hash and leaves the other empty, so a test can choose which of
// the two has to match.
KeyIdPtr idOf(const v5client::PubkeySigner& s, const char* user, bool spki = false) {
  KeyIdPtr id(new KeyId);
  id->user = plat::String(user);
  std::vector<uint8_t> h = spki ? s.spkiSha1() : s.sha256KeyHash();
  (spki ? id->spki : id->sha256).assign(h.data(), int(h.size()));
  return id;
}

using RecordingCallback = RecordingVerifierCallback;

// A check that answers when the test says so.
class HeldChecker : public PubkeyRevocationChecker {
 public:
  // Keeps the callback without answering. It points to the verifier's pending session and is dead
  // once that has been answered or cancelled.
  void check(PubkeyRevocationCheckerCallback* cb) override { callback = cb; }
  PubkeyRevocationCheckerCallback* callback = nullptr;
};

// Directory keys of the test's choosing, in front of the file keys.
class DirectoryKeys : public PubkeyDirectoryKeys {
 public:
  void keysFor(const char* user, uid_t, AuthorizedKeys& out, plat::String& source) override {
    lookups++;
    if (fail) throw plat::Exception("directory down");
    for (const auto& k : keys)
      if (k.first == user) out.push_back(k.second);
    source = plat::String("ldap://test/");
  }
  std::vector<std::pair<std::string, AuthorizedKey>> keys;
  bool fail = false;
  int lookups = 0;
};

// Replaces the LDAP service through the directoryKeys hook, so getKeysForUser itself runs
// unchanged on the test's list.
class VerifierWithDirectory : public PubkeyVerifierUnix {
 public:
  DirectoryKeys directory;

 protected:
  PubkeyDirectoryKeys* directoryKeys() override { return &directory; }
};

// Makes two system accounts with homes for each test, while the three key pairs are shared by the
// suite. User names carry the process id, so parallel runs do not collide, and end in "u" or "o",
// which is also the name of the home under base_.
class PubkeyVerifierTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kqauth::test::useEnglishAndAllLetters();
    keys_ = new test::TestKeys;
    // Stops at the first key that cannot be made. The signers then stay null, SetUp ends each test
    // before its body, and deleting null pointers in TearDownTestSuite does nothing.
    ok_ = keys_->make("a", "P-256") && keys_->make("b", "rsa:2048") && keys_->make("c", "P-384");
    if (ok_) {
      a_ = new v5client::PubkeySigner(keys_->keyPath("a"));
      b_ = new v5client::PubkeySigner(keys_->keyPath("b"));
      c_ = new v5client::PubkeySigner(keys_->keyPath("c"));
    }
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    delete c_;
    delete keys_;
  }
  void SetUp() override {
    // Creating accounts and changing owners takes root. TearDown runs even after a skip, which is
    // why it looks at made_.
    if (geteuid() != 0) GTEST_SKIP() << "test accounts need root";
    ASSERT_TRUE(ok_) << "openssl could not make the test keys";
    base_ = "/var/lib/kqpv" + std::to_string(getpid());
    user_ = "kqpv" + std::to_string(getpid()) + "u";
    other_ = "kqpv" + std::to_string(getpid()) + "o";
    ASSERT_EQ(mkdir(base_.c_str(), 0755), 0);
    // -M leaves the home uncreated and -N makes no group of the same name; the homes are made
    // below with chosen modes.
    ASSERT_TRUE(run("useradd -M -N -d " + base_ + "/u " + user_));
    ASSERT_TRUE(run("useradd -M -N -d " + base_ + "/o " + other_));
    made_ = true;
    for (const std::string* u : {&user_, &other_}) {
      std::string home = base_ + "/" + u->back();
      ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
      // Private to the account. The caching test widens this mode to make reading the key file
      // fail.
      ASSERT_EQ(mkdir((home + "/.tvq").c_str(), 0700), 0);
      struct passwd* pw = getpwnam(u->c_str());
      ASSERT_TRUE(pw);
      ASSERT_EQ(chown(home.c_str(), pw->pw_uid, pw->pw_gid), 0);
      ASSERT_EQ(chown((home + "/.tvq").c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    enablePublicKeyFilesParam().setParam(true, plat::kPriorityPreference);
  }
  void TearDown() override {
    // Both parameters are process-wide, so they are reset before the early return.
    enablePublicKeyFilesParam().unsetParam(plat::kPriorityPreference, false);
    sysauth::basicNameSearchParam().unsetParam(plat::kPriorityPreference, false);
    if (!made_) return;
    run("userdel -f " + user_);
    run("userdel -f " + other_);
    run("rm -rf " + base_);
  }
  void writeKeys(const std::string& user, const std::string& text) {
    std::string path = base_ + "/" + user.back() + "/.tvq/authorizedKeys";
    // The stream is a temporary, so the text is flushed and the file closed before owner and mode
    // are set.
    std::ofstream(path) << text;
    struct passwd* pw = getpwnam(user.c_str());
    ASSERT_EQ(chown(path.c_str(), pw->pw_uid, pw->pw_gid), 0);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  }
  // Shows a list as text that can be compared, for example "u/spki,u/sha" for an SPKI id followed
  // by a SHA-256 id of user u.
  static std::string users(const KeyIdList& ids) {
    std::string s;
    for (const KeyIdPtr& id : ids)
      s += std::string(s.empty() ? "" : ",") + id->user.c_str() +
           (id->kind() == 1 ? "/sha" : "/spki");
    return s;
  }

  static test::TestKeys* keys_;
  static bool ok_;
  static v5client::PubkeySigner *a_, *b_, *c_;
  std::string base_, user_, other_;
  bool made_ = false;
};

test::TestKeys* PubkeyVerifierTest::keys_ = nullptr;
bool PubkeyVerifierTest::ok_ = false;
v5client::PubkeySigner* PubkeyVerifierTest::a_ = nullptr;
v5client::PubkeySigner* PubkeyVerifierTest::b_ = nullptr;
v5client::PubkeySigner* PubkeyVerifierTest::c_ = nullptr;

// The user's file lists a by SHA-256 and c by SHA-256, both advertised, and b by SPKI hash, not
// advertised. When b and a are offered and the user is requested too, they come back in the
// offered order, a is not repeated and c is added, hence spki, sha, sha.
TEST_F(PubkeyVerifierTest, FindKeysListsAuthorisedOfferedIdsThenAdvertisedKeysOnce) {
  writeKeys(user_, shaLine(*a_, " a advertize=yes\n") + spkiLine(*b_, " b\n") +
                       shaLine(*c_, " c advertize=1\n"));
  writeKeys(other_, shaLine(*b_, " b-of-other\n"));
  PubkeyVerifierUnix verifier;
  const char* u = user_.c_str();
  const struct {
    const char* what;
    KeyIdList offered;
    const char* requested;
    std::string expected;
  } cases[] = {
      {"nothing asked", {}, nullptr, ""},
      {"offered and authorised",
       {idOf(*b_, u, true), idOf(*a_, u)},
       nullptr,
       user_ + "/spki," + user_ + "/sha"},
      {"by the wrong hash", {idOf(*b_, u)}, nullptr, ""},
      {"for another user",
       {idOf(*a_, other_.c_str()), idOf(*b_, other_.c_str())},
       nullptr,
       other_ + "/sha"},
      {"advertised after the offered, each once",
       {idOf(*b_, u, true), idOf(*a_, u)},
       u,
       user_ + "/spki," + user_ + "/sha," + user_ + "/sha"},
      {"unknown user", {idOf(*a_, "kqpv-nobody-here")}, "kqpv-nobody-here", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new cache per case, so one case's entries cannot answer another.
    KeyCache cache;
    EXPECT_EQ(users(verifier.findKeys(c.offered, c.requested, cache)), c.expected);
  }
  // The advertised keys are a and c, in file order.
  KeyCache cache;
  KeyIdList listed = verifier.findKeys({}, u, cache);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]->sha256.length(), 32);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(listed[1]->sha256.data()), 32),
            std::string(reinterpret_cast<const char*>(c_->sha256KeyHash().data()), 32));
}

TEST_F(PubkeyVerifierTest, FilesAreReadOnlyWhenEnabledAndCachedPerAccount) {
  writeKeys(user_, shaLine(*a_, " a advertize=on\n"));
  PubkeyVerifierUnix verifier;
  enablePublicKeyFilesParam().setParam(false, plat::kPriorityPreference);
  // A cache of its own: the empty list read while files are off would otherwise still be served
  // after they are switched on.
  KeyCache off;
  EXPECT_EQ(users(verifier.findKeys({idOf(*a_, user_.c_str())}, user_.c_str(), off)), "");
  enablePublicKeyFilesParam().setParam(true, plat::kPriorityPreference);

  // Two spellings of one account share one entry, and a list once read
  // stays for the attempt even when the file changes.
  sysauth::basicNameSearchParam().setParam(true, plat::kPriorityPreference);
  KeyCache cache;
  std::string qualified = "EXAMPLE\\" + user_;
  // Two results from one key: the offered id has the plain name, the advertised one the name with
  // "EXAMPLE\", and names are compared as spelled. Both resolve to one account, hence the single
  // cache entry.
  EXPECT_EQ(verifier.findKeys({idOf(*a_, user_.c_str())}, qualified.c_str(), cache).size(), 2u);
  EXPECT_EQ(cache.size(), 1u);
  writeKeys(user_, "");
  // The file is empty by now; the match comes from the list cached above, reached through the
  // other spelling.
  EXPECT_EQ(verifier.findKeys({idOf(*a_, qualified.c_str())}, nullptr, cache).size(), 1u);

  // A user whose keys could not be read is cached empty.
  writeKeys(other_, shaLine(*b_, " b\n"));
  chmod((base_ + "/o/.tvq").c_str(), 0777);
  KeyCache broken;
  EXPECT_EQ(verifier.findKeys({idOf(*b_, other_.c_str())}, nullptr, broken).size(), 0u);
  chmod((base_ + "/o/.tvq").c_str(), 0700);
  // The mode is right again, but the failure was cached as an empty list. The new cache below
  // reads the file and finds b.
  EXPECT_EQ(verifier.findKeys({idOf(*b_, other_.c_str())}, nullptr, broken).size(), 0u);
  KeyCache fresh;
  EXPECT_EQ(verifier.findKeys({idOf(*b_, other_.c_str())}, nullptr, fresh).size(), 1u);
}

// An unknown user and a wrong key end alike, with one callback without session or error and no
// authClose, since keysFor turns the failed look-up into an empty list.
TEST_F(PubkeyVerifierTest, VerifyAcceptsTheUsersKeyAndRejectsOthers) {
  writeKeys(user_, spkiLine(*a_, " a\n") + shaLine(*b_, " b\n"));
  writeKeys(other_, shaLine(*c_, " c\n"));
  PubkeyVerifierUnix verifier;
  const struct {
    const char* what;
    const v5client::PubkeySigner* key;
    std::string user;
    bool accepted;
  } cases[] = {
      {"by SPKI-SHA-1", a_, user_, true},
      {"by SHA-256", b_, user_, true},
      {"another user's key", c_, user_, false},
      {"a key for the wrong user", a_, other_, false},
      {"unknown user", a_, "kqpv-nobody-here", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakeConn conn;
    RecordingCallback cb;
    KeyCache cache;
    verifier.verify(&conn, presentedKey(*c.key, c.user), cache, &cb);
    EXPECT_EQ(cb.calls, 1);
    EXPECT_EQ(cb.error, "");
    EXPECT_EQ(conn.closedWith, "");
    ASSERT_EQ(cb.session != nullptr, c.accepted);
    if (c.accepted) {
      EXPECT_STREQ(cb.session->getUserName(), user_.c_str());
      // verify passes the first of the connection's backends to createSession, and the session
      // reports it.
      EXPECT_STREQ(cb.session->lastBackend(), "Certificate");
    }
  }
  EXPECT_EQ(verifier.pendingCount(), 0u);
}

TEST_F(PubkeyVerifierTest, DirectoryKeysComeFirstAndWaitForTheirRevocationCheck) {
  writeKeys(user_, shaLine(*a_, " a\n"));
  VerifierWithDirectory verifier;
  // Owned by the shared pointer set below and its copies in the directory list and the cache; the
  // raw pointer lets the test give the answer.
  auto checker = new HeldChecker;
  AuthorizedKey fromDirectory;
  {
    std::vector<uint8_t> h = b_->sha256KeyHash();
    fromDirectory.sha256.assign(h.data(), int(h.size()));
  }
  fromDirectory.advertize = true;
  fromDirectory.revocationChecker.reset(checker);
  verifier.directory.keys.emplace_back(user_, fromDirectory);

  KeyCache cache;
  // a is offered and authorised by the file; b is not offered, but its directory key is
  // advertised, so it follows.
  EXPECT_EQ(users(verifier.findKeys({idOf(*a_, user_.c_str())}, user_.c_str(), cache)),
            user_ + "/sha," + user_ + "/sha");
  EXPECT_EQ(cache.begin()->second.size(), 2u);
  EXPECT_TRUE(cache.begin()->second[0].revocationChecker);
  EXPECT_FALSE(cache.begin()->second[1].revocationChecker);

  // The directory key waits for its check: accepted, revoked, or undecided.
  const kqauth::AuthFailure revoked(
      "Authentication is denied because the certificate has been revoked");
  const plat::Exception unreachable("responder unreachable");
  const struct {
    const char* what;
    const plat::Exception* answer;
    bool session;
    std::string error;
    std::string closed;
  } cases[] = {
      {"good", nullptr, true, "", ""},
      {"revoked", &revoked, false, revoked.str(), ""},
      {"undecided", &unreachable, false, "", "An authentication error occurred"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakeConn conn;
    RecordingCallback cb;
    verifier.verify(&conn, presentedKey(*b_, user_), cache, &cb);
    EXPECT_EQ(cb.calls, 0);
    EXPECT_EQ(verifier.pendingCount(), 1u);
    ASSERT_TRUE(checker->callback);
    checker->callback->revocationResult(c.answer);
    EXPECT_EQ(verifier.pendingCount(), 0u);
    // An undecided check closes the connection through authClose instead of calling back, so a row
    // with closing text expects no call.
    EXPECT_EQ(cb.calls, c.closed.empty() ? 1 : 0);
    EXPECT_EQ(cb.session != nullptr, c.session);
    EXPECT_EQ(cb.error, c.error);
    EXPECT_NE(conn.closedWith.find(c.closed), std::string::npos) << conn.closedWith;
    // The session behind the pointer is gone after the answer. Clearing it also makes the next
    // ASSERT_TRUE prove that check was called again.
    checker->callback = nullptr;
  }
  // A file key needs no check; a cancelled check is forgotten.
  test::FakeConn conn;
  RecordingCallback cb;
  verifier.verify(&conn, presentedKey(*a_, user_), cache, &cb);
  EXPECT_TRUE(cb.session);
  verifier.verify(&conn, presentedKey(*b_, user_), cache, &cb);
  EXPECT_EQ(verifier.pendingCount(), 1u);
  verifier.cancel(&conn);
  EXPECT_EQ(verifier.pendingCount(), 0u);

  // A failing directory leaves the file keys.
  verifier.directory.fail = true;
  // A new cache is needed, as the old one still holds the directory key and would be used without
  // asking the directory. What remains is a, offered and matched by the file but not advertised.
  KeyCache other;
  EXPECT_EQ(users(verifier.findKeys({idOf(*a_, user_.c_str())}, user_.c_str(), other)),
            user_ + "/sha");
}

}  // namespace
}  // namespace pubKey
