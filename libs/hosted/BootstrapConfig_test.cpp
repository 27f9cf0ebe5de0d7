#include "libs/hosted/BootstrapConfig.h"

#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <string>

#include "kqcore/libs/ssl/SslTrustManager.h"
#include "libs/hosted/BootstrapTestUtil_test.h"
#include "libs/hosted/HostedException.h"

namespace hosted {
namespace {

using namespace hosted::test;

// "ok" or the message of the Bootstrap error.
std::string outcome(const std::string& bytes, bool withTrust, const char* url, bool requireSigned,
                    std::unique_ptr<BootstrapConfig>* made = nullptr) {
  std::unique_ptr<ssl::SslTrustManager> trust = Pki::instance().trust();
  plat::MBuf<unsigned char> buf(reinterpret_cast<const unsigned char*>(bytes.data()),
                                int(bytes.size()));
  try {
    auto config = std::make_unique<BootstrapConfig>(buf, withTrust ? trust.get() : nullptr, url,
                                                    requireSigned);
    if (made) *made = std::move(config);
    return "ok";
  } catch (HostedException& e) {
    EXPECT_EQ(e.kind(), HostedException::kBootstrap);
    return e.str();
  }
}

class BootstrapConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Pki::instance().ok())
      GTEST_SKIP() << "the openssl command could not make the test certificates";
  }
};

void flipInUri(std::string& bytes) {
  size_t at = bytes.find("b1.test");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 1] = '2';
}

