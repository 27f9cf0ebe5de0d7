/*
 * Builds configuration packages from named sections, constructs a VendorConfig from each and
 * compares the result as a single text. The table in the first test alters a good set of sections
 * row by row and also checks the log lines and, on success, whom the trust manager accepts. The
 * other tests check that the checksum follows a change in a section and that parameters of the
 * bootstrap section reach the process-wide settings. Those settings outlive a VendorConfig, which
 * is why the fixture unsets them after each test.
 */
#include "libs/hosted/VendorConfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "kqcore/base/http/UserAgent.h"
#include "kqcore/base/kqutil/TestFeatures.h"
#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/libs/ssl/SslTrustManager.h"
#include "libs/hosted/BootstrapTestUtil_test.h"
#include "libs/hosted/HostedException.h"
#include "libs/hosted/PackageReader.h"

namespace hosted {
namespace {

using namespace hosted::test;

class VendorConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Pki::instance().ok())
      GTEST_SKIP() << "the openssl command could not make the test certificates";
  }
  void TearDown() override {
    // Two priorities are cleared because the Parameters test sets the address as a preference and
    // VendorConfig can set it at policy-file priority; a value left at either would carry over
    // into later tests.
    portalUriParam().unsetParam(plat::kPriorityPolicyFile, true);
    portalUriParam().unsetParam(plat::kPriorityPreference, true);
    plat::Configuration::global().getStringParam("_ProductUri")->unsetParam(0, true);
  }
};

// "ok", or "<kind>/<code>: <message>" of the error.
std::string outcome(const Sections& sections, std::unique_ptr<VendorConfig>* made = nullptr) {
  // Only a HostedException becomes text. An exception of another type escapes and fails the test,
  // which enforces the constructor's promise about its errors. The made pointer is filled on
  // success alone.
  try {
    auto config = std::make_unique<VendorConfig>(packageOf(sections));
    if (made) *made = std::move(config);
    return "ok";
  } catch (HostedException& e) {
    return std::string(HostedException::kindText(e.kind())) + "/" + e.code() + ": " + e.str();
  }
}

