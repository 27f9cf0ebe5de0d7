/*
 * Checks name matching on literal names first, then runs the hostname, usage and combined
 * verifiers on certificates taken by name from a shared test PKI. The chain tests go through a
 * helper that turns the outcome into a number: the SslException code, or 999 for acceptance. A
 * wrong host is expected to give 9 and a wrong usage 6.
 */
#include "kqcore/libs/ssl/SslVerifier.h"

#include <gtest/gtest.h>

#include "kqcore/libs/ssl/SslException.h"
#include "kqcore/libs/ssl/SslTestUtil_test.h"

namespace {

using ssltest::Pki;

// A wildcard stands for exactly one label, so *.a.b takes x.a.b but neither a.b nor y.x.a.b. The
// one-label name "host" is refused even against itself while localhost passes, and an empty label
// or a trailing dot in the pattern spoils the match.
TEST(SslVerifierTest, NamePatterns) {
  struct Case {
    const char* host;
    const char* pattern;
    bool match;
  } cases[] = {
      {"x.a.b", "*.a.b", true},         {"a.b", "*.a.b", false},   {"y.x.a.b", "*.a.b", false},
      {"wx.a.b", "w*.a.b", false},      {"x.y.b", "x.*.b", false}, {"a.b", "*.b", false},
      {"localhost", "localhost", true}, {"host", "host", false},   {"X.a.b", "x.a.b", true},
      {"x.A.B", "*.a.b", true},  // ASCII case is ignored
      {"x.a.b", "x.a.b.", false},       {"x..b", "x..b", false},   {"x.a.b", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ssl::nameMatches(c.host, c.pattern), c.match) << c.host << " " << c.pattern;
}

TEST(SslVerifierTest, HostsAgainstAlternativeNamesAndCommonName) {
  using N = ssl::SslAltName;
  ssl::SslAltNames ipOnly = {{N::kIp, plat::String("10.0.0.1"), plat::String()}};
  EXPECT_TRUE(ssl::hostMatches("10.0.0.1", ipOnly, "x.a.b"));
  EXPECT_TRUE(ssl::hostMatches("x.a.b", ipOnly, "x.a.b"));  // no dNSName: the CN decides
  EXPECT_FALSE(ssl::hostMatches("10.0.0.2", ipOnly, "10.0.0.2"));
  // One dNSName entry is enough to shut out the common name: x.a.b equals the CN here and is still
  // refused.
  ssl::SslAltNames dns = {{N::kDns, plat::String("y.a.b"), plat::String()}};
  EXPECT_FALSE(ssl::hostMatches("x.a.b", dns, "x.a.b"));
  EXPECT_FALSE(ssl::hostMatches("x.a.b", {}, nullptr));
  // The entry text has brackets and the hosts do not, and the second host is the long spelling of
  // the same address, so a plain string comparison would fail both.
  ssl::SslAltNames v6 = {{N::kIp, plat::String("[::1]"), plat::String()}};
  EXPECT_TRUE(ssl::hostMatches("::1", v6, nullptr));
  EXPECT_TRUE(ssl::hostMatches("0:0:0:0:0:0:0:1", v6, nullptr));
}

// Only SslException becomes a code. An assertion passes through, so the empty chain is tested by
// calling v.verify directly. An accepted chain leaves `detail` as it was.
uint32_t verify(ssl::SslVerifier& v, std::vector<std::string> chain, const char* endpoint,
                std::string* detail = nullptr) {
  ssl::SslCertChain certs;
  for (const std::string& n : chain) certs.push_back(Pki::instance().cert(n));
  try {
    v.verify(certs, endpoint);
  } catch (ssl::SslException& e) {
    if (detail) *detail = e.str();
    return e.code();
  }
  return 999;
}

TEST(SslVerifierTest, HostnameVerifierUsesTheLeaf) {
  ssl::SslVerifier& v = ssl::SslHostnameVerifier::instance();
  struct Case {
    const char* cert;
    const char* endpoint;
    uint32_t code;
  } cases[] = {
      {"san", "localhost::443", 999},
      {"san", "LocalHost", 999},
      {"san", "127.0.0.1::5900", 999},
      {"san", "[::1]::443", 999},
      {"san", "san.test", 9},
      {"cnonly", "localhost", 999},
      {"cnonly", "127.0.0.1", 9},
      {"ip", "127.0.0.1", 999},
      {"ip", "ip.test", 999},  // the CN, as no dNSName is listed
      {"ip", "other.test", 9},
      {"wild", "q.a.b", 999},
      {"wild", "a.b", 9},
      {"names", "a", 9},
  };
  for (const Case& c : cases)
    EXPECT_EQ(verify(v, {c.cert}, c.endpoint), c.code) << c.cert << " " << c.endpoint;
  EXPECT_THROW(v.verify({}, "localhost"), plat::AssertionFail);
}

TEST(SslVerifierTest, UsageVerifierWantsServerAuthentication) {
  ssl::SslVerifier& v = ssl::SslPublicUsageVerifier::instance();
  std::string detail;
  EXPECT_EQ(verify(v, {"san", "inter", "root"}, "localhost"), 999u);
  EXPECT_EQ(verify(v, {"clientonly", "inter"}, "localhost", &detail), 6u);
  EXPECT_EQ(detail, "X.509 Error: Certificate usage not correct: missing serverAuth ext usage");
  EXPECT_EQ(verify(v, {"names"}, "localhost", &detail), 6u);  // no extension at all
  EXPECT_EQ(verify(v, {"certsign"}, "localhost", &detail), 6u);
  EXPECT_EQ(detail,
            "X.509 Error: Certificate usage not correct: missing digitalSignature/keyEncipherment "
            "usage");
  // The leaf itself passes, as the two-certificate case below shows; it is inter_client, in the
  // middle of three, that lacks the server usage.
  EXPECT_EQ(verify(v, {"underclient", "inter_client", "root"}, "localhost", &detail), 6u);
  EXPECT_EQ(
      detail,
      "X.509 Error: Certificate usage not correct: missing intermediate serverAuth ext usage");
  // Two certificates: only the leaf is checked.
  EXPECT_EQ(verify(v, {"underclient", "inter_client"}, "localhost"), 999u);

  ssl::SslVerifier& both = ssl::SslPublicHttpsVerifier::instance();
  EXPECT_EQ(verify(both, {"clientonly"}, "other"), 9u);  // the name first
  EXPECT_EQ(verify(both, {"clientonly"}, "localhost"), 6u);
}

}  // namespace
