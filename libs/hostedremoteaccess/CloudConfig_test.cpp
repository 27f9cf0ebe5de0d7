// The cloud configuration package found in the data directories or built
// in, and the cloud state store following the server mode.
#include "libs/hostedremoteaccess/CloudConfig.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/base/plat/BuiltinResources.h"
#include "kqcore/base/plat/Dir.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "libs/hosted/BootstrapTestUtil_test.h"
#include "libs/hosted/BuiltinCloudConfig.h"
#include "libs/hosted/HostedException.h"

namespace hostedremoteaccess {
namespace {

using hosted::test::Pki;

// Data directories of the test's own: a private system configuration
// directory first, and a later one below the program's directory through a
// path component of the test's own.
class CloudConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Pki::instance().ok())
      GTEST_SKIP() << "the openssl command could not make the test certificates";
    app_ = os::AppInfo::getApp(true);
    company_ = os::AppInfo::getCompany(true);
    pathComp_ = os::AppInfo::getPathComp(true);
    std::string comp = "cloudcfg-test-" + std::to_string(getpid());
    os::AppInfo::set("cloudcfgtest", "TestCo", comp.c_str(), nullptr, nullptr);
    os::AppInfo::setSystemConfigDir(first_.path().c_str());
    later_ = std::string(os::getProgramDir().c_str()) + "/" + comp;
    plat::mkDirs(later_.c_str(), true, false);
  }
  void TearDown() override {
    if (!later_.empty()) plat::rmDirNoThrow(later_.c_str(), true);
    if (!app_.empty())
      os::AppInfo::set(app_.c_str(), company_.c_str(), pathComp_.c_str(), nullptr, nullptr);
    os::AppInfo::setSystemConfigDir(nullptr);
  }

  static void put(const std::string& dir, const std::string& bytes) {
    std::ofstream(dir + "/CloudConfig.pkg", std::ios::binary | std::ios::trunc) << bytes;
  }
  // A package told apart from the built-in one by its bootstrap server.
  static std::string package(const char* bootstrapUri) {
    hosted::test::Recipe r;
    r.sign = false;
    r.bootstrapUris = {bootstrapUri};
    plat::MBuf<unsigned char> bytes = hosted::test::packageOf(
        {{"vendorCfg.Certificates", hosted::test::certificatesSection({Pki::instance().pem("ca")})},
         {"vendorCfg.BootstrapConfig", hosted::test::makeConfig(r)}});
    return hosted::test::toString(bytes);
  }
  static std::string bootstrapUriOf(hosted::HostedContext& c) {
    const auto& uris = c.vendorConfig()->bootstrapConfig().bootstrapUris();
    return uris.size() == 1 ? uris[0].c_str() : "";
  }
  // The built-in package stands in for the one a build carries, so that the
  // fallback is seen to work whatever the build was configured with.
  struct BuiltIn {
    explicit BuiltIn(const std::string& bytes) : bytes_(bytes) {
      plat::registerBuiltinResource(hosted::kCloudConfigName, uint32_t(bytes_.size()),
                                    bytes_.data());
    }
    ~BuiltIn() { hosted::registerBuiltinCloudConfig(); }
    std::string bytes_;
  };

  plat::FileTestDir first_, storeDir_;
  std::string later_, app_, company_, pathComp_;
  os::PersistentStoreFile store_{storeDir_.path().c_str()};
};