TEST_F(BootstrapConfigTest, SignedConfigurations) {
  const char* const good = "https://localhost/bootstrap/1.2/configuration/3";
  struct Row {
    const char* name;
    std::function<void(Recipe&)> change;
    const char* url;
    bool requireSigned;
    const char* message;
  } rows[] = {
      {"good chain", [](Recipe&) {}, good, true, "ok"},
      {"good chain, numeric host", [](Recipe&) {}, "https://127.0.0.1:8443/b", true, "ok"},
      {"signed is verified even when not required", [](Recipe&) {}, good, false, "ok"},
      {"wrong CA",
       [](Recipe& s) {
         s.signer = "other";
         s.chain = "other";
       },
       good, true, "Hosted Bootstrap error: Untrusted Bootstrap certificate"},
      {"wrong host for the source URL", [](Recipe&) {}, "https://elsewhere.test/b", true,
       "Hosted Bootstrap error: Bootstrap certificate not valid for URL"},
      {"expired leaf",
       [](Recipe& s) {
         s.signer = "expired";
         s.chain = "expired inter";
       },
       good, true, "Hosted Bootstrap error: Untrusted Bootstrap certificate"},
      {"no serverAuth",
       [](Recipe& s) {
         s.signer = "clientonly";
         s.chain = "clientonly inter";
       },
       good, true, "Hosted Bootstrap error: Bootstrap certificate not valid for URL"},
      {"no intermediate", [](Recipe& s) { s.chain = "signer"; }, good, true,
       "Hosted Bootstrap error: Untrusted Bootstrap certificate"},
      {"no certificate", [](Recipe& s) { s.chain = ""; }, good, true,
       "Hosted Bootstrap error: Package has no issuing certificate"},
      {"signed by another key", [](Recipe& s) { s.signer = "expired"; }, good, true,
       "Hosted Bootstrap error: Invalid signature"},
      {"unsupported algorithm", [](Recipe& s) { s.algorithm = "tvq/rsapss-sha1"; }, good, true,
       "Hosted Bootstrap error: Signed with unsupported algorithm"},
      {"algorithm with a suffix", [](Recipe& s) { s.algorithm = "tvq/rsapss-sha256x"; }, good, true,
       "Hosted Bootstrap error: Signed with unsupported algorithm"},
      {"upper-case algorithm", [](Recipe& s) { s.algorithm = "TVQ/RSAPSS-SHA256"; }, good, true,
       "ok"},
      {"flipped byte inside the signed span", [](Recipe& s) { s.tamper = flipInUri; }, good, true,
       "Hosted Bootstrap error: Invalid signature"},
      {"signature one byte short", [](Recipe& s) { s.cutSignature = true; }, good, true,
       "Hosted Bootstrap error: Invalid signature"},
      {"unsigned entry before the signed part", [](Recipe& s) { s.entryBefore = "btp/x"; }, good,
       true, "Hosted Bootstrap error: Signed data is not first in Bootstrap"},
      {"unsigned over http", [](Recipe& s) { s.sign = false; }, "http://localhost/b", true,
       "Hosted Bootstrap error: Unable to find signature for Bootstrap"},
      {"empty signature counts as unsigned",
       [](Recipe& s) {
         s.sign = false;
         s.emptySignature = true;
       },
       good, true, "Hosted Bootstrap error: Unable to find signature for Bootstrap"},
      {"unsigned, not required", [](Recipe& s) { s.sign = false; }, good, false, "ok"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Recipe s;
    r.change(s);
    std::string bytes = makeConfig(s);
    std::unique_ptr<BootstrapConfig> config;
    EXPECT_EQ(outcome(bytes, true, r.url, r.requireSigned, &config), r.message);
    if (config) {
      EXPECT_EQ(config->isSigned(), s.sign);
      ASSERT_EQ(config->bootstrapUris().size(), 2u);
      EXPECT_STREQ(config->bootstrapUris()[0], "https://b1.test/bootstrap/1.2/configuration");
    }
  }
  // Without trust or source a signed configuration cannot be verified.
  std::string bytes = makeConfig(Recipe());
  EXPECT_EQ(outcome(bytes, false, good, false),
            "Hosted Bootstrap error: Bootstrap signature unverifiable");
  EXPECT_EQ(outcome(bytes, true, nullptr, false),
            "Hosted Bootstrap error: Bootstrap signature unverifiable");
}

std::string encoded(const BedValue& v) {
  return toString(encodeBed(v));
}

// Strings placed in front of the signed part land in the string table before
// the signed bytes, so the back-references inside those bytes resolve to
// them: the same signed bytes then read as another configuration. Such a
// configuration is refused.
TEST_F(BootstrapConfigTest, AnEntryInFrontCannotChangeTheSignedMeaning) {
  Recipe s;
  // The Discovery URI repeats a bootstrap URI, so it is a back-reference.
  s.bootstrapUris = {"https://b1.test/a"};
  s.discoveryUri = "https://b1.test/a";
  std::string honest = makeConfig(s);
  rdr::Bytes span = findRawBedValue(int(honest.size()), honest.data(), "any/signed-data");
  rdr::Bytes sig = findRawBedValue(int(honest.size()), honest.data(), "any/signed-data-signature");
  BedReader alone(span.length, span.data);
  alone.addString("any/signed-data");
  decodeBed(alone, nullptr, true);

  // In front: a key taking the table's first place, then a copy of every
  // literal of the signed bytes with the shared URI swapped.
  std::string forged = "\xE0\x01\x06" + encoded(BedString("q"));
  forged += "\xE1" + encoded(BedInt(int64_t(alone.tableSize()) - 1));
  for (size_t i = 1; i < alone.tableSize(); i++) {
    std::string text(alone.tableString(i));
    forged += encoded(BedString(text == "https://b1.test/a" ? "https://evil.test/" : text.c_str()));
  }
  forged += encoded(BedString("any/signed-data"));
  forged += std::string(reinterpret_cast<const char*>(span.data), size_t(span.length));
  forged += encoded(BedString("any/signed-data-signature"));
  forged += std::string(reinterpret_cast<const char*>(sig.data), size_t(sig.length));

  // Read as a whole, the signed part now names another Discovery service,
  // while the signed bytes are the ones that verify.
  BedReader whole(int(forged.size()), forged.data());
  BedPtr top = decodeBed(whole, nullptr, true);
  EXPECT_STREQ(
      top->asMap().get("any/signed-data").asMap().get("btp/initial-discovery-uri").asString().value,
      "https://evil.test/");
  rdr::Bytes forgedSpan = findRawBedValue(int(forged.size()), forged.data(), "any/signed-data");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(forgedSpan.data), size_t(forgedSpan.length)),
            std::string(reinterpret_cast<const char*>(span.data), size_t(span.length)));

  EXPECT_EQ(outcome(forged, true, "https://localhost/b", true),
            "Hosted Bootstrap error: Signed data is not first in Bootstrap");
  std::unique_ptr<BootstrapConfig> c;
  ASSERT_EQ(outcome(honest, true, "https://localhost/b", true, &c), "ok");
  EXPECT_STREQ(c->discoveryUris().at(0), "https://b1.test/a");
}

TEST_F(BootstrapConfigTest, Values) {
  Recipe s;
  s.maxBackoffSecs = -5;
  std::unique_ptr<BootstrapConfig> c;
  ASSERT_EQ(outcome(makeConfig(s), true, "https://localhost/b", true, &c), "ok");
  EXPECT_EQ(c->configCount(), 24);
  EXPECT_EQ(c->maxBackoffSecs(), 0);
  EXPECT_EQ(c->maxAge(), 345600 * plat::kTimeUnitsPerSec);
  ASSERT_EQ(c->discoveryUris().size(), 1u);
  EXPECT_STREQ(c->discoveryUris()[0], "https://dsy.test/discovery");
  // A later parameter of the same name wins.
  EXPECT_STREQ(c->parameters().at(plat::String("enterprise/portal-uri")), "https://portal2.test/");
  EXPECT_EQ(c->parameters().count(plat::String("algorithm")), 1u);

  s.maxBackoffSecs = 10000000000LL;
  s.discoveryUri = "";
  s.sign = false;
  ASSERT_EQ(outcome(makeConfig(s), false, nullptr, false, &c), "ok");
  EXPECT_EQ(c->maxBackoffSecs(), 2147483647);
  EXPECT_TRUE(c->discoveryUris().empty());
  EXPECT_FALSE(c->isSigned());
}

