// The LDAP connection and the attribute search against a real slapd: how
// each `LdapSecurity` protects anonymous, simple and LDAPS connections, the
// errors of a wrong password, an unreachable and a silent server, the
// attribute's ";binary" and letter-case forms, the scopes and the server's
// result codes; the SASL interaction answers; and, as root, the limited
// klist/kinit runs before an SASL bind.
#include "libs/pubKey/LdapConnection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>

#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/base/plat/TimerManager.h"
#include "libs/pubKey/LdapAttrSearch.h"
#include "libs/pubKey/LdapUri.h"
#include "libs/pubKey/TestSlapd_test.h"

// The Kerberos library's unwrap of integrity-only messages (a security
// layer of strength 1) loses a few bytes of its own each time.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:gss_krb5int_unseal_token_v3\n";
}

namespace pubKey {
namespace {

using test::kAdminDn;
using test::kAdminPassword;
using test::kSuffix;
using test::ScopedSetting;
using test::TestSlapd;

class LdapConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestSlapd::shared().ok()) GTEST_SKIP() << TestSlapd::shared().error();
  }
  TestSlapd& slapd() { return TestSlapd::shared(); }
};

struct BindCase {
  const char* name;
  bool ldaps;
  bool defaultHost;
  const char* security;
  const char* user;
  const char* password;
  const char* error;  // null: connects
  bool startTls;
  bool plaintextWarning;
};

TEST_F(LdapConnectionTest, ProtectsAndBindsAsTheSecuritySettingAsks) {
  const BindCase cases[] = {
      {"anonymous, Auto", false, false, "Auto", nullptr, nullptr, nullptr, false, false},
      {"anonymous, StartTLS", false, false, "StartTLS", nullptr, nullptr, nullptr, true, false},
      {"simple, Auto", false, false, "Auto", kAdminDn, kAdminPassword, nullptr, true, false},
      {"simple, None", false, false, "None", kAdminDn, kAdminPassword, nullptr, false, true},
      {"simple, LDAPS", true, false, "Auto", kAdminDn, kAdminPassword, nullptr, false, false},
      {"default server", false, true, "Auto", nullptr, nullptr, nullptr, false, false},
      {"LDAPS with StartTLS", true, false, "StartTLS", kAdminDn, kAdminPassword,
       "LDAPS cannot be used with StartTLS", false, false},
      {"wrong password", false, false, "Auto", kAdminDn, "not-the-password",
       "ldap_sasl_bind_s(LDAP_SASL_SIMPLE): <no diagnostic> [Invalid credentials (49)]", true,
       false},
  };
  for (const BindCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedSetting security(ldapSecurityParam(), c.security);
    os::TestLogCapture::Route route("LdapConnection:oscap:100");
    int port = c.ldaps ? slapd().ldapsPort() : slapd().port();
    const char* host = c.defaultHost ? nullptr : "127.0.0.1";
    std::optional<LdapConnection> conn;
    try {
      conn.emplace(c.ldaps, host, c.defaultHost ? -1 : port, c.user, c.password);
      EXPECT_EQ(c.error, nullptr);
    } catch (const plat::Exception& e) {
      ASSERT_NE(c.error, nullptr) << e.str();
      EXPECT_STREQ(e.str(), c.error);
    }
    auto& log = os::TestLogCapture::instance();
    if (!c.error || c.startTls) {
      std::string opened = c.defaultHost ? "<default>"
                                         : std::string(c.ldaps ? "ldaps" : "ldap") +
                                               "://127.0.0.1:" + std::to_string(port);
      EXPECT_EQ(log.count("Opening LDAP(S) connection to " + opened), 1);
    }
    EXPECT_EQ(log.count("Negotiated StartTLS"), c.startTls ? 1 : 0);
    EXPECT_EQ(log.count("Warning, sending LDAP credentials in plaintext"),
              c.plaintextWarning ? 1 : 0);
    if (!conn) continue;
    EXPECT_EQ(conn->tlsProtected, c.startTls);
    // The bind holds: the directory answers on it.
    LdapAttrSearch search(*conn, kSuffix, "o", kScopeBase, nullptr, 10);
    ASSERT_EQ(search.dns.size(), 1u);
    EXPECT_STREQ(search.dns[0].c_str(), kSuffix);
  }
}

