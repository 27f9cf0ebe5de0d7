/*
 * Tests the cloud context with packages made in memory, with the one compiled into the program and
 * with those that the build's package writer produces. The fixture skips its tests when the test
 * certificates could not be made, and the tool tests inherit that. The tool runs as a process of
 * its own and its output file is loaded into a HostedContext, which checks writer and reader
 * against each other. The test of the built-in package stands outside the fixture, as it uses no
 * test certificates.
 */
#include "libs/hosted/HostedContext.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <type_traits>

#include "kqcore/base/os/PersistentStore.h"
#include "kqcore/base/plat/BuiltinResources.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "libs/hosted/BootstrapTestUtil_test.h"
#include "libs/hosted/BuiltinCloudConfig.h"
#include "libs/hosted/HostedException.h"
#include "libs/hosted/PackageReader.h"

namespace hosted {
namespace {

using namespace hosted::test;

// The credentials are wiped buffers.
static_assert(std::is_same_v<decltype(std::declval<HostedContext>().principalPassword()),
                             const plat::SecureString&>);
static_assert(std::is_same_v<decltype(std::declval<HostedContext>().principalToken()),
                             const plat::SecureString&>);

class HostedContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests use Pki without asking
    // again.
    if (!Pki::instance().ok())
      GTEST_SKIP() << "the openssl command could not make the test certificates";
  }
};

// Shows null as "(null)", so that a comparison tells it from an empty text.
std::string text(const plat::String& s) {
  return s.isNull() ? "(null)" : s.c_str();
}

TEST_F(HostedContextTest, Construction) {
  plat::MBuf<unsigned char> package = packageOf(vendorSections());
  // Two contexts over the same package and the same null arguments, so that a difference in the
  // identifiers can only come from their generation.
  HostedContext a(nullptr, package, nullptr, nullptr, nullptr, nullptr);
  HostedContext b(nullptr, package, nullptr, nullptr, nullptr, nullptr);
  // A fresh version-4 identifier each time none is given.
  ASSERT_EQ(a.businessOperationId().length(), 36);
  // The text form is 32 hex digits and four hyphens, 36 characters in all. The version digit opens
  // the third group: 8 + 1 + 4 + 1 = 14 characters come before it.
  EXPECT_EQ(a.businessOperationId().c_str()[14], '4');
  EXPECT_NE(text(a.businessOperationId()), text(b.businessOperationId()));
  EXPECT_TRUE(a.principalName().isNull());
  EXPECT_TRUE(a.principalPassword().isNull());
  EXPECT_TRUE(a.principalToken().isNull());
  // Asserted, because the lines below dereference the pointer.
  ASSERT_TRUE(a.vendorConfig());
  ASSERT_TRUE(a.bootstrapCache());
  EXPECT_EQ(a.vendorConfig()->bootstrapConfig().configCount(), 24);
  EXPECT_EQ(a.store(), nullptr);

  // A given identifier is kept as it is; no UUID takes the place of "op-1".
  HostedContext given("alice", package, nullptr, "pw", "tok", "op-1");
  EXPECT_EQ(text(given.principalName()), "alice");
  EXPECT_EQ(text(given.principalPassword()), "pw");
  EXPECT_EQ(text(given.principalToken()), "tok");
  EXPECT_EQ(text(given.businessOperationId()), "op-1");
}

TEST_F(HostedContextTest, ClientCertificateNeedsBothSections) {
  struct Row {
    bool cert, key;
  } rows[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.cert) + std::to_string(r.key));
    // Each row starts from a full set of vendor sections, because the vendor configuration is
    // built before the client sections are looked at.
    Sections s = vendorSections();
    if (r.cert) s["client.certificate"] = "CERT PEM";
    if (r.key) s["client.key"] = "KEY PEM";
    HostedContext c(nullptr, packageOf(s), nullptr, nullptr, nullptr, nullptr);
    bool both = r.cert && r.key;
    EXPECT_EQ(toString(c.clientCertificate()), both ? "CERT PEM" : "");
    EXPECT_EQ(toString(c.clientKey()), both ? "KEY PEM" : "");
    // Shows whether read() assigned the key: it builds the buffer with the wipe flag on, while a
    // lone section leaves the default buffer, whose flag is off.
    EXPECT_EQ(c.clientKey().wipe(), both);
  }
}

