#include "kqcore/base/kqutil/TestFeatures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/plat/LogDest.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Mutex.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace kqutil {
namespace {

// A stand-in for SHA-256 (which lives above this library): any function of
// all the bytes shows whether the file is hashed and compared.
void fakeDigest(const unsigned char* data, int length, unsigned char digest[32]) {
  for (int i = 0; i < 32; i++) {
    unsigned v = unsigned(length) * 131u + unsigned(i);
    for (int j = 0; j < length; j++) v = v * 31u + data[j] + unsigned(i);
    digest[i] = static_cast<unsigned char>(v ^ (v >> 8));
  }
}

std::string fakeDigestHex(const std::string& content) {
  unsigned char d[32];
  fakeDigest(reinterpret_cast<const unsigned char*>(content.data()), int(content.size()), d);
  return plat::binToHex(32, d).c_str();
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
    setSha256Hook(&fakeDigest);
  }
  void TearDown() override {
    testFeaturesKeyDigestParam().unsetParam(40, true);
    plat::LogSrc::logParam().unsetParam(10, true);
  }
  void expect(const std::string& content) {
    ASSERT_TRUE(testFeaturesKeyDigestParam().setParam(fakeDigestHex(content).c_str(), 40));
  }

  plat::FileTestDir first, second;
  std::vector<plat::String> dirs{plat::String(first.path().c_str()),
                                 plat::String(second.path().c_str())};
};

TEST_F(TestFeaturesTest, DigestSettingHasABuiltInDefault) {
  plat::BinaryParameter& p = testFeaturesKeyDigestParam();
  EXPECT_EQ(plat::Configuration::global().get("_TestFeaturesKeyDigest"), &p);
  EXPECT_EQ(p.getValue().length(), 32);
  EXPECT_FALSE(p.setParam("00ff", 40));  // not 32 bytes
  EXPECT_EQ(p.getPriority(), 0);
}

TEST_F(TestFeaturesTest, KeyFileMustMatchTheSetting) {
  EXPECT_FALSE(checkTestFeaturesKey(dirs));  // no key file anywhere

  second.write(kTestFeaturesKeyFile, "open sesame");
  EXPECT_FALSE(checkTestFeaturesKey(dirs));  // default digest: no match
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

  // Without a digest the key cannot be checked.
  first.write(kTestFeaturesKeyFile, "x");
  expect("x");
  setSha256Hook(nullptr);
  EXPECT_FALSE(checkTestFeaturesKey(dirs));
  want = {"100 Error reading '" + path + "': no SHA-256 digest available"};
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
  testFeaturesKeyDigestParam().unsetParam(40, true);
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