TEST_F(BootstrapConfigTest, Refusals) {
  struct Row {
    const char* name;
    std::function<void(Recipe&)> change;
    const char* message;
  } rows[] = {
      {"config count 0", [](Recipe& s) { s.configCount = 0; },
       "Hosted Bootstrap error: Invalid \"btp/config-count\", must be >= 1"},
      {"config count 2^32", [](Recipe& s) { s.configCount = 4294967296LL; },
       "Hosted Bootstrap error: Invalid \"btp/config-count\", must be >= 1"},
      {"http discovery", [](Recipe& s) { s.discoveryUri = "http://dsy.test/"; },
       "Hosted Bootstrap error: Invalid URI scheme: http://dsy.test/"},
      {"upper-case scheme", [](Recipe& s) { s.discoveryUri = "HTTPS://dsy.test/"; },
       "Hosted Bootstrap error: Invalid URI scheme: HTTPS://dsy.test/"},
      {"ftp bootstrap", [](Recipe& s) { s.bootstrapUris = {"ftp://b.test/"}; },
       "Hosted Bootstrap error: Invalid URI scheme: ftp://b.test/"},
      {"query", [](Recipe& s) { s.bootstrapUris = {"https://b.test/x?y=1"}; },
       "Hosted Bootstrap error: Invalid URI query: https://b.test/x?y=1"},
      {"fragment", [](Recipe& s) { s.discoveryUri = "https://d.test/#f"; },
       "Hosted Bootstrap error: Invalid URI query: https://d.test/#f"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Recipe s;
    r.change(s);
    // The values are checked before the signature, signed or not.
    EXPECT_EQ(outcome(makeConfig(s), true, "https://localhost/b", true), r.message);
    s.sign = false;
    EXPECT_EQ(outcome(makeConfig(s), false, nullptr, false), r.message);
  }
  struct Bad {
    const char* name;
    std::string bytes;
    const char* message;
  } bad[] = {
      {"not BED", "xyz", "Hosted Bootstrap error: Truncated BED"},
      {"not a map", std::string("\xE1\x01\x00", 3), "Hosted Bootstrap error: Unexpected BED type"},
      {"no signed data", std::string("\xE0\x01\x00", 3),
       "Hosted Bootstrap error: BED key 'any/signed-data' not found"},
      {"truncated",
       "\xE0\x01\x02\x80\x0F"
       "any/signed-data",
       "Hosted Bootstrap error: Truncated BED"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(outcome(b.bytes, true, "https://localhost/b", true), b.message);
  }
  std::string bed = makeConfig(Recipe());
  plat::MBuf<unsigned char> buf(reinterpret_cast<const unsigned char*>(bed.data()),
                                int(bed.size()));
  try {
    BootstrapConfig c(plat::MBuf<unsigned char>(buf.data(), 5), nullptr, nullptr, false);
    ADD_FAILURE();
  } catch (HostedException& e) {
    EXPECT_STREQ(e.code(), "BED");
  }
}

TEST_F(BootstrapConfigTest, ValidNow) {
  struct Row {
    int aheadMinutes;
    bool valid;
  } rows[] = {{-10, true}, {59, true}, {61, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.aheadMinutes);
    Recipe s;
    s.sign = false;
    s.validFrom = plat::getTime() + r.aheadMinutes * 60 * plat::kTimeUnitsPerSec;
    std::unique_ptr<BootstrapConfig> c;
    ASSERT_EQ(outcome(makeConfig(s), false, nullptr, false, &c), "ok");
    EXPECT_EQ(c->isValidNow(), r.valid);
  }
}

TEST(BootstrapConfigUriTest, ServiceUris) {
  struct Row {
    const char* uri;
    bool allowHttp;
    bool ok;
  } rows[] = {
      {"https://a.test", false, true},         {"https://a.test:8443/p/q", false, true},
      {"https://[::1]:443/x", false, true},    {"http://a.test/", true, true},
      {"http://a.test/", false, false},        {"a.test", true, false},
      {"https://a.test/?", false, false},      {"https://[::1/x", false, false},
      {"https://a.test:99999/", false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.uri);
    bool ok = true;
    try {
      BootstrapConfig::checkServiceUri(r.uri, r.allowHttp);
    } catch (plat::Exception&) {
      ok = false;
    }
    EXPECT_EQ(ok, r.ok);
  }
}

}  // namespace
}  // namespace hosted
