#include "libs/hosted/BootstrapConfig.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/libs/ssl/SslCertLookup.h"
#include "kqcore/libs/ssl/SslCertificate.h"
#include "kqcore/libs/ssl/SslTrustManager.h"
#include "libs/hosted/HostedException.h"

namespace hosted {
namespace {

const char* const kScript = HOSTED_TEST_DIR "/bootstrap-pki.sh";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fixture's certificates, made once per test program by the script in
// a directory removed at exit.
class Pki {
 public:
  static Pki& instance() {
    static Pki pki;
    return pki;
  }
  bool ok() const { return ok_; }
  std::string path(const std::string& name) const { return root_.path() + "/pki/" + name; }
  std::string pem(const std::string& name) const { return readFile(path(name + ".pem")); }
  // RSA-PSS/SHA-256 signature of `data` with the named key, by openssl.
  std::string sign(const std::string& keyName, const void* data, int length) const {
    std::string in = root_ / "tosign", out = root_ / "signature";
    std::ofstream(in, std::ios::binary).write(static_cast<const char*>(data), length);
    std::string cmd = std::string("sh '") + kScript + "' sign '" + path(keyName + ".key") + "' '" +
                      in + "' '" + out + "'";
    if (std::system(cmd.c_str()) != 0) return std::string();
    return readFile(out);
  }
  std::unique_ptr<ssl::SslTrustManager> trust() const {
    std::unique_ptr<ssl::SslCertLookupCustom> lookup(new ssl::SslCertLookupCustom);
    lookup->addCertificate(ssl::SslCertificate::fromPem(pem("ca").c_str()));
    return ssl::SslTrustManager::create(std::move(lookup));
  }

 private:
  Pki() {
    std::string cmd = std::string("sh '") + kScript + "' make '" + path("") + "' > '" +
                      (root_ / "make.log") + "' 2>&1";
    ok_ = root_.ok() && std::system("command -v openssl > /dev/null") == 0 &&
          std::system(cmd.c_str()) == 0;
  }
  plat::FileTestDir root_;
  bool ok_ = false;
};

// What goes into one configuration; each field may be changed by a row.
struct Recipe {
  std::string signer = "signer";
  std::string chain = "signer inter";  // the certificates parameter
  std::string algorithm = "tvq/rsapss-sha256";
  int64_t configCount = 24;
  std::string discoveryUri = "https://dsy.test/discovery";
  std::vector<std::string> bootstrapUris = {"https://b1.test/bootstrap/1.2/configuration",
                                            "http://b2.test:8080/x"};
  int64_t maxBackoffSecs = 300;
  plat::Time validFrom = plat::getTime() - plat::kTimeUnitsPerSec;
  bool sign = true;
  bool emptySignature = false;
  bool cutSignature = false;
  std::string entryBefore;  // an unsigned entry in front of the signed part
  std::function<void(std::string&)> tamper;
};

BedPtr signedData(const Recipe& s) {
  auto* m = new BedMap;
  BedPtr v(m);
  auto* params = new BedSeq;
  m->set("any/parameters", BedPtr(params));
  auto param = [&](const char* name, const std::string& value) {
    auto* p = new BedMap;
    params->append(p);
    p->setString("any/name", name);
    p->setString("any/value", value.c_str());
  };
  std::string pems;
  std::istringstream names(s.chain);
  for (std::string n; names >> n;) pems += Pki::instance().pem(n);
  param("certificates", pems);
  param("algorithm", s.algorithm);
  param("enterprise/portal-uri", "https://portal.test/");
  param("enterprise/portal-uri", "https://portal2.test/");
  m->setTime("any/valid-from", s.validFrom);
  auto* uris = new BedSeq;
  m->set("btp/bootstrap-uris", BedPtr(uris));
  for (const std::string& u : s.bootstrapUris) uris->append(new BedString(u.c_str()));
  m->setInt("btp/config-count", s.configCount);
  m->setString("btp/initial-discovery-uri", s.discoveryUri.c_str());
  m->setInt("btp/max-age-secs", 345600);
  m->setInt("btp/max-backoff-secs", s.maxBackoffSecs);
  return v;
}

std::string toString(const plat::MBuf<unsigned char>& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), size_t(b.length()));
}

// The configuration's bytes: the signed part encoded, its span cut out and
// signed by openssl, the signature added after it.
std::string makeConfig(const Recipe& s) {
  BedMap top;
  if (!s.entryBefore.empty()) top.setString(s.entryBefore.c_str(), "https://evil.test/");
  top.set("any/signed-data", signedData(s));
  std::string bytes = toString(encodeBed(top));
  std::string sig;
  if (s.sign) {
    rdr::Bytes span = findRawBedValue(int(bytes.size()), bytes.data(), "any/signed-data");
    sig = Pki::instance().sign(s.signer, span.data, span.length);
    EXPECT_FALSE(sig.empty());
    if (s.cutSignature) sig.pop_back();
  }
  if (s.sign || s.emptySignature) {
    top.set("any/signed-data-signature", BedPtr(new BedOpaque(sig.data(), int(sig.size()))));
    bytes = toString(encodeBed(top));
  }
  if (s.tamper) s.tamper(bytes);
  return bytes;
}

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