TEST_F(LdapConnectionTest, UnreachableAndSilentServersFailWithTheLibraryDetail) {
  int nobody = test::freeLoopbackPort();
  {
    LdapConnection anonymous(false, "127.0.0.1", nobody, nullptr, nullptr);
    try {
      LdapAttrSearch search(anonymous, kSuffix, "o", kScopeBase, nullptr, 5);
      ADD_FAILURE() << "searched a server that is not there";
    } catch (const LdapException& e) {
      EXPECT_STREQ(e.str(), "ldap_search_ext(): Can't contact LDAP server (-1)");
      EXPECT_EQ(e.code(), -1);
      EXPECT_STREQ(e.type(), "Ldap");
    }
  }
  try {
    LdapConnection simple(false, "127.0.0.1", nobody, kAdminDn, kAdminPassword);
    ADD_FAILURE() << "bound to a server that is not there";
  } catch (const LdapException& e) {
    EXPECT_EQ(std::string(e.str()).rfind("ldap_start_tls_s(): ", 0), 0u) << e.str();
    EXPECT_NE(std::string(e.str()).find("Can't contact LDAP server (-1)]"), std::string::npos);
  }
  // A server that accepted the connection and then stands still: the wait
  // for the answer ends with the search's own time-out.
  LdapConnection conn(false, "127.0.0.1", slapd().port(), kAdminDn, kAdminPassword);
  auto started = std::chrono::steady_clock::now();
  {
    TestSlapd::Paused paused(slapd());
    try {
      LdapAttrSearch search(conn, kSuffix, "o", kScopeBase, nullptr, 1);
      ADD_FAILURE() << "a silent server answered";
    } catch (const LdapException& e) {
      EXPECT_EQ(std::string(e.str()).rfind("ldap_result: ", 0), 0u) << e.str();
      EXPECT_EQ(e.code(), 0);
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(LdapConnectionTest, SearchKeepsEveryValueOfTheAttributeUnderAnyOfItsNames) {
  LdapConnection conn(false, "127.0.0.1", slapd().port(), nullptr, nullptr);
  std::string people = std::string("ou=people,") + kSuffix;
  {
    // Stored as "userCertificate;binary", asked for in another case.
    LdapAttrSearch alice(conn, people.c_str(), "USERCERTIFICATE", kScopeSub, "(uid=alice)", 10);
    ASSERT_EQ(alice.dns.size(), 1u);
    EXPECT_STREQ(alice.dns[0].c_str(), ("uid=alice," + people).c_str());
    ASSERT_EQ(alice.values.size(), 2u);
    std::string der = test::readFile(slapd().path("alice.der"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(alice.values[0].data()),
                          size_t(alice.values[0].length())),
              der);
    EXPECT_FALSE(alice.values[0].wipe());
  }
  {
    LdapAttrSearch carol(conn, people.c_str(), "userCertificate", kScopeOne, "(uid=carol)", 10);
    EXPECT_EQ(carol.values.size(), 1u);
  }
  {
    LdapAttrSearch none(conn, people.c_str(), "userCertificate", kScopeSub, "(uid=nobody)", 10);
    EXPECT_TRUE(none.dns.empty());
    EXPECT_TRUE(none.values.empty());
  }
  {
    // An out-of-range scope searches the base object only, which has no
    // such attribute.
    os::TestLogCapture::Route route("LdapAttrSearch:oscap:100");
    LdapAttrSearch base(conn, people.c_str(), "userCertificate", 3, "(objectClass=*)", 10);
    EXPECT_EQ(base.dns.size(), 1u);
    EXPECT_TRUE(base.values.empty());
    EXPECT_EQ(os::TestLogCapture::instance().count("Beginning LDAP search: " + people +
                                                   "?userCertificate?base?(objectClass=*)"),
              1);
  }
  try {
    LdapAttrSearch missing(conn, ("ou=nowhere," + std::string(kSuffix)).c_str(), "cn", kScopeSub,
                           nullptr, 10);
    ADD_FAILURE() << "searched below an entry that does not exist";
  } catch (const LdapException& e) {
    EXPECT_STREQ(e.str(), "LDAP search failed: No such object (32)");
  }
  try {
    LdapAttrSearch bad(conn, kSuffix, "cn", kScopeSub, "(uid=", 10);
    ADD_FAILURE() << "a broken filter was sent";
  } catch (const LdapException& e) {
    EXPECT_STREQ(e.str(), "ldap_search_ext(): Bad search filter (-7)");
  }
}

TEST(LdapSaslInteract, AnswersFromTheDefaultsAndRefusesWhatItCannotAnswer) {
  LdapSaslDefaults defaults;
  defaults.authcid = plat::String("svc@KQ.TEST");
  defaults.realm = plat::String("KQ.TEST");
  LdapSaslInteract asked[] = {
      {0x4002, nullptr, "Name", "library-name", nullptr, 0},
      {0x4008, nullptr, nullptr, nullptr, nullptr, 0},
      {0x4001, nullptr, nullptr, nullptr, nullptr, 0},  // no authzid: an empty answer
      {0x4005, nullptr, nullptr, "echo", nullptr, 0},   // the library's default
      {0, nullptr, nullptr, nullptr, nullptr, 0},
  };
  EXPECT_EQ(LdapConnection::saslInteract(nullptr, 0, &defaults, asked), 0);
  EXPECT_STREQ(static_cast<const char*>(asked[0].result), "svc@KQ.TEST");
  EXPECT_EQ(asked[0].len, 11u);
  EXPECT_STREQ(static_cast<const char*>(asked[1].result), "KQ.TEST");
  EXPECT_STREQ(static_cast<const char*>(asked[2].result), "");
  EXPECT_EQ(asked[2].len, 0u);
  EXPECT_STREQ(static_cast<const char*>(asked[3].result), "echo");

  LdapSaslInteract password[] = {{0x4004, nullptr, "Password", nullptr, nullptr, 0},
                                 {0, nullptr, nullptr, nullptr, nullptr, 0}};
  EXPECT_EQ(LdapConnection::saslInteract(nullptr, 0, &defaults, password), 52);
  EXPECT_EQ(password[0].result, nullptr);
  EXPECT_EQ(LdapConnection::saslInteract(nullptr, 0, &defaults, nullptr), 0);
}

// As root, an SASL bind first asks klist and, failing that, kinit; stand-in
// tools in a root-trusted directory show what is run, and that a hung one is
// killed after the limit while the bind goes on.
class LdapKerberosToolsTest : public LdapConnectionTest {
 protected:
  void SetUp() override {
    LdapConnectionTest::SetUp();
    if (IsSkipped()) return;
    dir_ = slapd().path("tools");
    mkdir(dir_.c_str(), 0755);
  }
  void tool(const char* name, const std::string& body, mode_t dirMode = 0755) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\necho \"$0 $*\" >> " << dir_ << "/runs\n" << body << "\n";
    chmod(path.c_str(), 0755);
    chmod(dir_.c_str(), dirMode);
  }
  // The SASL bind with the tools; its error text.
  std::string bind() {
    ScopedSetting security(ldapSecurityParam(), "None");
    try {
      LdapConnection conn(false, "127.0.0.1", slapd().port(), "GSSAPI", nullptr);
      return "bound";
    } catch (const plat::Exception& e) {
      return e.str();
    }
  }
  std::string runs() { return test::readFile(dir_ + "/runs"); }
  std::string dir_;
};

TEST_F(LdapKerberosToolsTest, KlistAndKinitRunWithinTheirLimit) {
  ScopedSetting klist(kerberosKlistPathParam(), dir_ + "/klist");
  ScopedSetting kinit(kerberosKinitPathParam(), dir_ + "/kinit");
  ScopedSetting principal(kerberosUserPrincipalNameParam(), "svc/host@KQ.TEST");
  ScopedSetting limit(kerberosToolTimeoutParam(), "1500");
  auto& log = os::TestLogCapture::instance();
  {
    // Tickets are there: no kinit.
    unlink((dir_ + "/runs").c_str());
    tool("klist", "exit 0");
    tool("kinit", "exit 0");
    os::TestLogCapture::Route route("LdapConnection:oscap:100");
    EXPECT_NE(bind().find("ldap_sasl_interactive_bind_s(GSSAPI)"), std::string::npos);
    EXPECT_EQ(runs(), dir_ + "/klist -s\n");
  }
  {
    unlink((dir_ + "/runs").c_str());
    tool("klist", "exit 1");
    tool("kinit", "echo '  no keytab here '; exit 1");
    os::TestLogCapture::Route route("LdapConnection:oscap:100");
    bind();
    EXPECT_EQ(runs(), dir_ + "/klist -s\n" + dir_ + "/kinit -k svc/host@KQ.TEST\n");
    EXPECT_EQ(log.count("Running 'kinit -k svc/host@KQ.TEST'"), 1);
    EXPECT_EQ(log.count("kinit failed: no keytab here"), 1);
  }
  {
    // A kinit that never ends is killed at the limit; the bind still runs.
    tool("klist", "exit 1");
    tool("kinit", "exec sleep 60");
    os::TestLogCapture::Route route("LdapConnection:oscap:100");
    auto started = std::chrono::steady_clock::now();
    EXPECT_NE(bind().find("ldap_sasl_interactive_bind_s(GSSAPI)"), std::string::npos);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(1400));
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(log.count("Failed to run kinit: kinit did not finish within 1500 ms and was killed"),
              1);
  }
  {
    tool("klist", "exec sleep 60");
    os::TestLogCapture::Route route("LdapConnection:oscap:100");
    bind();
    EXPECT_EQ(log.count("Failed to run kinit: klist did not finish within 1500 ms and was killed"),
              1);
    EXPECT_EQ(log.count("Running 'kinit"), 0);
  }
  {
    unlink((dir_ + "/runs").c_str());
    tool("klist", "exit 1", 0777);
    os::TestLogCapture::Route route("LdapConnection:oscap:100");
    bind();
    EXPECT_EQ(log.count("Failed to run kinit: Refusing to run " + dir_ + "/klist as root"), 1);
    EXPECT_EQ(runs(), "");
    chmod(dir_.c_str(), 0755);
  }
  {
    ScopedSetting relative(kerberosKlistPathParam(), "klist");
    os::TestLogCapture::Route route("LdapConnection:oscap:100");
    bind();
    EXPECT_EQ(log.count("Failed to run kinit: klist is not an absolute program path"), 1);
  }
  {
    ScopedSetting missing(kerberosKlistPathParam(), dir_ + "/no-klist");
    os::TestLogCapture::Route route("LdapConnection:oscap:100");
    bind();
    EXPECT_EQ(log.count("Skipped running kinit: stat(" + dir_ + "/no-klist)"), 1);
  }
}

// An SASL bind by Kerberos for real: a realm of its own, a directory server
// holding its service key, and the server's key in the default keytab, from
// which the system's own klist and kinit get the ticket (as root they run
// before the bind).
class LdapGssapiBindTest : public LdapConnectionTest {
 protected:
  void SetUp() override {
    LdapConnectionTest::SetUp();
    if (IsSkipped()) return;
    if (!kdc_.ok()) GTEST_SKIP() << kdc_.error();
    if (access("/usr/bin/kinit", X_OK) != 0 || access("/usr/bin/klist", X_OK) != 0)
      GTEST_SKIP() << "krb5-user is not installed";
    std::string service = kdc_.dir() + "/ldap.keytab";
    client_ = kdc_.dir() + "/client.keytab";
    ASSERT_TRUE(kdc_.addPrincipal("ldap/127.0.0.1", service));
    ASSERT_TRUE(kdc_.addPrincipal("ldap/localhost", service));
    ASSERT_TRUE(kdc_.addPrincipal(kClient, client_));
    server_ = std::make_unique<TestSlapd>(
        std::string("sasl-realm ") + sso::test::TestKdc::kRealm + "\nsasl-host 127.0.0.1\n",
        "KRB5_CONFIG=" + kdc_.conf() + " KRB5_KTNAME=" + service);
    if (!server_->ok()) GTEST_SKIP() << server_->error();
    // kinit -k reads the default keytab.
    setenv("KRB5_KTNAME", client_.c_str(), 1);
    setenv("KRB5CCNAME", ("FILE:" + kdc_.dir() + "/client-ccache").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KRB5_KTNAME");
    unsetenv("KRB5CCNAME");
  }
  static constexpr const char* kClient = "kqsvc";
  sso::test::TestKdc kdc_;
  std::unique_ptr<TestSlapd> server_;
  std::string client_;
};

TEST_F(LdapGssapiBindTest, BindsWithTheTicketKinitGotAtTheRequiredStrength) {
  ScopedSetting klist(kerberosKlistPathParam(), "/usr/bin/klist");
  ScopedSetting kinit(kerberosKinitPathParam(), "/usr/bin/kinit");
  std::string principal = std::string(kClient) + "@" + sso::test::TestKdc::kRealm;
  ScopedSetting name(kerberosUserPrincipalNameParam(), principal);
  auto& log = os::TestLogCapture::instance();
  const struct {
    const char* security;
    bool kinitRuns;
    const char* protection;
  } cases[] = {
      // No tickets yet: kinit gets them; the SASL layer must reach 56.
      {"Auto", true, "integrity protected"},
      // Tickets held: only klist runs. StartTLS protects, no minimum.
      {"StartTLS", false, "integrity TLS-protected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.security);
    ScopedSetting security(ldapSecurityParam(), c.security);
    os::TestLogCapture::Route route("LdapConnection:oscap:100");
    LdapConnection conn(false, "127.0.0.1", server_->port(), "GSSAPI", nullptr);
    EXPECT_EQ(log.count("Running 'kinit -k " + principal + "'"), c.kinitRuns ? 1 : 0);
    EXPECT_EQ(log.count("kinit failed"), 0) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(log.count("Authenticated as '" + principal + "' via GSSAPI, " + c.protection), 1)
        << ::testing::PrintToString(log.lines());
    LdapAttrSearch search(conn, kSuffix, "o", kScopeBase, nullptr, 10);
    EXPECT_EQ(search.dns.size(), 1u);
  }
}

// A directory whose GSSAPI layer offers no more than integrity (SSF 1):
// under "Auto" a bind that cannot reach 56 is refused rather than used;
// "None" takes it as it is.
TEST_F(LdapGssapiBindTest, UnderAutoABindBelowTheRequiredStrengthIsRefused) {
  ScopedSetting klist(kerberosKlistPathParam(), "/usr/bin/klist");
  ScopedSetting kinit(kerberosKinitPathParam(), "/usr/bin/kinit");
  std::string principal = std::string(kClient) + "@" + sso::test::TestKdc::kRealm;
  ScopedSetting name(kerberosUserPrincipalNameParam(), principal);
  TestSlapd weak(std::string("sasl-realm ") + sso::test::TestKdc::kRealm +
                     "\nsasl-host 127.0.0.1\nsasl-secprops noanonymous,noplain,maxssf=1\n",
                 "KRB5_CONFIG=" + kdc_.conf() + " KRB5_KTNAME=" + kdc_.dir() + "/ldap.keytab");
  ASSERT_TRUE(weak.ok()) << weak.error();
  auto& log = os::TestLogCapture::instance();
  {
    ScopedSetting security(ldapSecurityParam(), "Auto");
    os::TestLogCapture::Route route("LdapConnection:oscap:100");
    try {
      LdapConnection conn(false, "127.0.0.1", weak.port(), "GSSAPI", nullptr);
      ADD_FAILURE() << "bound below the required strength: "
                    << ::testing::PrintToString(log.lines());
    } catch (const plat::Exception& e) {
      // Refused by the SASL layer, or failing that by the check of the
      // strength reached.
      SCOPED_TRACE(e.str());
      EXPECT_EQ(log.count("Authenticated as"), 0) << ::testing::PrintToString(log.lines());
    }
  }
  {
    ScopedSetting security(ldapSecurityParam(), "None");
    os::TestLogCapture::Route route("LdapConnection:oscap:100");
    LdapConnection conn(false, "127.0.0.1", weak.port(), "GSSAPI", nullptr);
    EXPECT_EQ(
        log.count("Authenticated as '" + principal + "' via GSSAPI, integrity protected (SSF=1)"),
        1)
        << ::testing::PrintToString(log.lines());
    LdapAttrSearch search(conn, kSuffix, "o", kScopeBase, nullptr, 10);
    EXPECT_EQ(search.dns.size(), 1u);
  }
}

}  // namespace
}  // namespace pubKey
