#include "kqcore/libs/ssl/SslTrustManager.h"

#include <gtest/gtest.h>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/libs/ssl/SslException.h"
#include "kqcore/libs/ssl/SslTestUtil_test.h"

namespace {

using ssltest::Pki;

struct Result {
  uint32_t code = 999;  // 999: accepted
  std::vector<std::string> subjects;
};

Result validate(ssl::SslTrustManager& tm, const char* leaf, std::vector<std::string> inters,
                plat::Time when = plat::getTime()) {
  ssl::SslCertChain intermediates;
  for (const std::string& n : inters) intermediates.push_back(Pki::instance().cert(n));
  Result r;
  try {
    for (const ssl::SslCertificatePtr& c :
         tm.validate(Pki::instance().cert(leaf), &intermediates, when))
      r.subjects.push_back(c->subjectName().c_str());
  } catch (ssl::SslException& e) {
    r.code = e.code();
  }
  return r;
}

std::unique_ptr<ssl::SslTrustManager> rootTrust() {
  return ssl::SslTrustManager::create(Pki::instance().lookup({"root"}));
}

TEST(SslTrustManagerTest, ChainsEndAtTheTrustedRoot) {
  auto tm = rootTrust();
  Result direct = validate(*tm, "inter", {});
  EXPECT_EQ(direct.code, 999u);
  EXPECT_EQ(direct.subjects, (std::vector<std::string>{"CN=Test Intermediate", "CN=Test Root"}));
  // Leaf, intermediate and the root as a server sends them.
  Result full = validate(*tm, "san", {"root", "inter"});
  EXPECT_EQ(full.subjects,
            (std::vector<std::string>{"CN=san.test", "CN=Test Intermediate", "CN=Test Root"}));
  // An intermediate found in the lookup serves as well.
  auto withInter = ssl::SslTrustManager::create(Pki::instance().lookup({"root", "inter"}));
  EXPECT_EQ(validate(*withInter, "san", {}).subjects.size(), 3u);
}

TEST(SslTrustManagerTest, RejectionCodes) {
  auto tm = rootTrust();
  struct Case {
    const char* leaf;
    std::vector<std::string> inters;
    uint32_t code;
  } cases[] = {
      {"self", {}, 4},                  // self-signed, not in the store
      {"san", {}, 3},                   // issuer unknown
      {"expired", {"inter"}, 2},        //
      {"future", {"inter"}, 1},         //
      {"underold", {"inter_old"}, 2},   // expired intermediate
      {"sha1leaf", {"inter_sha1"}, 7},  // SHA-1 signature below the profile
  };
  for (const Case& c : cases) EXPECT_EQ(validate(*tm, c.leaf, c.inters).code, c.code) << c.leaf;
  // The relaxed profile accepts SHA-1.
  tm->strongProfile = 0;
  EXPECT_EQ(validate(*tm, "sha1leaf", {"inter_sha1"}).code, 999u);
}

TEST(SslTrustManagerTest, ValidationAtAGivenTime) {
  auto tm = rootTrust();
  plat::Time july2020 = plat::timeFromUnix(1593561600);
  EXPECT_EQ(validate(*tm, "underold", {"inter_old"}, july2020).code, 999u);
  EXPECT_EQ(validate(*tm, "expired", {"inter"}, july2020).code, 999u);
  EXPECT_EQ(validate(*tm, "san", {"inter"}, july2020).code, 999u);
  // Not yet valid then; and the clock is the real one again after a failure.
  EXPECT_EQ(validate(*tm, "future", {"inter"}, july2020).code, 1u);
  EXPECT_EQ(validate(*tm, "expired", {"inter"}).code, 2u);
  EXPECT_EQ(ssl::verifyClockNow() / plat::kTimeUnitsPerSec,
            plat::getTime() / plat::kTimeUnitsPerSec);
}

class ThrowingLookup : public ssl::SslCertLookup {
 public:
  ssl::SslCertificatePtr find(ssl::DerBytes) override { throw plat::Exception("store broken"); }
};

TEST(SslTrustManagerTest, AFailingStoreFailsTheVerification) {
  iotest::ScopedLog log("MbedTlsTrustManager:iotest:100");
  auto tm = ssl::SslTrustManager::create(std::make_unique<ThrowingLookup>());
  EXPECT_EQ(validate(*tm, "san", {"inter"}).code, 0u);
  EXPECT_EQ(iotest::CaptureDest::instance().count("MbedTlsTrustManager", "ssl error: store broken"),
            1);
}

}  // namespace
