// The revocation checker against real sources: CRLs over HTTP and OCSP
// answers by `openssl ocsp`, from a server the test starts on a loopback
// port, a responder that never answers, a port nobody listens on, CRLs from
// a directory stand-in that records where it was asked, and `openssl ocsp`
// as a responder of its own with a CRL in a real slapd behind it. Each
// outcome is checked with its log lines.
#include "libs/pubKey/LdapRevocationChecker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/http/HttpTestServer_test.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/LogDestMem.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/libs/kqauth/TestSupport_test.h"
#include "kqcore/libs/ssl/SslException.h"
#include "kqcore/libs/ssl/SslSettings.h"
#include "kqcore/libs/ssl/SslTrustManager.h"
#include "libs/pubKey/LdapSettings.h"
#include "libs/pubKey/LdapUri.h"
#include "libs/pubKey/PubkeysLdapService.h"
#include "libs/pubKey/RevocationTestPki_test.h"
#include "libs/pubKey/TestSlapd_test.h"

namespace pubKey {
namespace {

struct Outcome : PubkeyRevocationCheckerCallback {
  void revocationResult(const plat::Exception* error) override {
    calls++;
    if (!error) return;
    text = error->str();
    revoked = dynamic_cast<const rfb::ConnClose*>(error) != nullptr;
    if (const auto* ssl = dynamic_cast<const ssl::SslException*>(error)) code = int(ssl->code());
  }
  int calls = 0;
  std::string text;
  bool revoked = false;
  int code = -1;
};

constexpr const char* kRevokedText =
    "Authentication is denied because the certificate has been revoked";
constexpr const char* kNotFetched = "X.509 Error: Revocation information could not be fetched";

using test::TestSources;

class LdapRevocationCheckerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kqauth::test::useEnglishAndAllLetters();
    os::AppInfo::setApp("revocationtest");
    pki_ = new test::RevocationPki;
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(pki_->error(), "");
    root_ = pki_->cert("root");
    inter_ = pki_->cert("inter");
    sources_ = std::make_unique<TestSources>(root_);
    plat::LogDestMem::instance().clear();
  }
  void TearDown() override {
    ldapCertificateUserStoreParam().unsetParam(plat::kPriorityPreference, false);
  }

  // The verified chain of a leaf: leaf, intermediate, root.
  ssl::SslCertChain chainOf(const std::string& leaf) {
    ssl::SslCertChain intermediates{inter_};
    return sources_->trust->validate(pki_->cert(leaf), &intermediates, ssl::verifyClockNow());
  }
  std::unique_ptr<LdapRevocationChecker> checker(const std::string& leaf, uint32_t mode,
                                                 RevocationSources* sources = nullptr) {
    return std::make_unique<LdapRevocationChecker>(
        chainOf(leaf), mode, sources ? sources : sources_.get(), kDefaultCrlLimit);
  }
  Outcome run(LdapRevocationChecker& c, int deadlineMs = 30000) {
    Outcome outcome;
    c.check(&outcome);
    EXPECT_TRUE(iotest::runUntil(
        loop_, [&] { return outcome.calls > 0; }, deadlineMs));
    EXPECT_EQ(outcome.calls, 1);
    return outcome;
  }
  // The checker's log lines since the last call, without the address.
  static std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    for (const plat::LogDestMem::Entry& e : plat::LogDestMem::instance().entries()) {
      if (std::string(e.srcName.c_str()) != "RevocationChecker") continue;
      std::string text = e.text.c_str();
      size_t end = text.find("] ");
      lines.push_back(end == std::string::npos ? text : text.substr(end + 2));
    }
    plat::LogDestMem::instance().clear();
    return lines;
  }
  // Whether `want` appear in that order among the lines.
  static ::testing::AssertionResult inOrder(const std::vector<std::string>& lines,
                                            const std::vector<std::string>& want) {
    size_t at = 0;
    for (const std::string& w : want) {
      while (at < lines.size() && lines[at].find(w) == std::string::npos) at++;
      if (at == lines.size()) {
        std::string all;
        for (const std::string& l : lines) all += "\n  " + l;
        return ::testing::AssertionFailure() << "missing \"" << w << "\" in:" << all;
      }
      at++;
    }
    return ::testing::AssertionSuccess();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(pki_->httpPort()) + path;
  }

  static test::RevocationPki* pki_;
  httptest::ScopedProxyConfig direct_;
  io::FdSelectManager loop_;
  ssl::SslCertificatePtr root_, inter_;
  std::unique_ptr<TestSources> sources_;
};