TEST_F(VendorConfigTest, Certificates) {
  const std::string ca = Pki::instance().pem("ca"), inter = Pki::instance().pem("inter");
  // Framed like a certificate but without one inside, so it gets as far as the certificate parser
  // and fails there.
  const std::string notPem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  Recipe noServers;
  noServers.sign = false;
  noServers.bootstrapUris = {};
  noServers.discoveryUri = "";
  Recipe badDiscovery;
  badDiscovery.sign = false;
  // The http scheme is refused by BootstrapConfig, which gives the table an error that does not
  // come from VendorConfig itself.
  badDiscovery.discoveryUri = "http://dsy.test/";
  const std::string noCerts =
      "Configuration/ConfigPkg: Hosted Configuration error: Could not load any certificates "
      "from VendorConfig";
  struct Row {
    const char* name;
    std::function<void(Sections&)> change;
    const char* outcome;
    int certificateErrors;
    // Looked at only when the construction succeeds; 2 is what the unaltered sections yield.
    size_t bootstrapUris = 2;
  } rows[] = {
      {"good", [](Sections&) {}, "ok", 0},
      {"second of three is not PEM",
       [&](Sections& s) {
         // The bad entry sits between two good ones, so loading has to carry on past it: two
         // certificates are added and one error is logged.
         s["vendorCfg.Certificates"] = certificatesSection({ca, notPem, inter});
       },
       "ok", 1},
      {"every entry bad",
       [&](Sections& s) {
         // Both entries fail one by one and are logged, and the read gives up only after the loop,
         // when none was added.
         s["vendorCfg.Certificates"] = certificatesSection({notPem, "x"});
       },
       noCerts.c_str(), 2},
      {"empty list", [&](Sections& s) { s["vendorCfg.Certificates"] = certificatesSection({}); },
       noCerts.c_str(), 0},
      {"empty list, no server: a build without a cloud",
       [&](Sections& s) {
         // An empty list alone gives the general message, as the row before shows. The message
         // about the cloud also needs a bootstrap section that names no server.
         s["vendorCfg.Certificates"] = certificatesSection({});
         s["vendorCfg.BootstrapConfig"] = makeConfig(noServers);
       },
       "Configuration/ConfigPkg: Hosted Configuration error: The cloud is unavailable: no cloud is "
       "configured (the cloud configuration package names no vendor certificate and no "
       "bootstrap server)",
       0},
      {"no server but a certificate",
       [&](Sections& s) { s["vendorCfg.BootstrapConfig"] = makeConfig(noServers); }, "ok", 0, 0},
      {"entry not a map",
       [&](Sections& s) {
         BedMap top;
         auto* list = new BedSeq;
         // The map holds the list from here on; the raw pointer is kept only to append to it.
         top.set("certificates", BedPtr(list));
         // A string where a map belongs fails in asMap, before the try block for single
         // certificates, so no certificate error is counted.
         list->append(new BedString(ca.c_str()));
         s["vendorCfg.Certificates"] = toString(encodeBed(top));
       },
       "Configuration/ConfigPkg: Hosted Configuration error: Unexpected BED type", 0},
      {"entry without its key",
       [&](Sections& s) {
         BedMap top;
         auto* list = new BedSeq;
         top.set("certificates", BedPtr(list));
         auto* entry = new BedMap;
         // The key differs from the one VendorConfig asks for. The lookup fails inside the try
         // block, so it counts as one bad certificate and leaves none loaded.
         entry->setString("tvq/PEM", ca.c_str());
         list->append(entry);
         s["vendorCfg.Certificates"] = toString(encodeBed(top));
       },
       noCerts.c_str(), 1},
      {"certificates not BED", [](Sections& s) { s["vendorCfg.Certificates"] = "xyz"; },
       "Configuration/ConfigPkg: Hosted Configuration error: Truncated BED", 0},
      {"no certificate section", [](Sections& s) { s.erase("vendorCfg.Certificates"); },
       "Configuration/ConfigPkg: Hosted Configuration error: vendorCfg.Certificates package "
       "does not exist",
       0},
      {"no bootstrap section", [](Sections& s) { s.erase("vendorCfg.BootstrapConfig"); },
       "Configuration/ConfigPkg: Hosted Configuration error: vendorCfg.BootstrapConfig package "
       "does not exist",
       0},
      // The bootstrap configuration's own error passes unchanged.
      {"bad built-in configuration",
       [&](Sections& s) { s["vendorCfg.BootstrapConfig"] = makeConfig(badDiscovery); },
       "Bootstrap/GeneralError: Hosted Bootstrap error: Invalid URI scheme: http://dsy.test/", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Opened anew for each row, so the counts below cover this row's construction alone.
    os::TestLogCapture::Route route("VendorConfig:oscap:100");
    Sections s = vendorSections();
    r.change(s);
    std::unique_ptr<VendorConfig> config;
    EXPECT_EQ(outcome(s, &config), r.outcome);
    auto& log = os::TestLogCapture::instance();
    EXPECT_EQ(log.count("Reading VendorConfig from configData"), 1);
    EXPECT_EQ(log.count("Error in Certificate"), r.certificateErrors);
    // Failures of other layers are logged; the cloud's own errors are not.
    bool converted = r.outcome[0] == 'C' &&
                     std::string(r.outcome).find("The cloud is unavailable") == std::string::npos;
    // The first letter tells the cases apart: "ok" and "Bootstrap/..." were not converted, and
    // "Configuration/..." was, except for the message about the cloud, which is thrown as a
    // HostedException and so passes the logging handler by.
    EXPECT_EQ(log.count("Unable to read VendorConfig: "), converted ? 1 : 0);
    if (config) {
      EXPECT_EQ(config->bootstrapConfig().bootstrapUris().size(), r.bootstrapUris);
      // The trust is the package's certificates: the fixture chain verifies.
      ssl::SslCertificatePtr signer =
          ssl::SslCertificate::fromPem(Pki::instance().pem("signer").c_str());
      // Supplied along with the signer, so the check does not depend on the package itself holding
      // the intermediate certificate.
      ssl::SslCertChain intermediates{ssl::SslCertificate::fromPem(inter.c_str())};
      EXPECT_NO_THROW(config->trustManager().validate(signer, &intermediates, plat::getTime()));
      ssl::SslCertificatePtr other =
          ssl::SslCertificate::fromPem(Pki::instance().pem("other").c_str());
      // A certificate from outside the fixture chain has to be refused, which shows that trust
      // goes no further than the package's certificates.
      EXPECT_THROW(config->trustManager().validate(other, nullptr, plat::getTime()),
                   plat::Exception);
    }
  }
  // The bad entry is named by its index.
  os::TestLogCapture::Route route("VendorConfig:oscap:100");
  Sections s = vendorSections();
  s["vendorCfg.Certificates"] = certificatesSection({ca, notPem, inter});
  ASSERT_EQ(outcome(s), "ok");
  // The index counts from 0 over the whole list, good entries included, so the second entry is
  // "1".
  EXPECT_EQ(os::TestLogCapture::instance().count("Error in Certificate \"1\": "), 1);
}

TEST_F(VendorConfigTest, ChecksumCoversEverySection) {
  Sections s = vendorSections();
  // VendorConfig does not read this section, so a change to it can show in the checksum only.
  s["unread.section"] = "abc";
  std::unique_ptr<VendorConfig> base;
  ASSERT_EQ(outcome(s, &base), "ok");
  plat::MBuf<unsigned char> bytes = packageOf(s);
  PackageReader reader(bytes.length(), bytes.data());
  plat::MBuf<unsigned char> expected = reader.checksum();
  // The length of a SHA-1 digest in bytes.
  ASSERT_EQ(base->checksum().length(), 20);
  EXPECT_EQ(toString(base->checksum()), toString(expected));
  for (const char* name : {"unread.section", "vendorCfg.BootstrapConfig"}) {
    SCOPED_TRACE(name);
    // One flipped bit is enough: "abc" becomes "abb". The altered package must still be accepted,
    // or there would be no second checksum to compare.
    Sections changed = s;
    // The last byte of the configuration is the back-off value.
    changed[name].back() ^= 1;
    std::unique_ptr<VendorConfig> other;
    ASSERT_EQ(outcome(changed, &other), "ok");
    EXPECT_NE(toString(other->checksum()), toString(base->checksum()));
  }
}

TEST_F(VendorConfigTest, Parameters) {
  auto productUri = [] { return std::string(http::productUri(nullptr).c_str()); };
  auto withParams = [](std::vector<std::pair<std::string, std::string>> params) {
    Recipe r;
    // The content is edited after it was built, which works because there is no signature that
    // would have to match it.
    r.sign = false;
    std::string bytes = makeConfig(r);
    // Rebuild the signed part with the wanted parameters only.
    BedReader reader(int(bytes.size()), bytes.data());
    BedPtr top = decodeBed(reader, nullptr, true);
    auto* list = new BedSeq;
    for (auto& [name, value] : params) {
      auto* p = new BedMap;
      p->setString("any/name", name.c_str());
      p->setString("any/value", value.c_str());
      list->append(p);
    }
    // Replaces the whole parameter list, so the package carries the wanted pairs and none that the
    // recipe put in.
    top->asMap().get("any/signed-data").asMap().set("any/parameters", BedPtr(list));
    Sections s = vendorSections();
    s["vendorCfg.BootstrapConfig"] = toString(encodeBed(*top));
    return s;
  };
  // An earlier value for both steps below: a package without a portal parameter must leave it, and
  // one with a portal parameter must take its place.
  portalUriParam().setParam("https://earlier.test/", plat::kPriorityPreference);

  ASSERT_EQ(outcome(withParams({{"enterprise/website-uri", "https://www.test/"}})), "ok");
  EXPECT_EQ(productUri(), "https://www.test/");
  // Without a portal parameter the earlier value stays.
  EXPECT_STREQ(portalUriParam().c_str(), "https://earlier.test/");

  ASSERT_EQ(outcome(withParams({{"enterprise/portal-uri", "https://portal.test/"}})), "ok");
  EXPECT_STREQ(portalUriParam().c_str(), "https://portal.test/");
  // The same choice as in VendorConfig::read, so the test holds whether test features are on or
  // off.
  EXPECT_EQ(portalUriParam().getPriority(),
            kqutil::testFeaturesEnabled() ? plat::kPriorityDefault : plat::kPriorityPolicyFile);
}

}  // namespace
}  // namespace hosted
