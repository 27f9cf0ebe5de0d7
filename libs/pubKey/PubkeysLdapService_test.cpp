// The certificate key service against a real slapd: a user's certificates
// become advertised keys only when their chain verifies, outside input never
// changes what the search filter selects, the stores load from files and
// from the directory (and fail as they should), the connection is shared
// and dropped when idle, revocation checkers are attached per mode, and the
// Unix verifier takes the keys for a real account.
#include "libs/pubKey/PubkeysLdapService.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "kqcore/base/os/SystemFacts.h"
#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/base/plat/TimerManager.h"
#include "kqcore/base/plat/Utf8.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/kqauth/TestSupport_test.h"
#include "libs/pubKey/FakeConn_test.h"
#include "libs/pubKey/LdapSettings.h"
#include "libs/pubKey/RecordingVerifierCallback_test.h"
#include "libs/pubKey/TestSlapd_test.h"
#include "libs/pubKey/UserKey.h"
#include "tools/v5client/PubkeySigner.h"

namespace pubKey {
namespace {

using test::kAdminDn;
using test::kAdminPassword;
using test::kSuffix;
using test::ScopedSetting;
using test::TestSlapd;

std::string hashOf(const plat::MBuf<unsigned char>& h) {
  return std::string(reinterpret_cast<const char*>(h.data()), size_t(h.length()));
}

std::string hashOf(const std::vector<uint8_t>& h) {
  return std::string(h.begin(), h.end());
}

TEST(LdapEscapeFilterValue, EscapesTheFilterCharactersAndRefusesBadUtf8) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"alice", "alice"},
      {"*", "\\2a"},
      {"a)(uid=*", "a\\29\\28uid=\\2a"},
      {"dom\\user", "dom\\5cuser"},
      {"\xc3\xa9l\xc3\xa8ve(1)", "\xc3\xa9l\xc3\xa8ve\\281\\29"},
      {"\xf0\x9f\x94\x91*", "\xf0\x9f\x94\x91\\2a"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_STREQ(ldapEscapeFilterValue(c.in).c_str(), c.out) << c.in;
  for (const char* bad : {"\xc3(", "a\xff", "\xe2\x82"}) {
    try {
      ldapEscapeFilterValue(bad);
      ADD_FAILURE() << "accepted bad UTF-8";
    } catch (const plat::BadUtf8& e) {
      EXPECT_STREQ(e.str(), "Bad UTF-8 string");
    }
  }
}

class PubkeysLdapServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestSlapd::shared().ok()) GTEST_SKIP() << TestSlapd::shared().error();
    set(ldapCertificateUserStoreParam(), slapd().url() + "/ou=people," + kSuffix);
    set(ldapCertificateTrustStoreParam(), "file://" + slapd().path("ca.pem"));
    set(ldapCertificateIntermediateStoreParam(), "");
    set(ldapCertificateNameMappingParam(), "RFC2307");
    set(ldapCertificateRevocationParam(), "Ignore");
    setRevocationCheckerMaker(nullptr);
  }
  void TearDown() override {
    for (plat::ConfigParameter* p : touched_) p->unsetParam(plat::kPriorityPreference, true);
    setRevocationCheckerMaker(nullptr);
  }
  void set(plat::ConfigParameter& p, const std::string& value) {
    p.setParam(value.c_str(), plat::kPriorityPreference);
    touched_.push_back(&p);
  }
  TestSlapd& slapd() { return TestSlapd::shared(); }
  // The key hashes of a look-up, in order.
  std::vector<std::string> lookup(PubkeysLdapService& service, const char* user, uid_t uid,
                                  std::string* description = nullptr) {
    AuthorizedKeys keys;
    plat::DString text;
    service.lookupUserKeys(user, uid, keys, text);
    if (description) *description = text.c_str();
    std::vector<std::string> hashes;
    for (const AuthorizedKey& k : keys) {
      EXPECT_TRUE(k.advertize);
      EXPECT_TRUE(k.spki.empty());
      hashes.push_back(hashOf(k.sha256));
    }
    return hashes;
  }
  std::string keyHash(const char* name) {
    return hashOf(v5client::PubkeySigner(slapd().path(std::string(name) + ".key")).sha256KeyHash());
  }

  plat::TimerManager timers_;
  std::vector<plat::ConfigParameter*> touched_;
};