test::RevocationPki* LdapRevocationCheckerTest::pki_ = nullptr;

TEST_F(LdapRevocationCheckerTest, TheIntermediateIsCheckedByItsCrlThenTheLeafByOcsp) {
  auto c = checker("good", kRevocationEnforce);
  Outcome outcome = run(*c);
  EXPECT_EQ(outcome.text, "");
  EXPECT_TRUE(
      inOrder(logLines(), {
                              "Checking revocation of chain \"CN=good\" up to \"CN=Test Root\"...",
                              "  Checking revocation of certificate \"CN=Test Intermediate\"",
                              "    Trying CRL: " + url("/root.crl"),
                              "    Certificate not revoked",
                              "  Checking revocation of certificate \"CN=good\"",
                              "    Trying OCSP responder: " + url("/ocsp"),
                              "    Certificate not revoked",
                              "  Chain not revoked",
                          }));
  // A second check takes both answers from the cache, and checks the whole
  // chain again rather than passing what the first one consumed.
  outcome = run(*c);
  EXPECT_EQ(outcome.text, "");
  EXPECT_TRUE(inOrder(logLines(), {
                                      "    Using cached CRL: " + url("/root.crl"),
                                      "    Using cached OCSP response: " + url("/ocsp"),
                                      "  Chain not revoked",
                                  }));
}

TEST_F(LdapRevocationCheckerTest, TheAnswerMustCarryTheNonceSent) {
  // Through the HTTP server's per-request run and from `openssl ocsp -port`.
  ASSERT_EQ(pki_->startOcspResponder(LOOPBACK_BIND_PATH), "");
  (void)ssl::ocspNonce();
  for (const char* leaf : {"good", "ocspgood"}) {
    SCOPED_TRACE(leaf);
    plat::Configuration::global().set("OcspNonce", "Require", 100);
    auto c = checker(leaf, kRevocationEnforceOcsp);
    Outcome outcome = run(*c);
    plat::Configuration::global().set("OcspNonce", "None", 100);
    EXPECT_EQ(outcome.text, "");
    EXPECT_TRUE(
        inOrder(logLines(), {"    Trying OCSP responder: ", "    Certificate not revoked"}));
  }
}

TEST_F(LdapRevocationCheckerTest, OutcomesByAnswerAndMode) {
  const struct {
    const char* leaf;
    uint32_t mode;
    const char* error;  // "" passes, "revoked", else the start of the error
    std::vector<std::string> lines;
  } cases[] = {
      {"revoked", kRevocationEnforce, "revoked", {"    Certificate revoked (\"CN=revoked\")"}},
      {"revoked", kRevocationCheckIfAvailable, "revoked", {"    Certificate revoked"}},
      // "unknown" leads on to the CRLs, which pass one and revoke the other.
      {"unknown",
       kRevocationEnforce,
       "",
       {"    OCSP responder returned 'Unknown' status",
        "    Ran out of OCSP responders to try (trying CRLs)",
        "    Trying CRL: ", "    Certificate not revoked", "  Chain not revoked"}},
      {"unkrev",
       kRevocationEnforce,
       "revoked",
       {"    OCSP responder returned 'Unknown' status",
        "    Trying CRL: ", "    Certificate revoked (\"CN=unkrev\")"}},
      {"unknown",
       kRevocationEnforceOcsp,
       kNotFetched,
       {"    OCSP responder returned 'Unknown' status",
        "    Ran out of OCSP responders to try (aborting)"}},
      {"unknown", kRevocationCheckIfAvailable, "", {"  Chain not revoked"}},
      // No revocation source at all passes in every mode.
      {"none", kRevocationEnforceOcsp, "", {"  Chain not revoked"}},
      {"none", kRevocationEnforce, "", {"  Chain not revoked"}},
      {"none", kRevocationCheckIfAvailable, "", {"  Chain not revoked"}},
      // A 404 is a failed fetch: the next location is tried.
      {"crl404",
       kRevocationEnforce,
       "",
       {"    Failed to fetch CRL: ", "    Trying CRL: ", "    Certificate not revoked",
        "  Chain not revoked"}},
      // An unreachable responder is passed over (the certificate's ftp
      // responder never reaches the checker).
      {"multi",
       kRevocationEnforce,
       "",
       {"    Failed to fetch OCSP response: ", "    Trying OCSP responder: ",
        "    Certificate not revoked"}},
      // Nothing to be had: fatal unless the mode allows it.
      {"crlmissing",
       kRevocationEnforce,
       kNotFetched,
       {"    Failed to fetch OCSP response: ",
        "    Ran out of OCSP responders to try (trying CRLs)",
        "    Failed to fetch CRL: ", "    Ran out of CRLs to try (aborting)"}},
      {"crlmissing",
       kRevocationCheckIfAvailable,
       "",
       {"    Ran out of CRLs to try (skipping)", "  Chain not revoked"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.leaf) + " in mode " + std::to_string(c.mode));
    TestSources fresh(root_);
    auto check = checker(c.leaf, c.mode, &fresh);
    Outcome outcome = run(*check);
    if (std::string(c.error) == "revoked") {
      EXPECT_TRUE(outcome.revoked);
      EXPECT_EQ(outcome.text, kRevokedText);
    } else if (*c.error) {
      EXPECT_FALSE(outcome.revoked);
      EXPECT_EQ(outcome.text.rfind(c.error, 0), 0u) << outcome.text;
      EXPECT_EQ(outcome.code, int(ssl::kRevocationNotFetched));
    } else {
      EXPECT_EQ(outcome.calls, 1);
      EXPECT_EQ(outcome.text, "");
    }
    EXPECT_TRUE(inOrder(logLines(), c.lines));
  }
}

