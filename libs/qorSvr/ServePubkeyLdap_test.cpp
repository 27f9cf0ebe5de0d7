// Logons by certificate through the server program: a test account's
// directory entry in a slapd of the test's own holds its certificate, and
// the reference viewer program signs with that certificate's key. A key of a
// trusted CA that is not the account's, and a certificate of a CA nobody
// trusts, are refused; with revocation checks asked for and no checker to
// make them, the account's own certificate is refused too. The bind password
// of the store shows neither in the server's log nor in -getconfig.
#include <gtest/gtest.h>
#include <pwd.h>

#include <fstream>
#include <string>
#include <vector>

#include "kqcore/libs/sysauth/unix/TestAccounts_test.h"
#include "libs/pubKey/TestSlapd_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"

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
    struct passwd* pw = getpwnam(user().c_str());
    ASSERT_TRUE(pw);
    std::string dn = "uid=" + user() + ",ou=people," + pubKey::test::kSuffix;
    std::string ldif = "dn: " + dn +
                       "\nobjectClass: account\nobjectClass: posixAccount\nobjectClass: "
                       "pkiUser\nuid: " +
                       user() + "\ncn: " + user() + "\nuidNumber: " + std::to_string(pw->pw_uid) +
                       "\ngidNumber: " + std::to_string(pw->pw_gid) +
                       "\nhomeDirectory: /nonexistent\nuserCertificate;binary:: " +
                       pubKey::test::pemBody(slapd().pem("alice")) + "\nuserCertificate;binary:: " +
                       pubKey::test::pemBody(slapd().pem("mallory")) + "\n";
    std::string file = slapd().path(user() + ".ldif");
    std::ofstream(file) << ldif;
    std::string admin =
        " -x -H " + slapd().url() + " -D " + pubKey::test::kAdminDn + " -w " + kStorePassword + " ";
    sysauth::test::run("ldapdelete" + admin + "'" + dn + "'");
    ASSERT_TRUE(sysauth::test::run("ldapadd" + admin + "-f " + file));
  }

  TestSlapd& slapd() { return TestSlapd::shared(); }
  const std::string& user() const { return account_.user(); }

  std::vector<std::string> settings(const std::string& keyFile, const char* revocation) {
    return {"Authentication=Certificate", "Encryption=RA4_128",
            "PamApplicationName=" + account_.service(), "Permissions=" + user() + ":f",
            "RsaPrivateKeyFile=" + keyFile, "RsaModulusBits=1024", "BlacklistThreshold=100",
            "StartUI=0", "_LdapLibraryPath=" + slapd().path("ldaplib"),
            // A simple bind, over StartTLS as "Auto" asks.
            std::string("LdapCertificateUserStore=ldap://cn=admin,dc=kq,dc=test:") +
                kStorePassword + "@127.0.0.1:" + std::to_string(slapd().port()) + "/ou=people," +
                pubKey::test::kSuffix,
            "LdapCertificateTrustStore=file://" + slapd().path("ca.pem"),
            // No intermediates (the default names the machine's domain).
            "LdapCertificateIntermediateStore=", "LdapCertificateNameMapping=RFC2307",
            std::string("LdapCertificateRevocation=") + revocation,
            "Log=*:stderr:30,PubkeyVerifier:stderr:100,PubkeysLdap:stderr:100,"
            "LdapConnection:stderr:100"};
  }

  // The LDAP library's trust for StartTLS.
  std::vector<std::pair<std::string, std::string>> env() {
    return {{"LDAPTLS_CACERT", slapd().path("ca.pem")}};
  }

  // The reference viewer program signing with `name`'s key and certificate;
  // true when it saw the desktop.
  bool login(Server& server, const std::string& name, std::string* output) {
    RunProgram viewer;
    viewer.start(REFVIEWER_PATH,
                 {"-proto", "5.0", "-suite", "RA4_128", "-user", user(), "-pubkey",
                  slapd().path(name + ".key"), "-pubkeycert", slapd().path(name + ".pem"),
                  "-encodings", "raw,desktopsize", "-updates", "1", "-timeout", "60000",
                  "127.0.0.1:" + std::to_string(server.port())});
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

TEST_F(PubkeyLdapServeTest, WithoutARevocationCheckerNoCertificateIsTaken) {
  RunProgram keys;
  Server server(x_, {}, freePort(), settings(keys.dir() + "/private.key", "Enforce"), {}, env());
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();
  std::string output;
  EXPECT_FALSE(login(server, "alice", &output)) << output;
  std::string err = server.run.err();
  EXPECT_NE(err.find("No certificate revocation checker is available"), std::string::npos) << err;
  server.terminate();
}

}  // namespace
}  // namespace qorSvr
