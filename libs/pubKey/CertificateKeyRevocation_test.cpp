// A directory certificate's key through the verifier with its real
// revocation check: good and "unknown then not on the CRL" log on, a
// revoked one is refused with the revocation failure, a silent OCSP
// responder under EnforceOcsp closes the connection with the generic error,
// and under "Ignore" no check is made.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <memory>
#include <string>

#include "kqcore/base/http/HttpTestServer_test.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/kqauth/TestSupport_test.h"
#include "kqcore/libs/sysauth/unix/TestAccounts_test.h"
#include "libs/pubKey/FakeConn_test.h"
#include "libs/pubKey/LdapRevocationChecker.h"
#include "libs/pubKey/PubkeyVerifierUnix.h"
#include "libs/pubKey/RecordingVerifierCallback_test.h"
#include "libs/pubKey/RevocationTestPki_test.h"
#include "libs/pubKey/UserKey.h"

namespace pubKey {
namespace {

using Result = RecordingVerifierCallback;

TEST(CertificateKeyRevocationTest, TheVerifierWaitsForTheCheckAndActsOnItsOutcome) {
  if (geteuid() != 0) GTEST_SKIP() << "a test account needs root";
  kqauth::test::useEnglishAndAllLetters();
  os::AppInfo::setApp("revocationtest");
  test::RevocationPki pki;
  ASSERT_EQ(pki.error(), "");
  sysauth::test::removeStaleTestAccounts("kqcr");
  std::string user = "kqcr" + std::to_string(getpid()) + "u";
  ASSERT_TRUE(sysauth::test::run("useradd -M -N -d /nonexistent " + user));
  struct Cleanup {
    std::string user;
    ~Cleanup() { sysauth::test::run("userdel -f " + user); }
  } cleanup{user};

  httptest::ScopedProxyConfig direct;
  io::FdSelectManager loop;
  test::TestSources sources(pki.cert("root"));
  ssl::SslCertChain intermediates{pki.cert("inter")};
  test::CertificateVerifier verifier;
  verifier.directory.account = user;
  verifier.directory.sources = &sources;
  const struct {
    const char* leaf;
    uint32_t mode;
    bool session;
    const char* error;
    const char* closed;
  } cases[] = {
      {"good", kRevocationEnforce, true, "", ""},
      {"unknown", kRevocationEnforce, true, "", ""},
      {"revoked", kRevocationEnforce, false,
       "Authentication is denied because the certificate has been revoked", ""},
      {"silent", kRevocationEnforceOcsp, false, "", "An authentication error occurred"},
      // "Ignore" attaches no checker: even a revoked certificate logs on.
      {"unkrev", kRevocationIgnore, true, "", ""},
  };
  constexpr size_t n = std::size(cases);
  for (const auto& c : cases) {
    verifier.directory.certificates.emplace_back(
        sources.trust->validate(pki.cert(c.leaf), &intermediates, ssl::verifyClockNow()), c.mode);
  }
  // All at once, each on a connection of its own.
  KeyCache cache;
  test::FakeConn conns[n];
  Result results[n];
  for (size_t i = 0; i < n; i++) {
    UserKey key;
    key.setFromCertificate(*pki.cert(cases[i].leaf));
    key.user = plat::String(user.c_str());
    verifier.verify(&conns[i], key, cache, &results[i]);
  }
  EXPECT_EQ(verifier.pendingCount(), n - 1);
  EXPECT_TRUE(results[n - 1].session);
  ASSERT_TRUE(iotest::runUntil(
      loop, [&] { return verifier.pendingCount() == 0; }, 60000));
  for (size_t i = 0; i < n; i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.leaf);
    EXPECT_EQ(results[i].calls, *c.closed ? 0 : 1);
    EXPECT_EQ(results[i].session != nullptr, c.session);
    EXPECT_EQ(results[i].error, c.error);
    if (*c.closed) {
      EXPECT_NE(conns[i].closedWith.find(c.closed), std::string::npos) << conns[i].closedWith;
    } else {
      EXPECT_EQ(conns[i].closedWith, "");
    }
  }
}

}  // namespace
}  // namespace pubKey
