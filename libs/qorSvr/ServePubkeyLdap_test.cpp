// Logons by certificate through the server program: a test account's
// directory entry in a slapd of the test's own holds its certificate, and
// the reference viewer program signs with that certificate's key. A key of a
// trusted CA that is not the account's, and a certificate of a CA nobody
// trusts, are refused; with revocation checks asked for and no checker to
// make them, the account's own certificate is refused too. Revocation is
// asked of a real `openssl ocsp` responder on loopback and of a CRL in the
// directory. The bind password of the store shows neither in the server's
// log nor in -getconfig. A kinit that hangs before a Kerberos bind is killed
// after its limit, and a viewer already in holds its session meanwhile.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "kqcore/base/plat/Base64.h"
#include "kqcore/libs/sysauth/unix/TestAccounts_test.h"
#include "libs/pubKey/RevocationTestPki_test.h"
#include "libs/pubKey/TestSlapd_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "tools/refviewer/Encodings.h"
#include "tools/v5client/PubkeySigner.h"
#include "tools/v5client/Session.h"

namespace qorSvr {
namespace {

using pubKey::test::TestSlapd;

constexpr const char* kStorePassword = pubKey::test::kAdminPassword;

class PubkeyLdapServeTest : public ::testing::Test {
 protected:
  PubkeyLdapServeTest()
      : account_("kqpl", "auth required pam_deny.so\naccount required pam_unix.so\n", "/bin/true",
                 "unused-Pw-1") {}

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "test accounts need root";
    ASSERT_TRUE(account_.ok()) << "test account or PAM service not made";
    if (!slapd().ok()) GTEST_SKIP() << slapd().error();
    if (x_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    // The account's entry: its own certificate and one of a CA nobody trusts.
    putAccountEntry({slapd().pem("alice"), slapd().pem("mallory")});
  }

  TestSlapd& slapd() { return TestSlapd::shared(); }
  const std::string& user() const { return account_.user(); }

  // The account's entry in the directory, with these certificates (PEM).
  void putAccountEntry(const std::vector<std::string>& certificates) {
    ASSERT_TRUE(slapd().putAccount(user(), certificates));
  }

  // `trust` and `intermediates` are store URIs; empty: the test CA of the
  // directory, and none.
  std::vector<std::string> settings(const std::string& keyFile, const char* revocation,
                                    const std::string& trust = "",
                                    const std::string& intermediates = "") {
    return {
        "Authentication=Certificate", "Encryption=RA4_128",
        "PamApplicationName=" + account_.service(), "Permissions=" + user() + ":f",
        "RsaPrivateKeyFile=" + keyFile, "RsaModulusBits=1024", "BlacklistThreshold=100",
        "StartUI=0", "_LdapLibraryPath=" + slapd().path("ldaplib"),
        // A simple bind, over StartTLS as "Auto" asks.
        std::string("LdapCertificateUserStore=ldap://cn=admin,dc=kq,dc=test:") + kStorePassword +
            "@127.0.0.1:" + std::to_string(slapd().port()) + "/ou=people," + pubKey::test::kSuffix,
        "LdapCertificateTrustStore=" + (trust.empty() ? "file://" + slapd().path("ca.pem") : trust),
        // No intermediates unless asked (the default names the machine's
        // domain).
        "LdapCertificateIntermediateStore=" + intermediates, "LdapCertificateNameMapping=RFC2307",
        std::string("LdapCertificateRevocation=") + revocation,
        "Log=*:stderr:30,PubkeyVerifier:stderr:100,PubkeysLdap:stderr:100,"
        "LdapConnection:stderr:100,RevocationChecker:stderr:100"};
  }

  // The LDAP library's trust for StartTLS.
  std::vector<std::pair<std::string, std::string>> env() {
    return {{"LDAPTLS_CACERT", slapd().path("ca.pem")}};
  }