TEST_F(HostedContextTest, Failures) {
  // The first row keeps only 30 bytes of an otherwise good package, so reading runs out of input.
  // The second is a whole package without sections, so the message names the vendor section that
  // was looked for.
  struct Row {
    const char* name;
    plat::MBuf<unsigned char> package;
    HostedException::Kind kind;
    const char* message;
  } rows[] = {
      {"truncated", plat::MBuf<unsigned char>(packageOf(vendorSections()).data(), 30),
       HostedException::kConfiguration,
       "Hosted Configuration error: End of in-memory input stream"},
      {"empty package", packageOf({}), HostedException::kConfiguration,
       "Hosted Configuration error: vendorCfg.Certificates package does not exist"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    try {
      HostedContext c(nullptr, r.package, nullptr, nullptr, nullptr, nullptr);
      // Reached only if the constructor did not throw. An exception of another type is not caught
      // below and fails the test as well.
      ADD_FAILURE();
    } catch (HostedException& e) {
      EXPECT_EQ(e.kind(), r.kind);
      EXPECT_STREQ(e.code(), "ConfigPkg");
      EXPECT_STREQ(e.str(), r.message);
    }
  }
}

TEST_F(HostedContextTest, SetCredentials) {
  HostedContext c("alice", packageOf(vendorSections()), nullptr, "pw", nullptr, "op");
  // The address of the buffer, to see below whether setting an equal text makes a new one.
  const char* before = c.principalName().get();
  c.setCredentials("alice", nullptr, "tok", "op");
  // An equal text is kept as it is.
  EXPECT_EQ(c.principalName().get(), before);
  EXPECT_TRUE(c.principalPassword().isNull());
  EXPECT_EQ(text(c.principalToken()), "tok");
  EXPECT_EQ(text(c.businessOperationId()), "op");
  // Empty and null part ways here: the name becomes empty but not null, while the token and the
  // identifier become null. No new UUID is generated for the null identifier.
  c.setCredentials("", "pw2", nullptr, nullptr);
  EXPECT_EQ(text(c.principalName()), "");
  EXPECT_FALSE(c.principalName().isNull());
  EXPECT_EQ(text(c.principalPassword()), "pw2");
  EXPECT_TRUE(c.principalToken().isNull());
  EXPECT_TRUE(c.businessOperationId().isNull());
}

// The context reads the cache file that an earlier run wrote under the same
// package.
TEST_F(HostedContextTest, BootstrapCacheInTheStore) {
  plat::FileTestDir dir;
  os::PersistentStoreFile store(dir.path().c_str());
  plat::MBuf<unsigned char> package = packageOf(vendorSections());
  const char* url = "https://127.0.0.1:8443/bootstrap/1";
  // The same bytes serve twice: parsed into the configuration object, and handed to update() in
  // their raw form.
  std::string bytes = makeConfig(Recipe());
  {
    // This context lives only inside the block, so what the second one knows of the configuration
    // must have come through the store.
    HostedContext first(nullptr, package, &store, nullptr, nullptr, nullptr);
    EXPECT_EQ(first.store(), &store);
    EXPECT_FALSE(first.bootstrapCache()->config());
    plat::SharedPtr<BootstrapConfig> config(
        new BootstrapConfig(toBuf(bytes), &first.vendorConfig()->trustManager(), url, true));
    // The time given is 3600 seconds ahead, so that the entry is still valid when the second
    // context reads it.
    first.bootstrapCache()->update(config, toBuf(bytes), url,
                                   plat::getTime() + 3600 * plat::kTimeUnitsPerSec, 0);
  }
  // Same package and same store, and no update() call: the cached entry must be there once the
  // constructor returns.
  HostedContext second(nullptr, package, &store, nullptr, nullptr, nullptr);
  EXPECT_TRUE(second.bootstrapCache()->isValid());
  EXPECT_STREQ(second.bootstrapCache()->sourceUrl(), url);
}

// The package compiled into this program. A build configured without a cloud
// carries the inert one, with which the cloud is unavailable and says why;
// none carries a client certificate or key.
TEST(BuiltinCloudConfigTest, Package) {
  // The package is registered by a static initialiser in HostedContext.cpp, so it can be looked up
  // here without any set-up.
  plat::BuiltinResource res = plat::findBuiltinResource(kCloudConfigName);
  ASSERT_TRUE(res.data);
  plat::MBuf<unsigned char> bytes(static_cast<const unsigned char*>(res.data), int(res.size));
  PackageReader package(bytes.length(), bytes.data());
  EXPECT_FALSE(package.has("client.certificate"));
  EXPECT_FALSE(package.has("client.key"));
  const plat::MBuf<unsigned char>& certs = package.get("vendorCfg.Certificates");
  BedReader reader(certs.length(), certs.data());
  // The kind of build is read from the package itself: an empty certificate list marks the inert
  // one. Both outcomes below are accepted, but each has to agree with this flag.
  bool inert = decodeBed(reader, nullptr, true)->asMap().get("certificates").asSeq().value.empty();
  try {
    HostedContext c(nullptr, bytes, nullptr, nullptr, nullptr, nullptr);
    EXPECT_FALSE(inert);
    const BootstrapConfig& config = c.vendorConfig()->bootstrapConfig();
    // Fails only if both lists are empty; a single bootstrap or discovery URI is enough.
    EXPECT_FALSE(config.bootstrapUris().empty() && config.discoveryUris().empty());
  } catch (HostedException& e) {
    EXPECT_TRUE(inert) << e.str();
    EXPECT_EQ(e.kind(), HostedException::kConfiguration);
    EXPECT_STREQ(e.code(), "ConfigPkg");
    EXPECT_STREQ(
        e.str(),
        "Hosted Configuration error: The cloud is unavailable: no cloud is configured (the cloud "
        "configuration package names no vendor certificate and no bootstrap server)");
  }
}

// The build's package writer, run as the build runs it.
class CloudPackageToolTest : public HostedContextTest {
 protected:
  // Returns the exit code of the tool, or -1 if it did not exit normally. Both output streams go
  // to the log, which each run overwrites, so log() shows the last run only. `args` enters the
  // shell command as it stands, so callers put their own single quotes around paths and around
  // URLs with characters that the shell would interpret.
  int run(const std::string& args) {
    std::string cmd = std::string("'") + HOSTED_MKCLOUDPKG + "' -out '" + out() + "' " + args +
                      " > '" + (dir_ / "log") + "' 2>&1";
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string out() const { return dir_ / "CloudConfig.pkg"; }
  std::string log() const { return readFile(dir_ / "log"); }
  plat::FileTestDir dir_;
};

TEST_F(CloudPackageToolTest, WritesAPackageTheContextReads) {
  // One file with two certificates back to back, the form in which -certificates takes them.
  std::string bundle =
      dir_.write("vendor.pem", Pki::instance().pem("ca") + Pki::instance().pem("inter"));
  ASSERT_EQ(run("-certificates '" + bundle +
                "' -bootstrap https://b1.test/bootstrap/1.6/configuration -bootstrap "
                "http://127.0.0.1:8080/b -configcount 3 -portal https://portal.test/"),
            0)
      << log();
  HostedContext c(nullptr, toBuf(readFile(out())), nullptr, nullptr, nullptr, nullptr);
  const BootstrapConfig& config = c.vendorConfig()->bootstrapConfig();
  // Asserted, because the next line indexes the second entry. That entry also shows that the order
  // of the -bootstrap options is kept.
  ASSERT_EQ(config.bootstrapUris().size(), 2u);
  EXPECT_STREQ(config.bootstrapUris()[1], "http://127.0.0.1:8080/b");
  EXPECT_TRUE(config.discoveryUris().empty());
  EXPECT_EQ(config.configCount(), 3);
  EXPECT_FALSE(config.isSigned());
  EXPECT_TRUE(config.isValidNow());
  EXPECT_STREQ(config.parameters().at(plat::String("enterprise/portal-uri")),
               "https://portal.test/");
  // Both certificates are trusted: the signing leaf's chain verifies.
  ssl::SslCertificatePtr signer =
      ssl::SslCertificate::fromPem(Pki::instance().pem("signer").c_str());
  EXPECT_NO_THROW(c.vendorConfig()->trustManager().validate(signer, nullptr, plat::getTime()));
  EXPECT_TRUE(c.clientCertificate().empty());
  // The portal parameter outlives this test, so its values at these two priorities are removed to
  // leave none for later tests.
  portalUriParam().unsetParam(plat::kPriorityPolicyFile, true);
  portalUriParam().unsetParam(plat::kPriorityDefault, true);

  // Without arguments the package is the inert one.
  ASSERT_EQ(run(""), 0) << log();
  // Writing the inert package succeeds, and it replaces the earlier file at the same path. Only
  // loading it fails, with the reason in the message.
  try {
    HostedContext inert(nullptr, toBuf(readFile(out())), nullptr, nullptr, nullptr, nullptr);
    ADD_FAILURE();
  } catch (HostedException& e) {
    EXPECT_NE(std::string(e.str()).find("The cloud is unavailable: no cloud is configured"),
              std::string::npos)
        << e.str();
  }
}

TEST_F(CloudPackageToolTest, Refusals) {
  std::string bundle = dir_.write("vendor.pem", Pki::instance().pem("ca"));
  // A good certificate followed by a block with proper markers but a body that is no certificate,
  // hence "1 of 2" in the expected message.
  std::string bad =
      dir_.write("bad.pem", Pki::instance().pem("ca") +
                                "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  std::string none = dir_.write("none.pem", "no certificate here\n");
  // The first two rows give certificates without a server and a server without certificates, and
  // get the same message. An http URL is refused for -discovery, though the test above passes one
  // to -bootstrap. The URL with "?q" is quoted because an unquoted question mark is a pattern
  // character to the shell.
  struct Row {
    std::string args;
    const char* message;
  } rows[] = {
      {"-certificates '" + bundle + "'", "needs both vendor certificates"},
      {"-bootstrap https://b.test/", "needs both vendor certificates"},
      {"-certificates '" + bundle + "' -bootstrap 'https://b.test/?q'", "Invalid URI query"},
      {"-certificates '" + bundle + "' -discovery http://d.test/", "Invalid URI scheme"},
      {"-certificates '" + bundle + "' -bootstrap https://b.test/ -configcount 0",
       "btp/config-count"},
      {"-certificates '" + bad + "' -bootstrap https://b.test/",
       "1 of 2 certificates do not parse"},
      {"-certificates '" + none + "' -bootstrap https://b.test/", "holds no certificate"},
      {"-certificates '" + (dir_ / "missing.pem") + "' -bootstrap https://b.test/", "Cannot open"},
      {"-clientkey x", "usage"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args);
    EXPECT_NE(run(r.args), 0);
    EXPECT_NE(log().find(r.message), std::string::npos) << log();
    // access() gives 0 for a file that exists, so a refused run must leave no package behind. The
    // directory is new for this test and no row is expected to write one, so the check holds from
    // row to row.
    EXPECT_NE(access(out().c_str(), F_OK), 0);
  }
}

}  // namespace
}  // namespace hosted