TEST_F(PubkeysLdapServiceTest, TrustedCertificatesOfTheUserBecomeAdvertisedKeys) {
  os::TestLogCapture::Route route("PubkeysLdap:oscap:100,LdapAttrSearch:oscap:100");
  PubkeysLdapService service;
  std::string description;
  EXPECT_EQ(lookup(service, "alice", 10001, &description),
            (std::vector<std::string>{keyHash("alice"), keyHash("alice2")}));
  EXPECT_EQ(description, std::string("\"uid=alice,ou=people,") + kSuffix + "\"");
  // The user id is part of the match.
  EXPECT_TRUE(lookup(service, "alice", 10002).empty());
  EXPECT_EQ(lookup(service, "carol", 10002), std::vector<std::string>{keyHash("alice")});
  // A certificate of a CA nobody trusts, and a value that is none.
  auto& log = os::TestLogCapture::instance();
  log.clear();
  EXPECT_TRUE(lookup(service, "mallory", 10003).empty());
  EXPECT_EQ(log.count("Skipping certificate (subject=\"CN=mallory\"): "), 1);
  EXPECT_EQ(log.count("Failed to parse certificate (fingerprint="), 1);
  EXPECT_EQ(log.count("Received certificate: subject=\"CN=mallory\", issuer=\"CN=KQ Rogue Root\""),
            1);
}

// RFC 5280: a certificate that names the purposes of its key must allow
// client authentication to log a user on.
TEST_F(PubkeysLdapServiceTest, AnExtendedKeyUsageMustAllowClientAuthentication) {
  struct Case {
    const char* name;
    const char* usage;  // the extendedKeyUsage line, or none
    bool key;
  } cases[] = {
      {"none", nullptr, true},
      {"client", "clientAuth", true},
      {"server", "serverAuth", false},
      {"mail", "emailProtection,codeSigning", false},
      {"any", "anyExtendedKeyUsage", true},
      {"both", "serverAuth,clientAuth", true},
  };
  const std::string dn = "uid=eku,ou=people," + std::string(kSuffix);
  TestSlapd::EntryRemover remove{slapd(), dn};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string base = slapd().path(std::string("eku-") + c.name);
    std::ofstream(base + ".ext") << "basicConstraints=CA:false\nkeyUsage=digitalSignature\n"
                                 << (c.usage ? std::string("extendedKeyUsage=") + c.usage + "\n"
                                             : std::string());
    ASSERT_TRUE(test::shell("openssl req -new -newkey rsa:2048 -nodes -subj /CN=eku -keyout " +
                            base + ".key -out " + base + ".csr"));
    ASSERT_TRUE(test::shell("openssl x509 -req -in " + base + ".csr -CA " + slapd().path("ca.pem") +
                            " -CAkey " + slapd().path("ca.key") + " -CAcreateserial -days 30 " +
                            "-sha256 -extfile " + base + ".ext -out " + base + ".pem"));
    ASSERT_TRUE(slapd().replaceEntry(
        dn,
        "objectClass: account\nobjectClass: posixAccount\nobjectClass: pkiUser\nuid: eku\n"
        "cn: eku\nuidNumber: 10077\ngidNumber: 10077\nhomeDirectory: /nonexistent\n"
        "userCertificate;binary:: " +
            test::pemBody(test::readFile(base + ".pem")) + "\n"));
    PubkeysLdapService service;
    std::vector<std::string> keys = lookup(service, "eku", 10077);
    std::string expected = hashOf(v5client::PubkeySigner(base + ".key").sha256KeyHash());
    EXPECT_EQ(keys, c.key ? std::vector<std::string>{expected} : std::vector<std::string>{});
  }
}

