// Logons by key through the server program: 5.0 viewers of the reference
// viewer's own client (in the test and as the viewer program) sign with RSA-2048, P-256 and P-521
// keys (and an RSA key named by its certificate) that a test account lists in its own
// authorizedKeys file; a key of another user, a signature made for another
// connection, an authorizedKeys file that others may write and a key of an
// expired account are refused, while the server goes on serving. Accounts,
// homes and the PAM service are removed again; the server is stopped by
// its pid.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kqcore/base/plat/Base64.h"
#include "kqcore/libs/sysauth/unix/TestAccounts_test.h"
#include "libs/pubKey/TestKeys_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "tools/refviewer/Encodings.h"
#include "tools/v5client/PubkeySigner.h"
#include "tools/v5client/Session.h"

namespace qorSvr {
namespace {

using sysauth::test::run;

// The encoder's result is turned into a std::string through c_str() before the temporary ends. The
// callers use this to put key hashes into authorizedKeys lines in the text form the server
// compares.
std::string base64(const std::vector<uint8_t>& bytes) {
  return plat::base64Encode(int(bytes.size()), bytes.data()).c_str();
}

// A 5.0 viewer logging in with a key past ServerInit with a full picture:
// "ok", or what ended it.
std::string loginWithKey(int fd, std::shared_ptr<v5client::PubkeySigner> key,
                         const std::string& user,
                         std::optional<std::vector<uint8_t>> signedCookie = std::nullopt,
                         int* listed = nullptr) {
  // A failed connect becomes a result text like other failures, so the caller's comparison reports
  // it and no Viewer is built on a negative descriptor. This path leaves *listed untouched.
  if (fd < 0) return "no connection";
  v5client::ClientOptions options;
  options.suites = {0x0202};
  options.viewerKey = sharedViewerKey();
  options.userName = user;
  options.pubkey = std::move(key);
  options.pubkeySignedCookie = std::move(signedCookie);
  // The session is held here as well as in vo.layer, because its count of listed keys is read
  // after the handshake, even when the handshake threw.
  auto session = std::make_shared<v5client::Session>(options);
  refviewer::Viewer viewer(fd, true);
  refviewer::ViewerOptions vo;
  vo.timeoutMs = 60000;
  vo.layer = session;
  std::string result;
  try {
    viewer.handshake(vo);
    viewer.setEncodings({refviewer::encoding::kRaw, refviewer::encoding::kDesktopSize});
    result = awaitDesktop(viewer) ? "ok" : "no desktop";
  } catch (const std::exception& e) {
    // A refusal arrives as an exception of one of two kinds, with its text in what() or str().
    // Both become the result, so that the tests can compare a refusal like any other outcome.
    result = e.what();
  } catch (const plat::Exception& e) {
    result = e.str();
  }
  if (listed) *listed = session->pubkeyIdsListed();
  return result;
}

// The key pairs are made once for the suite. The accounts, group, homes and PAM service are made
// by the constructor for each test and removed by the destructor. Fatal assertions cannot be used
// in a constructor or destructor, so the outcome is collected in ready_ and keysMade_ and SetUp
// turns it into a skip or a failure.
class PubkeyServeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new pubKey::test::TestKeys;
    keysMade_ = keys_->make("rsa", "rsa:2048") && keys_->make("p256", "P-256") &&
                keys_->make("p521", "P-521") && keys_->make("cert", "rsa:2048") &&
                keys_->make("other", "P-256");
  }
  static void TearDownTestSuite() { delete keys_; }