  // The reference viewer program signing with `name`'s key and certificate
  // (of the directory's test CA); true when it saw the desktop.
  bool login(Server& server, const std::string& name, std::string* output) {
    return login(server, slapd().path(name + ".key"), slapd().path(name + ".pem"), output);
  }
  bool login(Server& server, const std::string& key, const std::string& cert, std::string* output) {
    RunProgram viewer;
    viewer.start(REFVIEWER_PATH,
                 {"-proto", "5.0", "-suite", "RA4_128", "-user", user(), "-pubkey", key,
                  "-pubkeycert", cert, "-encodings", "raw,desktopsize", "-updates", "1", "-timeout",
                  "60000", "127.0.0.1:" + std::to_string(server.port())});
    int rc = viewer.wait(120);
    *output = viewer.out() + viewer.err();
    return rc == 0 && output->find("protocol 5.0, desktop ") != std::string::npos;
  }

  sysauth::test::PamTestAccount account_;
  Xvfb x_;
};

TEST_F(PubkeyLdapServeTest, TheAccountsDirectoryCertificateLogsIn) {
  RunProgram keys;
  Server server(x_, {}, freePort(), settings(keys.dir() + "/private.key", "Ignore"), {}, env());
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();
  const struct {
    const char* what;
    const char* cert;
    bool accepted;
  } cases[] = {
      {"the account's certificate", "alice", true},
      {"another certificate of the trusted CA", "alice2", false},
      {"a certificate of a CA nobody trusts", "mallory", false},
      {"the account's certificate again", "alice", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string output;
    EXPECT_EQ(login(server, c.cert, &output), c.accepted) << output << "\n" << server.run.err();
  }
  std::string err = server.run.err();
  EXPECT_NE(err.find("Authorized user \"" + user() + "\""), std::string::npos) << err;
  EXPECT_NE(err.find("Negotiated StartTLS"), std::string::npos) << err;
  EXPECT_NE(err.find("Skipping certificate (subject=\"CN=mallory\")"), std::string::npos) << err;
  EXPECT_EQ(err.find(kStorePassword), std::string::npos) << err;

  RunProgram getconfig;
  getconfig.env = {{"DISPLAY", x_.name()}};
  getconfig.start(serverProgram(), {"-virtual", "-getconfig", "LdapCertificateUserStore"});
  EXPECT_EQ(getconfig.wait(60), 0) << getconfig.err();
  EXPECT_NE(getconfig.out().find("LdapCertificateUserStore="), std::string::npos)
      << getconfig.out();
  EXPECT_EQ(getconfig.out().find(kStorePassword), std::string::npos) << getconfig.out();
  // Not judged by its exit: the LDAP library the server loaded keeps its
  // own allocations to the end.
  server.terminate();
}

// Under Enforce the real revocation checker runs; a directory certificate
// that names no OCSP responder and no CRL has nothing to be checked against,
// and logs on.
TEST_F(PubkeyLdapServeTest, UnderEnforceACertificateWithoutRevocationSourcesLogsOn) {
  RunProgram keys;
  Server server(x_, {}, freePort(), settings(keys.dir() + "/private.key", "Enforce"), {}, env());
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();
  std::string output;
  EXPECT_TRUE(login(server, "alice", &output)) << output << "\n" << server.run.err();
  server.terminate();
}

// Certificates of a CA whose intermediate names a CRL on a small HTTP
// server, and whose leaves name an `openssl ocsp` responder on loopback,
// then a CRL entry in the directory. (`openssl ocsp -port` would listen on
// every interface: the preloaded LOOPBACK_BIND_PATH keeps it on loopback.)
class PubkeyRevocationServeTest : public PubkeyLdapServeTest {
 protected:
  void SetUp() override {
    PubkeyLdapServeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(pki_.error(), "");
    ASSERT_EQ(pki_.startOcspResponder(LOOPBACK_BIND_PATH), "");
    std::vector<std::string> certificates;
    for (const char* name : {"ocspgood", "ocsprevoked", "unknowndir", "unkrevdir", "silent"})
      certificates.push_back(pki_.read(std::string(name) + ".pem"));
    putAccountEntry(certificates);
    ASSERT_TRUE(slapd().replaceEntry(crlDn_, slapd().crlEntry("crl", pki_.read("inter.crl.pem"))));
  }
  void TearDown() override {
    if (slapd().ok()) slapd().removeEntry(crlDn_);
  }

  std::vector<std::string> settings(const char* revocation) {
    return PubkeyLdapServeTest::settings(keys_.dir() + "/private.key", revocation,
                                         "file://" + pki_.path("root.pem"),
                                         "file://" + pki_.path("inter.pem"));
  }

  // The viewer program with each of these certificates in turn.
  struct Attempt {
    const char* cert;
    bool accepted;
  };
  void attempt(Server& server, std::initializer_list<Attempt> attempts) {
    for (const Attempt& a : attempts) {
      SCOPED_TRACE(a.cert);
      std::string output;
      EXPECT_EQ(login(server, pki_.path(std::string(a.cert) + ".key"),
                      pki_.path(std::string(a.cert) + ".pem"), &output),
                a.accepted)
          << output << "\n"
          << server.run.err();
      // A 5.0 viewer is not told why.
      if (!a.accepted) {
        EXPECT_NE(output.find("An authentication error occurred"), std::string::npos) << output;
      }
    }
  }

  std::string responder() const {
    return "Trying OCSP responder: http://127.0.0.1:" + std::to_string(pki_.ocspPort()) + "/";
  }

  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at++) n++;
    return n;
  }