TEST_F(LdapRevocationCheckerTest, TheFinalErrorEndsWithTheLastFailure) {
  auto c = checker("crlmissing", kRevocationEnforce);
  Outcome outcome = run(*c);
  EXPECT_EQ(outcome.text.rfind(std::string(kNotFetched) + ". Last error: ", 0), 0u) << outcome.text;
  EXPECT_NE(outcome.text.find("404"), std::string::npos) << outcome.text;
}

TEST_F(LdapRevocationCheckerTest, ASilentResponderFailsEnforceOcspWhileEnforceFallsBackToTheCrl) {
  // Both wait out the 20-second OCSP time-out side by side.
  auto strict = checker("silent", kRevocationEnforceOcsp);
  auto lenient = checker("silent", kRevocationEnforce);
  Outcome strictOutcome, lenientOutcome;
  plat::Time began = plat::getMonoTime();
  strict->check(&strictOutcome);
  lenient->check(&lenientOutcome);
  ASSERT_TRUE(iotest::runUntil(
      loop_, [&] { return strictOutcome.calls > 0 && lenientOutcome.calls > 0; }, 60000));
  EXPECT_GE(plat::getMonoTime() - began, plat::Time(19000) * 10000);
  EXPECT_EQ(strictOutcome.code, int(ssl::kRevocationNotFetched));
  EXPECT_EQ(strictOutcome.text.rfind(kNotFetched, 0), 0u) << strictOutcome.text;
  EXPECT_EQ(lenientOutcome.text, "");
  EXPECT_TRUE(inOrder(logLines(), {
                                      "    Failed to fetch OCSP response: ",
                                      "    Ran out of OCSP responders to try (aborting)",
                                  }));
}

