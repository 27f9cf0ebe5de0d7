#include "kqcore/base/kqutil/TestFeatures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/plat/LogDest.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Mutex.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace kqutil {

// The test program's stand-in for the built-in digest: null until a test
// names the key it wants.
namespace {
bool digestSet = false;
unsigned char digestForTests[32];
}  // namespace

const unsigned char* testFeaturesKeyDigestForTests() {
  return digestSet ? digestForTests : nullptr;
}

namespace {

plat::MBuf<unsigned char> sha256Of(const std::string& content) {
  plat::MBuf<unsigned char> d;
  crypto::shaDigest(256, int(content.size()), content.data(), d, false);
  return d;
}

class Capture : public plat::LogDest {
 public:
  Capture() : plat::LogDest("tfcap") {}
  void write(int level, const char* src, const char* text) override {
    plat::Lock l(mutex_);
    if (std::string(src) == "TestFeaturesEnableKey")
      lines_.push_back(std::to_string(level) + " " + text);
  }
  std::vector<std::string> take() {
    plat::Lock l(mutex_);
    return std::move(lines_);
  }

 private:
  plat::Mutex mutex_;
  std::vector<std::string> lines_;
};

Capture& capture() {
  static Capture* c = new Capture;
  return *c;
}

class TestFeaturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture();
    plat::LogSrc::logParam().setParam("TestFeaturesEnableKey:tfcap:100", 10);
    capture().take();
  }
  void TearDown() override {
    digestSet = false;
    plat::LogSrc::logParam().unsetParam(10, true);
  }
  // The key file content the test program accepts.
  void expect(const std::string& content) {
    std::memcpy(digestForTests, sha256Of(content).data(), 32);
    digestSet = true;
  }

  plat::FileTestDir first, second;
  std::vector<plat::String> dirs{plat::String(first.path().c_str()),
                                 plat::String(second.path().c_str())};
};

// Whoever can set a parameter must not choose the key that enables the test
// features: the digest is built in, no setting.
TEST_F(TestFeaturesTest, DigestIsNoSetting) {
  for (const char* name : {"_TestFeaturesKeyDigest", "TestFeaturesKeyDigest"})
    EXPECT_EQ(plat::Configuration::global().get(name), nullptr) << name;

  // A key file of the attacker's choice stays refused whatever is set.
  first.write(kTestFeaturesKeyFile, "open sesame");
  const std::string hex = plat::binToHex(32, sha256Of("open sesame").data()).c_str();
  EXPECT_FALSE(plat::Configuration::global().set("_TestFeaturesKeyDigest", hex.c_str(), 40));
  EXPECT_FALSE(checkTestFeaturesKey(dirs));
}

TEST_F(TestFeaturesTest, KeyFileMustMatchTheDigest) {
  EXPECT_FALSE(checkTestFeaturesKey(dirs));  // no key file anywhere

  second.write(kTestFeaturesKeyFile, "open sesame");
  EXPECT_FALSE(checkTestFeaturesKey(dirs));  // built-in digest: no match
  expect("open sesame");
  EXPECT_TRUE(checkTestFeaturesKey(dirs));
  expect("open sesame!");
  EXPECT_FALSE(checkTestFeaturesKey(dirs));

  // Only the first directory holding a key file counts.
  expect("open sesame");
  first.write(kTestFeaturesKeyFile, "wrong");
  EXPECT_FALSE(checkTestFeaturesKey(dirs));

  first.write(kTestFeaturesKeyFile, "");  // empty: hashed like any other
  EXPECT_FALSE(checkTestFeaturesKey(dirs));
  expect("");
  EXPECT_TRUE(checkTestFeaturesKey(dirs));
  EXPECT_TRUE(capture().take().empty());
}

TEST_F(TestFeaturesTest, UnreadableKeysAreLoggedAndOff) {
  std::string max(kTestFeaturesKeyMaxSize, 'k');
  first.write(kTestFeaturesKeyFile, max);
  expect(max);
  EXPECT_TRUE(checkTestFeaturesKey(dirs));

  std::string path = first.write(kTestFeaturesKeyFile, max + "k");
  expect(max + "k");
  EXPECT_FALSE(checkTestFeaturesKey(dirs));
  std::vector<std::string> want = {"100 Error reading '" + path +
                                   "': Error: file is too large (1026 > 1025)"};
  EXPECT_EQ(capture().take(), want);
}

plat::FileTestDir* hookDir = nullptr;
std::vector<plat::String> hookDirs() {
  return {plat::String("/nonexistent-dir"), plat::String(hookDir->path().c_str())};
}

// The only test that asks the cached switch.
TEST_F(TestFeaturesTest, AnswerIsComputedOnce) {
  hookDir = &second;
  second.write(kTestFeaturesKeyFile, "key");
  expect("key");
  setTestFeaturesDirsHook(&hookDirs);
  EXPECT_TRUE(testFeaturesEnabled());
  digestSet = false;
  EXPECT_TRUE(testFeaturesEnabled());
  // Logged by the first call of the process only.
  static bool firstRun = true;
  std::vector<std::string> want;
  if (firstRun) want = {"100 Enabled 1"};
  firstRun = false;
  EXPECT_EQ(capture().take(), want);
  setTestFeaturesDirsHook(nullptr);
  hookDir = nullptr;
}

}  // namespace
}  // namespace kqutil
