#include "libs/hosted/BootstrapCache.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "kqcore/base/os/PersistentStore.h"
#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "libs/hosted/BootstrapTestUtil_test.h"
#include "libs/hosted/PackageReader.h"
#include "libs/hosted/VendorConfig.h"

namespace hosted {
namespace {

using namespace hosted::test;

const char* const kUrl = "https://localhost/bootstrap/1.2/configuration/3";
constexpr plat::Time kDay = 86400 * plat::kTimeUnitsPerSec;
constexpr plat::Time kMaxAge = 345600 * plat::kTimeUnitsPerSec;  // the recipe's

// A store that refuses every write and records removals.
class FailingStore : public os::PersistentStore {
 public:
  bool get(const char*, plat::MBuf<unsigned char>&) override { return false; }
  void set(const char*, const plat::MBuf<unsigned char>&) override {
    throw plat::Exception(0, "disk full");
  }
  void remove(const char* key) override { removed += key; }
  std::string removed;
};

class BootstrapCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Pki::instance().ok())
      GTEST_SKIP() << "the openssl command could not make the test certificates";
    vendor_ = std::make_unique<VendorConfig>(packageOf(vendorSections()));
    store_ = std::make_unique<os::PersistentStoreFile>(dir_.path().c_str());
    signed_ = makeConfig(Recipe());
  }

  plat::SharedPtr<BootstrapConfig> parse(const std::string& bytes) {
    return plat::SharedPtr<BootstrapConfig>(
        new BootstrapConfig(toBuf(bytes), &vendor_->trustManager(), kUrl, false));
  }
  bool fileExists() {
    plat::MBuf<unsigned char> b;
    return store_->get(kBootstrapCacheKey, b);
  }
  // The sections a cache writes for the signed configuration.
  Sections written() {
    BootstrapCache cache(store_.get(), vendor_.get());
    plat::Time now = plat::getTime();
    cache.update(parse(signed_), toBuf(signed_), kUrl, now + kMaxAge - kDay, now + kDay);
    plat::MBuf<unsigned char> file;
    EXPECT_TRUE(store_->get(kBootstrapCacheKey, file));
    PackageReader reader(file.length(), file.data());
    Sections s;
    for (const auto& [name, data] : reader.sections()) s[name.c_str()] = toString(data);
    return s;
  }
  static void expectEmpty(const BootstrapCache& cache) {
    EXPECT_FALSE(cache.config());
    EXPECT_TRUE(cache.sourceUrl().isNull());
    EXPECT_FALSE(cache.isValid());
    EXPECT_FALSE(cache.isPreferred());
    EXPECT_EQ(cache.expiryTime(), 0);
    EXPECT_EQ(cache.preferUntil(), 0);
  }

  plat::FileTestDir dir_;
  std::unique_ptr<VendorConfig> vendor_;
  std::unique_ptr<os::PersistentStoreFile> store_;
  std::string signed_;
};

TEST_F(BootstrapCacheTest, SurvivesARestart) {
  Sections s = written();
  EXPECT_EQ(s.size(), 4u);
  EXPECT_EQ(s["BootstrapCache"], signed_);
  EXPECT_EQ(s["SourceUrl"], kUrl);
  EXPECT_EQ(s["ExpiryTime"].size(), 16u);
  EXPECT_EQ(s["VendorConfigChecksum"], toString(vendor_->checksum()));

  os::TestLogCapture::Route route("BootstrapCache:oscap:100");
  BootstrapCache cache(store_.get(), vendor_.get());
  ASSERT_TRUE(cache.config());
  EXPECT_TRUE(cache.isValid());
  EXPECT_TRUE(cache.isPreferred());
  EXPECT_STREQ(cache.sourceUrl(), kUrl);
  EXPECT_TRUE(cache.config()->isSigned());
  EXPECT_STREQ(cache.config()->discoveryUris().at(0), "https://dsy.test/discovery");
  EXPECT_EQ(cache.preferUntil() - cache.expiryTime(), 2 * kDay - kMaxAge);
  EXPECT_TRUE(os::TestLogCapture::instance().lines().empty());
  EXPECT_TRUE(fileExists());

  cache.clear();
  expectEmpty(cache);
  EXPECT_FALSE(fileExists());
}