TEST_F(PubkeysLdapServiceTest, OutsideInputNeverChangesWhatTheFilterSelects) {
  PubkeysLdapService service;
  os::TestLogCapture::Route route("LdapAttrSearch:oscap:100");
  auto& log = os::TestLogCapture::instance();
  // Each would match alice (or everyone) if it reached the filter as written.
  for (const char* name : {"*", "al*", "alice)(uid=*", "*)(|(uid=*", "alice\\2a"}) {
    SCOPED_TRACE(name);
    std::string description;
    EXPECT_TRUE(lookup(service, name, 10001, &description).empty());
    EXPECT_EQ(description, "");
  }
  EXPECT_EQ(log.count("(uid=al\\2a)(uidNumber=10001))"), 1);
  lookup(service, "alice", uid_t(4294967295u));
  EXPECT_EQ(log.count("(&(objectClass=posixAccount)(uid=alice)(uidNumber=4294967295))"), 1);
  EXPECT_THROW(lookup(service, "al\xff", 10001), plat::BadUtf8);

  // The directory's own names.
  set(ldapCertificateNameMappingParam(), "ActiveDirectory");
  const struct {
    const char* user;
    bool found;
  } cases[] = {
      {"alice@kq.test", true}, {"KQ\\alice", true},     {"alice", true},    {"*@kq.test", false},
      {"KQ\\*", false},        {"KQ\\x\\alice", false}, {"alice@*", false}, {"KQ\\al*ce", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(lookup(service, c.user, 0).size(), c.found ? 2u : 0u);
  }
  EXPECT_EQ(log.count("(&(objectClass=user)(objectCategory=person)(sAMAccountName=x\\5calice))"),
            1);
  EXPECT_EQ(log.count("(&(objectClass=user)(objectCategory=person)(userPrincipalName=alice@\\2a))"),
            1);
}

TEST_F(PubkeysLdapServiceTest, StoresLoadFromFilesOrTheDirectoryAndFailClearly) {
  os::TestLogCapture::Route route("LdapConnection:oscap:100,PubkeysLdap:oscap:100");
  auto& log = os::TestLogCapture::instance();
  {
    // Roots from the directory share the connection of the user search.
    set(ldapCertificateTrustStoreParam(), slapd().url() + "/" + kSuffix);
    PubkeysLdapService service;
    LdapConnection* first = service.cached.get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(lookup(service, "alice", 10001).size(), 2u);
    EXPECT_EQ(lookup(service, "carol", 10002).size(), 1u);
    EXPECT_EQ(service.cached.get(), first);
    EXPECT_EQ(log.count("Opening LDAP(S) connection"), 1);
    EXPECT_TRUE(service.idleTimer.isArmed());
    // Idle: dropped, and the next look-up opens another.
    service.handleTimeout(&service.idleTimer);
    EXPECT_EQ(service.cached.get(), nullptr);
    EXPECT_EQ(lookup(service, "alice", 10001).size(), 2u);
    EXPECT_EQ(log.count("Opening LDAP(S) connection"), 2);
    // A changed trust store is reloaded at the next look-up.
    set(ldapCertificateTrustStoreParam(), "file://" + slapd().path("rogue.pem"));
    EXPECT_FALSE(service.refreshTimer.isArmed());
    EXPECT_TRUE(lookup(service, "alice", 10001).empty());
    EXPECT_TRUE(service.refreshTimer.isArmed());
    // An intermediate store of the wrong kind fails every look-up until it
    // is mended.
    set(ldapCertificateIntermediateStoreParam(), "https://example.invalid/ca.pem");
    EXPECT_THROW(lookup(service, "alice", 10001), plat::Exception);
    EXPECT_THROW(lookup(service, "alice", 10001), plat::Exception);
    set(ldapCertificateIntermediateStoreParam(), "");
    set(ldapCertificateTrustStoreParam(), "file://" + slapd().path("ca.pem"));
    EXPECT_EQ(lookup(service, "alice", 10001).size(), 2u);
  }
  const struct {
    const char* what;
    std::string trust;
    const char* security;
    std::string error;
  } cases[] = {
      {"empty trust store", "", "Auto", "Unsupported scheme in LdapCertificateTrustStore"},
      {"other scheme", "enterprise://roots", "Auto",
       "Unsupported scheme in LdapCertificateTrustStore"},
      {"missing file", "file://" + slapd().path("none.pem"), "Auto",
       "Error opening \"" + slapd().path("none.pem") + "\""},
      {"LDAPS with StartTLS",
       "ldaps://127.0.0.1:" + std::to_string(slapd().ldapsPort()) + "/" + kSuffix, "StartTLS",
       "LDAPS cannot be used with StartTLS"},
      {"unreachable directory",
       "ldap://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/" + kSuffix, "Auto",
       "ldap_search_ext(): Can't contact LDAP server (-1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set(ldapCertificateTrustStoreParam(), c.trust);
    ScopedSetting security(ldapSecurityParam(), c.security);
    try {
      PubkeysLdapService service;
      ADD_FAILURE() << "loaded";
    } catch (const plat::Exception& e) {
      EXPECT_EQ(std::string(e.str()).rfind(c.error, 0), 0u) << e.str();
    }
  }
  // A wrong bind password in the user store: the look-up fails, and the
  // password shows nowhere.
  set(ldapCertificateTrustStoreParam(), "file://" + slapd().path("ca.pem"));
  set(ldapCertificateUserStoreParam(), "ldap://cn=admin,dc=kq,dc=test:wrong-pw-123@127.0.0.1:" +
                                           std::to_string(slapd().port()) + "/" + kSuffix);
  PubkeysLdapService service;
  log.clear();
  try {
    lookup(service, "alice", 10001);
    ADD_FAILURE() << "bound with a wrong password";
  } catch (const plat::Exception& e) {
    EXPECT_NE(std::string(e.str()).find("Invalid credentials (49)"), std::string::npos) << e.str();
    EXPECT_EQ(std::string(e.str()).find("wrong-pw-123"), std::string::npos);
  }
  EXPECT_EQ(log.count("wrong-pw-123"), 0);
  EXPECT_EQ(
      std::string(ldapCertificateUserStoreParam().getLogValueStr().c_str()).find("wrong-pw-123"),
      std::string::npos);
  // With the right one, over StartTLS.
  set(ldapCertificateUserStoreParam(),
      std::string("ldap://cn=admin,dc=kq,dc=test:") + kAdminPassword +
          "@127.0.0.1:" + std::to_string(slapd().port()) + "/" + kSuffix);
  service.handleTimeout(&service.idleTimer);
  EXPECT_EQ(lookup(service, "alice", 10001).size(), 2u);
  EXPECT_TRUE(service.cached->tlsProtected);
}

TEST_F(PubkeysLdapServiceTest, RevocationCheckersFollowTheMode) {
  PubkeysLdapService service;
  AuthorizedKeys keys;
  plat::DString text;
  service.lookupUserKeys("alice", 10001, keys, text);
  ASSERT_EQ(keys.size(), 2u);
  for (const AuthorizedKey& k : keys) EXPECT_FALSE(k.revocationChecker);

  // Unless a test puts in its own, each key carries the real checker.
  set(ldapCertificateRevocationParam(), "Enforce");
  keys.clear();
  service.lookupUserKeys("alice", 10001, keys, text);
  ASSERT_EQ(keys.size(), 2u);
  for (const AuthorizedKey& k : keys)
    EXPECT_TRUE(dynamic_cast<LdapRevocationChecker*>(k.revocationChecker.get()));

  static std::vector<std::string> made;
  made.clear();
  setRevocationCheckerMaker([](const ssl::SslCertChain& chain, RevocationMode mode,
                               PubkeysLdapService* svc, int limit) -> PubkeyRevocationChecker* {
    made.push_back(std::string(chain.front()->subjectName().c_str()) + " < " +
                   chain.back()->subjectName().c_str() + " mode " + std::to_string(mode) +
                   " limit " + std::to_string(limit) + (svc->trustManager() ? " tm" : ""));
    struct Pass : PubkeyRevocationChecker {
      void check(PubkeyRevocationCheckerCallback* cb) override { cb->revocationResult(nullptr); }
    };
    return new Pass;
  });
  set(ldapCertificateRevocationParam(), "EnforceOcsp");
  set(ldapCertificateCrlLimitParam(), "65536");
  keys.clear();
  service.lookupUserKeys("alice", 10001, keys, text);
  EXPECT_EQ(made,
            (std::vector<std::string>{"CN=alice < CN=KQ Test Root mode 0 limit 65536 tm",
                                      "CN=alice second < CN=KQ Test Root mode 0 limit 65536 tm"}));
  EXPECT_EQ(service.revocations.crlMaxEntries, 25);
  EXPECT_EQ(service.revocations.ocspLifetimeMs, 300000);
  ASSERT_TRUE(service.httpClient);
}

TEST_F(PubkeysLdapServiceTest, DefaultsNameTheMachinesOwnDomain) {
  for (plat::StringParameter* p :
       {&ldapCertificateUserStoreParam(), &ldapCertificateTrustStoreParam(),
        &ldapCertificateIntermediateStoreParam()})
    p->unsetParam(plat::kPriorityPreference, false);
  PubkeysLdapService::setActiveDirectoryDefaults();
  std::string host(os::getFullHostName().c_str());
  std::string dn;
  for (size_t dot = host.find('.'); dot != std::string::npos;) {
    size_t next = host.find('.', dot + 1);
    dn += (dn.empty() ? "DC=" : ",DC=") + host.substr(dot + 1, next - dot - 1);
    dot = next;
  }
  EXPECT_EQ(std::string(ldapCertificateUserStoreParam().c_str()), "ldap://GSSAPI@/CN=Users," + dn);
  EXPECT_EQ(std::string(ldapCertificateTrustStoreParam().c_str()),
            "ldap://GSSAPI@/CN=NTAuthCertificates,CN=Public Key "
            "Services,CN=Services,CN=Configuration," +
                dn);
  EXPECT_EQ(std::string(ldapCertificateIntermediateStoreParam().c_str()),
            "ldap://GSSAPI@/CN=AIA,CN=Public Key Services,CN=Services,CN=Configuration," + dn);
  // A value set by the administrator keeps taking precedence.
  set(ldapCertificateUserStoreParam(), slapd().url() + "/" + kSuffix);
  PubkeysLdapService::setActiveDirectoryDefaults();
  EXPECT_EQ(std::string(ldapCertificateUserStoreParam().c_str()), slapd().url() + "/" + kSuffix);
  EXPECT_TRUE(PubkeysLdapService::isConfigured());
}

// The Unix verifier with the service: a real account whose directory entry
// holds alice's certificates.
TEST_F(PubkeysLdapServiceTest, TheUnixVerifierTakesTheAccountsDirectoryKeys) {
  kqauth::test::useEnglishAndAllLetters();
  std::string user = "kqld" + std::to_string(getpid());
  ASSERT_TRUE(test::shell("useradd -M -N -d /nonexistent " + user));
  struct Remove {
    std::string user;
    ~Remove() { test::shell("userdel -f " + user); }
  } remove{user};
  ASSERT_TRUE(slapd().putAccount(user, {slapd().pem("alice")}));

  PubkeyVerifierUnix verifier;
  KeyCache cache;
  KeyIdList listed = verifier.findKeys({}, user.c_str(), cache);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(hashOf(listed[0]->sha256), keyHash("alice"));

  using Done = RecordingVerifierCallback;
  auto presented = [&](const char* certName) {
    UserKey key;
    key.user = plat::String(user.c_str());
    key.setFromCertificate(*ssl::SslCertificate::fromPem(slapd().pem(certName).c_str()));
    return key;
  };
  {
    test::FakeConn conn;
    Done done;
    verifier.verify(&conn, presented("alice"), cache, &done);
    EXPECT_EQ(done.calls, 1);
    EXPECT_TRUE(done.session);
    EXPECT_EQ(conn.closedWith, "");
  }
  {
    // Another key of a trusted CA, not the account's own.
    test::FakeConn conn;
    Done done;
    verifier.verify(&conn, presented("alice2"), cache, &done);
    EXPECT_EQ(done.calls, 1);
    EXPECT_FALSE(done.session);
  }
  {
    // Revocation on: the real checker runs, and a certificate that names no
    // OCSP responder and no CRL has nothing to be checked against.
    set(ldapCertificateRevocationParam(), "Enforce");
    KeyCache fresh;
    test::FakeConn conn;
    Done done;
    verifier.verify(&conn, presented("alice"), fresh, &done);
    EXPECT_EQ(done.calls, 1);
    EXPECT_TRUE(done.session);
    EXPECT_EQ(conn.closedWith, "");
  }
}

}  // namespace
}  // namespace pubKey