TEST_F(LdapRevocationCheckerTest, CrlsFromTheDirectory) {
  const std::vector<uint8_t> crl = pki_->der("inter.crl");
  const struct {
    const char* leaf;
    const char* store;
    std::vector<std::vector<uint8_t>> values;
    const char* directoryError;
    const char* error;
    const char* searched;
  } cases[] = {
      // A location without host goes to the store's server with its bind.
      {"ldapcrl",
       "ldap://cn=admin:secret@dir.test/dc=test",
       {crl},
       "",
       "",
       "ldap://cn=admin:secret@dir.test:389/CN=CRL,DC=test?certificateRevocationList 42"},
      {"ldaprev",
       "ldap://cn=admin:secret@dir.test/dc=test",
       {crl},
       "",
       "revoked",
       "ldap://cn=admin:secret@dir.test:389/CN=CRL,DC=test?certificateRevocationList 42"},
      {"ldapcrl",
       "ldaps://GSSAPI@dir.test:1636/dc=test",
       {crl},
       "",
       "",
       "ldaps://GSSAPI:@dir.test:1636/CN=CRL,DC=test?certificateRevocationList 42"},
      // Without a store the library's default server is asked, anonymously.
      {"ldapcrl",
       "",
       {crl},
       "",
       "",
       "ldap://:@<default>:-1/CN=CRL,DC=test?certificateRevocationList 42"},
      {"ldapcrl", "ldap://dir.test/", {}, "", kNotFetched, "ldap://"},
      {"ldapcrl", "ldap://dir.test/", {}, "directory down", kNotFetched, "ldap://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.leaf) + " with store " + c.store);
    // Set even when empty: another test may have put the domain's default
    // in place.
    ldapCertificateUserStoreParam().setParam(c.store, plat::kPriorityPreference);
    TestSources sources(root_);
    sources.values = c.values;
    sources.directoryError = c.directoryError;
    auto check = checker(c.leaf, kRevocationEnforce, &sources);
    Outcome outcome = run(*check);
    ASSERT_EQ(sources.searched.size(), 1u);
    EXPECT_EQ(sources.searched[0].rfind(c.searched, 0), 0u) << sources.searched[0];
    if (std::string(c.error) == "revoked") {
      EXPECT_EQ(outcome.text, kRevokedText);
    } else {
      EXPECT_EQ(outcome.text.rfind(c.error, 0), 0u) << outcome.text;
    }
    std::vector<std::string> lines = logLines();
    EXPECT_TRUE(inOrder(lines, {"    Trying CRL: ldap:///CN=CRL%2CDC=test"}));
    if (!c.values.empty()) {
      // Fetched once: the next check finds it cached.
      run(*check);
      EXPECT_EQ(sources.searched.size(), 1u);
      EXPECT_TRUE(inOrder(logLines(), {"    Using cached CRL: ldap:///CN=CRL%2CDC=test"}));
    }
  }
}

// What the server does: the key service is the source, the OCSP responder
// is `openssl ocsp` itself, and the CRL location without a host takes the
// user store's slapd and bind. A responder's "unknown" leads on to the CRL
// entry; where the directory holds none, Enforce fails and CheckIfAvailable
// lets the key pass.
TEST_F(LdapRevocationCheckerTest, UnknownAnswersOfARealResponderLeadToTheCrlInARealDirectory) {
  test::TestSlapd& slapd = test::TestSlapd::shared();
  if (!slapd.ok()) GTEST_SKIP() << slapd.error();
  ASSERT_EQ(pki_->startOcspResponder(LOOPBACK_BIND_PATH), "");
  const std::string crlDn = std::string("cn=crl,") + test::kSuffix;
  test::TestSlapd::EntryRemover removeEntry{slapd, crlDn};
  test::ScopedSetting store(ldapCertificateUserStoreParam(),
                            std::string("ldap://") + test::kAdminDn + ":" + test::kAdminPassword +
                                "@127.0.0.1:" + std::to_string(slapd.port()) + "/ou=people," +
                                test::kSuffix);
  test::ScopedSetting trust(ldapCertificateTrustStoreParam(), "file://" + pki_->path("root.pem"));
  test::ScopedSetting intermediates(ldapCertificateIntermediateStoreParam(), "");
  const std::string responder = "http://127.0.0.1:" + std::to_string(pki_->ocspPort()) + "/";
  const std::string location = "ldap:///cn=crl%2Cdc=kq%2Cdc=test";
  const struct {
    const char* leaf;
    bool crlInDirectory;
    uint32_t mode;
    const char* error;  // "revoked", or the start of the failure
    std::vector<std::string> lines;
  } cases[] = {
      {"ocspgood", true, kRevocationEnforce, "", {"Certificate not revoked", "Chain not revoked"}},
      {"ocsprevoked", true, kRevocationEnforce, "revoked", {"Certificate revoked"}},
      {"unknowndir",
       true,
       kRevocationEnforce,
       "",
       {"OCSP responder returned 'Unknown' status", "Trying CRL: " + location,
        "Certificate not revoked", "Chain not revoked"}},
      {"unkrevdir",
       true,
       kRevocationEnforce,
       "revoked",
       {"OCSP responder returned 'Unknown' status", "Trying CRL: " + location,
        "Certificate revoked (\"CN=unkrevdir\")"}},
      {"unknowndir",
       false,
       kRevocationEnforce,
       kNotFetched,
       {"Trying CRL: " + location, "Failed to fetch CRL: ", "Ran out of CRLs to try (aborting)"}},
      {"unkrevdir",
       false,
       kRevocationCheckIfAvailable,
       "",
       {"Trying CRL: " + location, "Failed to fetch CRL: ", "Ran out of CRLs to try (skipping)",
        "Chain not revoked"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.leaf) + (c.crlInDirectory ? " with" : " without") +
                 " the CRL in the directory");
    if (c.crlInDirectory) {
      ASSERT_TRUE(slapd.replaceEntry(crlDn, slapd.crlEntry("crl", pki_->read("inter.crl.pem"))));
    } else {
      slapd.removeEntry(crlDn);
    }
    // A service of its own each time: nothing cached.
    PubkeysLdapService service;
    auto check = checker(c.leaf, c.mode, &service);
    Outcome outcome = run(*check);
    if (std::string(c.error) == "revoked") {
      EXPECT_EQ(outcome.text, kRevokedText);
    } else {
      EXPECT_EQ(outcome.text.rfind(c.error, 0), 0u) << outcome.text;
    }
    std::vector<std::string> want = {
        "Checking revocation of certificate \"CN=" + std::string(c.leaf) + "\"",
        "Trying OCSP responder: " + responder};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    std::vector<std::string> lines = logLines();
    EXPECT_TRUE(inOrder(lines, want));
    // An answer of the responder ends the leaf's check.
    bool askedCrl = false;
    for (const std::string& l : lines) askedCrl |= l.find("Trying CRL: ldap:") != std::string::npos;
    EXPECT_EQ(askedCrl, std::string(c.leaf).rfind("ocsp", 0) != 0);
  }
}

TEST_F(LdapRevocationCheckerTest, WithoutAClientTheCheckFailsRatherThanPasses) {
  // The stores failed to reload when the key was read.
  TestSources unloaded(root_, false);
  auto c = checker("good", kRevocationCheckIfAvailable, &unloaded);
  Outcome outcome = run(*c);
  EXPECT_EQ(outcome.code, int(ssl::kRevocationNotFetched));
  EXPECT_EQ(outcome.text.rfind(kNotFetched, 0), 0u) << outcome.text;
  // A checker keeps the client it was made with when the service drops it.
  auto kept = checker("good", kRevocationEnforce);
  sources_->client.reset();
  EXPECT_EQ(run(*kept).text, "");
}

TEST_F(LdapRevocationCheckerTest, TheOutcomeMayDestroyTheChecker) {
  // As the verifier may when it drops the last hold on the key: inside
  // check (nothing to fetch), inside an HTTP answer, and after a revocation.
  struct Dropping : Outcome {
    void revocationResult(const plat::Exception* error) override {
      Outcome::revocationResult(error);
      owned.reset();
    }
    std::unique_ptr<LdapRevocationChecker> owned;
  };
  for (const char* leaf : {"none", "good", "revoked"}) {
    SCOPED_TRACE(leaf);
    TestSources fresh(root_);
    Dropping outcome;
    outcome.owned = checker(leaf, kRevocationEnforce, &fresh);
    outcome.owned->check(&outcome);
    ASSERT_TRUE(iotest::runUntil(loop_, [&] { return outcome.calls > 0; }));
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.owned);
    EXPECT_EQ(outcome.revoked, std::string(leaf) == "revoked");
  }
}

TEST_F(LdapRevocationCheckerTest, DestroyingTheCheckerAbandonsItsRequest) {
  Outcome outcome;
  {
    auto c = checker("silent", kRevocationEnforce);
    c->check(&outcome);
    loop_.processEvents(200);
  }
  loop_.processEvents(200);
  EXPECT_EQ(outcome.calls, 0);
}

TEST(LdapRevocationCheckerLimits, CrlTimeOutFollowsTheLimit) {
  const struct {
    int limit, seconds;
  } cases[] = {{kDefaultCrlLimit, 42}, {16384, 1}, {622592 * 2 - 1, 1}, {1073741824, 1724}};
  for (const auto& c : cases)
    EXPECT_EQ(LdapRevocationChecker::crlFetchTimeout(c.limit), c.seconds) << c.limit;
}

}  // namespace
}  // namespace pubKey