  static constexpr const char* kRevoked =
      "([AuthFailure] Authentication is denied because the certificate has been revoked)";

  pubKey::test::RevocationPki pki_;
  RunProgram keys_;
  const std::string crlDn_ = std::string("cn=crl,") + pubKey::test::kSuffix;
};

// Good, and "unknown" to the responder but not on the directory's CRL, log
// on; revoked per the responder or per that CRL are refused as revoked.
TEST_F(PubkeyRevocationServeTest, UnderEnforceTheResponderIsAskedThenTheDirectorysCrl) {
  Server server(x_, {}, freePort(), settings("Enforce"), {}, env());
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();
  attempt(server, {
                      {"ocspgood", true},
                      {"ocsprevoked", false},
                      {"unknowndir", true},
                      {"unkrevdir", false},
                      // The answers are cached now.
                      {"ocsprevoked", false},
                      {"ocspgood", true},
                  });
  // The server ends each refused attempt with the revocation failure.
  std::string err = server.run.err();
  EXPECT_EQ(count(err, kRevoked), 3u) << err;
  for (const std::string& line :
       {responder(), std::string("OCSP responder returned 'Unknown' status"),
        std::string("Trying CRL: ldap:///cn=crl%2Cdc=kq%2Cdc=test"),
        std::string("Certificate revoked (\"CN=ocsprevoked\")"),
        std::string("Certificate revoked (\"CN=unkrevdir\")"),
        std::string("Using cached OCSP response: ")})
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  EXPECT_EQ(err.find(kStorePassword), std::string::npos) << err;
  server.terminate();
}

// EnforceOcsp takes nothing but a responder's answer: "unknown" does not
// lead on to the CRL, and a responder that never answers fails the logon
// after its limit with the general error, not as revoked. "Ignore" attaches
// no checker: a revoked certificate logs on and nothing is asked.
TEST_F(PubkeyRevocationServeTest, EnforceOcspNeedsAnAnswerAndIgnoreAsksNothing) {
  {
    Server server(x_, {}, freePort(), settings("EnforceOcsp"), {}, env());
    ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();
    auto started = std::chrono::steady_clock::now();
    attempt(server, {{"ocspgood", true}, {"unknowndir", false}, {"silent", false}});
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    std::string err = server.run.err();
    EXPECT_EQ(count(err, "Ran out of OCSP responders to try (aborting)"), 2u) << err;
    EXPECT_EQ(count(err, "Trying CRL: "), 1u) << err;  // the intermediate's, over HTTP
    EXPECT_EQ(count(err, kRevoked), 0u) << err;
    EXPECT_NE(err.find("Failed to fetch OCSP response: Timed out"), std::string::npos) << err;
    server.terminate();
  }
  {
    Server server(x_, {}, freePort(), settings("Ignore"), {}, env());
    ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();
    attempt(server, {{"ocsprevoked", true}, {"unkrevdir", true}});
    std::string err = server.run.err();
    EXPECT_EQ(err.find("Checking revocation"), std::string::npos) << err;
    EXPECT_NE(err.find("Authorized user \"" + user() + "\""), std::string::npos) << err;
    server.terminate();
  }
}

TEST_F(PubkeyLdapServeTest, AHungKinitIsKilledWhileAnotherViewerKeepsItsSession) {
  // The account lists alice's key in its own file; the directory is asked
  // first, by Kerberos, and the kinit before that bind never ends.
  struct passwd* pw = getpwnam(user().c_str());
  ASSERT_TRUE(pw);
  std::string home = "/home/" + user();
  struct RemoveHome {
    std::string dir;
    ~RemoveHome() { sysauth::test::run("rm -rf " + dir); }
  } removeHome{home};
  for (const std::string& dir : {home, home + "/.tvq"}) {
    mkdir(dir.c_str(), 0755);
    ASSERT_EQ(chown(dir.c_str(), pw->pw_uid, pw->pw_gid), 0);
  }
  auto alice = std::make_shared<v5client::PubkeySigner>(slapd().path("alice.key"));
  std::vector<uint8_t> hash = alice->sha256KeyHash();
  std::string keys = home + "/.tvq/authorizedKeys";
  std::ofstream(keys) << plat::base64Encode(int(hash.size()), hash.data()).c_str() << " alice\n";
  ASSERT_EQ(chown(keys.c_str(), pw->pw_uid, pw->pw_gid), 0);
  ASSERT_EQ(chmod(keys.c_str(), 0600), 0);
  std::string tools = slapd().path("hung-tools");
  mkdir(tools.c_str(), 0755);
  std::ofstream(tools + "/klist") << "#!/bin/sh\nexit 1\n";
  std::ofstream(tools + "/kinit") << "#!/bin/sh\nexec sleep 60\n";
  chmod((tools + "/klist").c_str(), 0755);
  chmod((tools + "/kinit").c_str(), 0755);

  RunProgram keyDir;
  std::vector<std::string> extra = settings(keyDir.dir() + "/private.key", "Ignore");
  extra.insert(
      extra.end(),
      {"LdapCertificateUserStore=ldap://GSSAPI@127.0.0.1:" + std::to_string(slapd().port()) +
           "/ou=people," + pubKey::test::kSuffix,
       "LdapSecurity=None", "_EnablePublicKeyFiles=1", "_KerberosKlistPath=" + tools + "/klist",
       "_KerberosKinitPath=" + tools + "/kinit", "_KerberosToolTimeoutMs=3000"});
  Server server(x_, {}, freePort(), extra, {}, env());
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();

  // The first viewer gets in by its file key, after the directory failed.
  v5client::ClientOptions options;
  options.suites = {0x0202};
  options.viewerKey = sharedViewerKey();
  options.userName = user();
  options.pubkey = alice;
  refviewer::Viewer first(server.connect(), true);
  refviewer::ViewerOptions vo;
  vo.timeoutMs = 60000;
  vo.layer = std::make_shared<v5client::Session>(options);
  try {
    first.handshake(vo);
    first.setEncodings({refviewer::encoding::kRaw, refviewer::encoding::kDesktopSize});
    awaitDesktop(first);
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\n" << server.run.err();
  }
  EXPECT_EQ(first.framebuffer().width(), kWidth);

  // The second waits out the limit and is refused.
  auto started = std::chrono::steady_clock::now();
  std::string output;
  EXPECT_FALSE(login(server, "alice2", &output)) << output;
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));

  // The first still has its desktop.
  try {
    awaitDesktop(first);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << "\n" << server.run.err();
  }
  std::string err = server.run.err();
  size_t killed = 0;
  for (size_t at = 0; (at = err.find("kinit did not finish within 3000 ms and was killed", at)) !=
                      std::string::npos;
       at++)
    killed++;
  // One run for each logon that asked the directory.
  EXPECT_GE(killed, 2u) << err;
  EXPECT_NE(err.find("Authorized user \"" + user() + "\""), std::string::npos) << err;
  server.terminate();
}

}  // namespace
}  // namespace qorSvr