TEST_F(CloudConfigTest, ABadFileFallsBackToTheBuiltInCopy) {
  BuiltIn builtIn(package("https://builtin.test/b"));
  struct Row {
    const char* name;
    std::function<void(const std::string& dir)> make;
    const char* reason;  // the debug line
  };
  const Row rows[] = {
      {"none", [](const std::string&) {}, "CloudConfig.pkg file not found"},
      {"empty", [](const std::string& d) { put(d, ""); }, "/CloudConfig.pkg has bad size"},
      {"2 MB", [](const std::string& d) { put(d, std::string(2 * 1048576, 'x')); },
       "/CloudConfig.pkg has bad size"},
      {"one byte over", [](const std::string& d) { put(d, std::string(1048577, 'x')); },
       "/CloudConfig.pkg has bad size"},
      {"a directory",
       [](const std::string& d) { plat::mkDir((d + "/CloudConfig.pkg").c_str(), false, false); },
       "/CloudConfig.pkg has bad size"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    plat::FileTestDir dir;
    os::AppInfo::setSystemConfigDir(dir.path().c_str());
    r.make(dir.path());
    os::TestLogCapture::Route route("CloudConfig:oscap:100");
    plat::SharedPtr<hosted::HostedContext> c = loadCloudConfig(store_);
    EXPECT_EQ(bootstrapUriOf(*c), "https://builtin.test/b");
    EXPECT_EQ(c->store(), &store_);
    EXPECT_TRUE(c->principalName().isNull());
    EXPECT_EQ(c->businessOperationId().length(), 36);
    auto& log = os::TestLogCapture::instance();
    EXPECT_EQ(log.count(r.reason), 1);
    EXPECT_EQ(log.count("Getting CloudConfig.pkg from built-in resource"), 1);
    EXPECT_EQ(
        log.count("Using business identifier " + std::string(c->businessOperationId().c_str())), 1);
  }
}

TEST_F(CloudConfigTest, TheFirstDataDirectoryWithAFileWins) {
  BuiltIn builtIn(package("https://builtin.test/b"));
  put(later_, package("https://later.test/b"));
  os::TestLogCapture::Route route("CloudConfig:oscap:100");
  EXPECT_EQ(bootstrapUriOf(*loadCloudConfig(store_)), "https://later.test/b");
  EXPECT_EQ(os::TestLogCapture::instance().count("Using " + later_ + "/CloudConfig.pkg"), 1);
  EXPECT_EQ(os::TestLogCapture::instance().count("built-in"), 0);

  put(first_.path(), package("https://first.test/b"));
  EXPECT_EQ(bootstrapUriOf(*loadCloudConfig(store_)), "https://first.test/b");
  // Exactly at the size limit a file is still read (and here found unreadable).
  put(first_.path(), std::string(1048576, 'x'));
  try {
    loadCloudConfig(store_);
    ADD_FAILURE() << "a package of garbage was read";
  } catch (const hosted::HostedException& e) {
    EXPECT_EQ(e.kind(), hosted::HostedException::kConfiguration);
    EXPECT_STREQ(e.code(), "ConfigPkg");
  }
}

TEST_F(CloudConfigTest, WithoutABuiltInCopyTheLoaderFails) {
  {
    BuiltIn none("");
    plat::registerBuiltinResource(hosted::kCloudConfigName, 0, nullptr);
    try {
      loadCloudConfig(store_);
      ADD_FAILURE() << "loaded without any package";
    } catch (const plat::Exception& e) {
      EXPECT_STREQ(e.str(), "CloudConfig.pkg not available");
    }
  }
  // The program's own copy: a configured build's cloud, or the inert package
  // whose context says the cloud is unavailable.
  try {
    plat::SharedPtr<hosted::HostedContext> c = loadCloudConfig(store_);
    EXPECT_FALSE(c->vendorConfig()->bootstrapConfig().bootstrapUris().empty() &&
                 c->vendorConfig()->bootstrapConfig().discoveryUris().empty());
  } catch (const hosted::HostedException& e) {
    EXPECT_EQ(e.kind(), hosted::HostedException::kConfiguration);
    EXPECT_NE(std::string(e.str()).find("The cloud is unavailable"), std::string::npos) << e.str();
  }
}

TEST_F(CloudConfigTest, TheStoreFollowsTheServerMode) {
  plat::FileTestDir user;
  os::AppInfo::setUserConfigDir(user.path().c_str());
  os::PersistentStoreFile& system = getCloudStore(true);
  EXPECT_EQ(std::string(system.directory()), first_.path() + "/config.d/cloudcfgtest.d");
  os::PersistentStoreFile& own = getCloudStore(false);
  EXPECT_EQ(&own, &system);
  EXPECT_EQ(std::string(own.directory()), user.path() + "/cloudcfgtest.d");
  // Values go to the directory of the mode asked for last.
  own.set("probe", hosted::test::toBuf("1"));
  EXPECT_TRUE(plat::fileExists((user.path() + "/cloudcfgtest.d/probe").c_str()));
  EXPECT_EQ(&getCloudStore(false), &own);
  os::AppInfo::setUserConfigDir(nullptr);
}

}  // namespace
}  // namespace hostedremoteaccess