TEST_F(BootstrapCacheTest, DropsABadFile) {
  const std::string tooFar = [] {
    std::string t(16, '\0');
    plat::Time v = plat::getTime() + kMaxAge + 3600 * plat::kTimeUnitsPerSec;
    for (int i = 0; i < 8; i++) t[7 - i] = char(v >> (8 * i));
    return t;
  }();
  struct Row {
    const char* name;
    std::function<void(Sections&)> change;
    const char* message;
  } rows[] = {
      {"tampered configuration",
       [](Sections& s) { s["BootstrapCache"][s["BootstrapCache"].find("b1.test") + 1] = '2'; },
       "Hosted Bootstrap error: Invalid signature"},
      {"unsigned configuration",
       [](Sections& s) {
         Recipe r;
         r.sign = false;
         s["BootstrapCache"] = makeConfig(r);
       },
       "Hosted Bootstrap error: Unable to find signature for Bootstrap"},
      {"source of another host", [](Sections& s) { s["SourceUrl"] = "https://elsewhere.test/b"; },
       "Hosted Bootstrap error: Bootstrap certificate not valid for URL"},
      {"foreign checksum", [](Sections& s) { s["VendorConfigChecksum"][0] ^= 1; },
       "Checksum of package file does not match that in the cache"},
      {"short checksum", [](Sections& s) { s["VendorConfigChecksum"].pop_back(); },
       "Checksum of package file does not match that in the cache"},
      {"expiry too far ahead", [&](Sections& s) { s["ExpiryTime"] = tooFar; },
       "expiryTime in cache exceeds age of the config"},
      {"expiry at the end of time",
       [](Sections& s) {
         s["ExpiryTime"] =
             std::string("\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8) + std::string(8, '\0');
       },
       "expiryTime in cache exceeds age of the config"},
      {"expiry of 8 bytes", [](Sections& s) { s["ExpiryTime"].resize(8); },
       "Bad ExpiryTime size 8"},
      {"expiry of 24 bytes", [](Sections& s) { s["ExpiryTime"].resize(24); },
       "Bad ExpiryTime size 24"},
      {"no configuration", [](Sections& s) { s.erase("BootstrapCache"); },
       "BootstrapCache package does not exist"},
      {"no expiry", [](Sections& s) { s.erase("ExpiryTime"); },
       "ExpiryTime package does not exist"},
      {"no source", [](Sections& s) { s.erase("SourceUrl"); }, "SourceUrl package does not exist"},
      {"no checksum", [](Sections& s) { s.erase("VendorConfigChecksum"); },
       "VendorConfigChecksum package does not exist"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Sections s = written();
    r.change(s);
    store_->set(kBootstrapCacheKey, packageOf(s));
    os::TestLogCapture::Route route("BootstrapCache:oscap:100");
    BootstrapCache cache(store_.get(), vendor_.get());
    expectEmpty(cache);
    EXPECT_FALSE(fileExists());
    EXPECT_EQ(
        os::TestLogCapture::instance().count(std::string("Unable to read cache: ") + r.message), 1);
  }
  // Not a package at all.
  for (const std::string& junk : {std::string("xyz"), std::string(8, '\0') + "\x00\x00\x01"}) {
    store_->set(kBootstrapCacheKey, toBuf(junk));
    os::TestLogCapture::Route route("BootstrapCache:oscap:100");
    BootstrapCache cache(store_.get(), vendor_.get());
    expectEmpty(cache);
    EXPECT_FALSE(fileExists());
    EXPECT_EQ(os::TestLogCapture::instance().count("Unable to read cache: "), 1);
  }
}

// A cache written under another vendor package is dropped on the next start.
TEST_F(BootstrapCacheTest, DropsTheFileOfAnotherVendorPackage) {
  written();
  Sections changed = vendorSections();
  changed["vendorCfg.Extra"] = "x";
  VendorConfig other(packageOf(changed));
  BootstrapCache cache(store_.get(), &other);
  expectEmpty(cache);
  EXPECT_FALSE(fileExists());
}

TEST_F(BootstrapCacheTest, Update) {
  os::TestLogCapture::Route route("BootstrapCache:oscap:100");
  BootstrapCache cache(store_.get(), vendor_.get());
  expectEmpty(cache);

  // An unsigned configuration is never cached.
  Recipe r;
  r.sign = false;
  std::string plain = makeConfig(r);
  cache.update(parse(plain), toBuf(plain), kUrl, plat::getTime() + kDay, plat::getTime() + kDay);
  expectEmpty(cache);
  EXPECT_FALSE(fileExists());
  EXPECT_EQ(os::TestLogCapture::instance().count(
                "Unable to update cache: Bootstrap config is not signed"),
            1);

  // The times decide validity and preference.
  TestWallClock clock;
  plat::Time& testNow = TestWallClock::now();
  cache.update(parse(signed_), toBuf(signed_), kUrl, testNow + 10 * plat::kTimeUnitsPerSec,
               testNow + 5 * plat::kTimeUnitsPerSec);
  EXPECT_TRUE(fileExists());
  EXPECT_TRUE(cache.isValid());
  EXPECT_TRUE(cache.isPreferred());
  testNow += 5 * plat::kTimeUnitsPerSec;
  EXPECT_TRUE(cache.isValid());
  EXPECT_FALSE(cache.isPreferred());
  testNow += 5 * plat::kTimeUnitsPerSec;
  EXPECT_FALSE(cache.isValid());
  // An expired file still reads back; it is only not served.
  BootstrapCache restarted(store_.get(), vendor_.get());
  EXPECT_TRUE(restarted.config());
  EXPECT_FALSE(restarted.isValid());
}

TEST_F(BootstrapCacheTest, StoresThatCannotKeepIt) {
  // Without a store the cache lives in memory only.
  BootstrapCache memory(nullptr, vendor_.get());
  memory.update(parse(signed_), toBuf(signed_), kUrl, plat::getTime() + kDay, 0);
  EXPECT_TRUE(memory.isValid());
  EXPECT_STREQ(memory.sourceUrl(), kUrl);
  memory.clear();
  expectEmpty(memory);

  // A write that fails is logged and the entry erased; the memory state
  // still serves.
  os::TestLogCapture::Route route("BootstrapCache:oscap:100");
  FailingStore failing;
  BootstrapCache cache(&failing, vendor_.get());
  cache.update(parse(signed_), toBuf(signed_), kUrl, plat::getTime() + kDay, 0);
  EXPECT_EQ(os::TestLogCapture::instance().count("Unable to write to cache: disk full"), 1);
  EXPECT_EQ(failing.removed, kBootstrapCacheKey);
  EXPECT_TRUE(cache.isValid());
}

}  // namespace
}  // namespace hosted