  PubkeyServeTest() {
    // The process id keeps the names of simultaneous runs apart. The last letter must differ
    // between the accounts, since home() tells them apart by it alone.
    std::string base = "kqpk" + std::to_string(getpid());
    user_ = base + "u";
    other_ = base + "o";
    expired_ = base + "e";
    group_ = base + "g";
    service_ = base + "pam";
    homes_ = "/var/lib/" + base;
    // Without root nothing is created and ready_ stays false. SetUp checks for root first, so this
    // ends as a skip and not as a failure.
    if (geteuid() != 0) return;
    sysauth::test::removeStaleTestAccounts("kqpk");
    // The group comes before the accounts because useradd -G needs it to exist. From here on each
    // step runs only if the earlier ones worked.
    ready_ = mkdir(homes_.c_str(), 0755) == 0 && run("groupadd " + group_);
    for (const std::string* u : {&user_, &other_, &expired_})
      ready_ = ready_ && run("useradd -M -N -G " + group_ + " -d " + home(*u) + " " + *u);
    // Day 0 as the expiry date is 1 January 1970, so the account has already expired when pam_unix
    // looks at it in the account phase.
    ready_ = ready_ && run("chage -E 0 " + expired_);
    // The auth phase denies everyone, so a logon that succeeds cannot have come from a password.
    // The account phase still runs, and that is where the expired account is turned down.
    std::ofstream pam("/etc/pam.d/" + service_);
    pam << "auth required pam_deny.so\naccount required pam_unix.so\n";
    // Closing before good() is asked makes a failed flush show in the stream's state.
    pam.close();
    ready_ = ready_ && pam.good();
  }
  // This also runs after a skipped or half-finished setup. The results are ignored, since a
  // command may then find nothing to remove. userdel is not asked to delete homes; the rm below
  // takes them all together.
  ~PubkeyServeTest() override {
    if (geteuid() != 0) return;
    for (const std::string* u : {&user_, &other_, &expired_}) run("userdel -f " + *u);
    run("groupdel " + group_);
    unlink(("/etc/pam.d/" + service_).c_str());
    run("rm -rf " + homes_);
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "test accounts need root";
    ASSERT_TRUE(ready_) << "test accounts or PAM service not made";
    ASSERT_TRUE(keysMade_) << "openssl could not make the test keys";
    if (x_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    sharedViewerKey();
  }

  // For example, kqpk4321u has the home /var/lib/kqpk4321/u and kqpk4321o has /var/lib/kqpk4321/o.
  std::string home(const std::string& user) const { return homes_ + "/" + user.back(); }
  // The account's "~/.tvq/authorizedKeys" with these lines, owned by the
  // account and private, in directories only it may change.
  void writeKeys(const std::string& user, const std::vector<std::string>& lines) {
    struct passwd* pw = getpwnam(user.c_str());
    // A fatal assertion in this helper returns from the helper only; the calling test goes on.
    ASSERT_TRUE(pw);
    for (std::string dir : {home(user), home(user) + "/.tvq"}) {
      // The result is ignored because the directory may exist from an earlier call. The owner and
      // mode are set either way, which also undoes what a previous case changed.
      mkdir(dir.c_str(), 0700);
      ASSERT_EQ(chown(dir.c_str(), pw->pw_uid, pw->pw_gid), 0);
      ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    }
    std::string path = home(user) + "/.tvq/authorizedKeys";
    // Opening truncates, so each call replaces the account's whole list.
    std::ofstream out(path);
    for (const std::string& l : lines) out << l << "\n";
    out.close();
    ASSERT_EQ(chown(path.c_str(), pw->pw_uid, pw->pw_gid), 0);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  }
  static std::shared_ptr<v5client::PubkeySigner> signer(const std::string& name,
                                                        bool withCert = false) {
    return std::make_shared<v5client::PubkeySigner>(
        keys_->keyPath(name), withCert ? keys_->dir() / (name + ".pem") : std::string());
  }
  // Permissions names the group that all three accounts belong to. A refusal therefore comes from
  // the key, the signature or the account's state, not from a missing permission. The threshold of
  // 100 is far above the four refusals that one test makes at most.
  std::vector<std::string> settings(const std::string& keyFile) const {
    return {"Authentication=Certificate",
            "Encryption=RA4_128",
            "_EnablePublicKeyFiles=1",
            "PamApplicationName=" + service_,
            "Permissions=%" + group_ + ":f",
            "RsaPrivateKeyFile=" + keyFile,
            "RsaModulusBits=1024",
            "BlacklistThreshold=100",
            "StartUI=0"};
  }

  static pubKey::test::TestKeys* keys_;
  static bool keysMade_;
  std::string user_, other_, expired_, group_, service_, homes_;
  bool ready_ = false;
  // Outlives each test's Server, which is a local of the test body.
  Xvfb x_;
};

pubKey::test::TestKeys* PubkeyServeTest::keys_ = nullptr;
bool PubkeyServeTest::keysMade_ = false;

TEST_F(PubkeyServeTest, FileKeysLogInAndForeignKeysOrSignaturesAreRefused) {
  auto rsa = signer("rsa"), p256 = signer("p256"), p521 = signer("p521");
  auto cert = signer("cert", true), other = signer("other");
  // Three lines name a key by its SHA-256 hash without a prefix, the fourth by the SPKI-SHA-1 of a
  // certificate, with the spaces of its comment escaped. Only the P-256 line is advertised, which
  // the count of listed keys below depends on.
  writeKeys(user_, {base64(rsa->sha256KeyHash()) + " rsa-2048",
                    base64(p256->sha256KeyHash()) + " p-256 advertize=yes",
                    base64(p521->sha256KeyHash()) + " p-521",
                    "SPKI-SHA-1:" + base64(cert->spkiSha1()) + " from\\ a\\ certificate"});
  writeKeys(other_, {base64(other->sha256KeyHash()) + " other"});
  // The expired account lists the very key it is tried with, so only the expiry is left as a
  // reason to refuse it.
  writeKeys(expired_, {base64(p256->sha256KeyHash()) + " p-256"});
  RunProgram keys;
  Server server(x_, {}, freePort(), settings(keys.dir() + "/private.key"));
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();

  const std::string refused = "the server did not accept the key";
  // A 5.0 viewer is not told why: a protocol error ends the connection, a
  // refused account gets the general text.
  const std::string badSignature = "End of IO stream";
  const std::string denied = "An authentication error occurred";
  const struct {
    const char* what;
    std::shared_ptr<v5client::PubkeySigner> key;
    std::string user;
    bool otherCookie;
    std::string expected;
  } cases[] = {
      {"RSA-2048", rsa, user_, false, "ok"},
      {"P-256", p256, user_, false, "ok"},
      {"P-521", p521, user_, false, "ok"},
      {"a certificate's key", cert, user_, false, "ok"},
      {"a key of another user", other, user_, false, refused},
      {"the user's key for another user", p256, other_, false, refused},
      {"a signature made for another connection", p256, user_, true, badSignature},
      {"an expired account's key", p256, expired_, false, denied},
      // Still serving after every refusal.
      {"RSA-2048 again", rsa, user_, false, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::vector<uint8_t>> cookie;
    // The signature is made over 32 fixed bytes instead of this connection's cookie. The key
    // itself is on the user's list, so the case tests the signature check alone.
    if (c.otherCookie) cookie = std::vector<uint8_t>(32, 0x42);
    std::string result = loginWithKey(server.connect(), c.key, c.user, cookie);
    EXPECT_NE(result.find(c.expected), std::string::npos) << result << "\n" << server.run.err();
  }
  // The query lists the offered key and the advertised one.
  int listed = -1;
  // Of the four keys in the file two are counted: the RSA key offered here and the advertised
  // P-256 key. P-521 and the certificate's key stay unlisted.
  EXPECT_EQ(loginWithKey(server.connect(), rsa, user_, std::nullopt, &listed), "ok");
  EXPECT_EQ(listed, 2);
  std::string err = server.run.err();
  EXPECT_NE(err.find("as " + user_ + " (f permissions)"), std::string::npos) << err;
  EXPECT_NE(err.find("Authorized user \"" + user_ + "\""), std::string::npos) << err;
  // The account names differ in their last letter, so this search cannot match a logon of the
  // first user.
  EXPECT_EQ(err.find("as " + other_), std::string::npos) << err;
  // The reasons withheld from the viewer must still be in the server's log: a bad signature as a
  // protocol error, an expired account as a denial.
  EXPECT_NE(err.find("([ProtocolError] Protocol error: Invalid signature)"), std::string::npos);
  EXPECT_NE(err.find("([AuthDenied] Account expired)"), std::string::npos);
  EXPECT_EQ(server.terminate(), 0) << err;
}

TEST_F(PubkeyServeTest, TheViewerProgramLogsInWithKeyFiles) {
  auto rsa = signer("rsa"), p521 = signer("p521"), cert = signer("cert", true);
  writeKeys(user_,
            {base64(rsa->sha256KeyHash()) + " rsa-2048", base64(p521->sha256KeyHash()) + " p-521",
             "SPKI-SHA-1:" + base64(cert->spkiSha1()) + " certificate"});
  RunProgram keys;
  Server server(x_, {}, freePort(), settings(keys.dir() + "/private.key"));
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();
  const std::string certFile = keys_->dir() / "cert.pem";
  const struct {
    const char* what;
    std::vector<std::string> keyArgs;
    std::string user;
    bool accepted;
    std::string expected;  // in the viewer's output or error
  } cases[] = {
      {"RSA-2048 key", {"-pubkey", keys_->keyPath("rsa")}, user_, true, "protocol 5.0, desktop "},
      {"P-521 key", {"-pubkey", keys_->keyPath("p521")}, user_, true, "protocol 5.0, desktop "},
      {"key named by its certificate",
       {"-pubkey", keys_->keyPath("cert"), "-pubkeycert", certFile},
       user_,
       true,
       "protocol 5.0, desktop "},
      {"key of another user", {"-pubkey", keys_->keyPath("rsa")}, other_, false, ""},
      {"missing key file", {"-pubkey", keys.dir() + "/none.pem"}, user_, false, "none.pem: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunProgram viewer;
    std::vector<std::string> args = {"-proto", "5.0", "-suite", "RA4_128", "-user", c.user};
    // The case's key options go between the common options and the server's address, which stays
    // last.
    args.insert(args.end(), c.keyArgs.begin(), c.keyArgs.end());
    args.insert(args.end(), {"-encodings", "raw,desktopsize", "-updates", "1", "-timeout", "60000",
                             "127.0.0.1:" + std::to_string(server.port())});
    viewer.start(REFVIEWER_PATH, args);
    int rc = viewer.wait(120);
    // Acceptance is judged by the exit code alone. The text check after it tells a desktop that
    // was really reached, or a key file that could not be opened, from other endings.
    EXPECT_EQ(rc == 0, c.accepted) << viewer.out() << viewer.err() << "\n" << server.run.err();
    EXPECT_NE((viewer.out() + viewer.err()).find(c.expected), std::string::npos)
        << viewer.out() << viewer.err();
  }
  EXPECT_EQ(server.terminate(), 0) << server.run.err();
}

// One key and one running server serve all the cases, and the first case shows that the untouched
// file works. Each later refusal then comes from the single change made to the file or its
// directory.
TEST_F(PubkeyServeTest, KeyFilesOthersMayChangeAreNotUsed) {
  auto p256 = signer("p256");
  writeKeys(user_, {base64(p256->sha256KeyHash()) + " p-256"});
  RunProgram keys;
  Server server(x_, {}, freePort(), settings(keys.dir() + "/private.key"));
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();
  std::string path = home(user_) + "/.tvq/authorizedKeys";
  const struct {
    const char* what;
    std::function<void()> change;
    bool accepted;
  } cases[] = {
      {"private file", [] {}, true},
      {"file writable by others", [&] { chmod(path.c_str(), 0666); }, false},
      {"directory writable by the group", [&] { chmod((home(user_) + "/.tvq").c_str(), 0770); },
       false},
      {"a link to the file",
       [&] {
         // The file keeps its content, owner and mode under the new name, so the link in its place
         // is the only difference.
         std::string real = home(user_) + "/.tvq/real";
         rename(path.c_str(), real.c_str());
         symlink(real.c_str(), path.c_str());
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rewriting restores 0600 on the file and 0755 on the directory, so the group-writable 0770 of
    // one case does not carry over into the next. The server is not restarted, so the cases rely
    // on it looking at the files anew for each logon.
    writeKeys(user_, {base64(p256->sha256KeyHash()) + " p-256"});
    c.change();
    std::string result = loginWithKey(server.connect(), p256, user_);
    EXPECT_EQ(result == "ok", c.accepted) << result << "\n" << server.run.err();
    // The path is removed before any further writeKeys, because opening, chown and chmod would all
    // follow a link left there. The second unlink finds nothing except after the link case.
    unlink(path.c_str());
    unlink((home(user_) + "/.tvq/real").c_str());
  }
  std::string err = server.run.err();
  EXPECT_NE(err.find("not authorised for user \"" + user_ + "\""), std::string::npos) << err;
  EXPECT_EQ(server.terminate(), 0) << err;
}

}  // namespace
}  // namespace qorSvr
