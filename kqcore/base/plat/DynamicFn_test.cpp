/*
 * Tests the library search through its log as well as its result, using zlib as the library that
 * is present and invented names as the missing ones. The fixture routes the "DynamicFn" source to
 * a capturing destination, so a test can compare the exact sequence of attempts. Two further tests
 * cover the plain library wrapper and the registry of built-in resources, which need no capture.
 */
#include "kqcore/base/plat/DynamicFn.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/base/plat/BuiltinResources.h"
#include "kqcore/base/plat/LogDest.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Mutex.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace plat {
namespace {

// Collects the text of messages from the "DynamicFn" source and ignores others, so unrelated
// logging cannot disturb the comparisons.
class DynCapture : public LogDest {
 public:
  DynCapture() : LogDest("dyncap") {}
  void write(int, const char* src, const char* text) override {
    Lock l(mutex_);
    if (std::string(src) == "DynamicFn") lines.push_back(text);
  }
  std::vector<std::string> lines;
  Mutex mutex_;
};

// One destination serves all tests and is not destroyed, so a log route can refer to it for the
// rest of the process.
DynCapture& cap() {
  static DynCapture* c = new DynCapture;
  return *c;
}

class DynamicFnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creates the destination before the route below refers to it by the name "dyncap".
    cap();
    LogSrc::logParam().setParam("DynamicFn:dyncap:110", 10);
    // Cleared after the route is set, so a test starts with no lines from earlier tests or from
    // the setup.
    cap().lines.clear();
  }
  void TearDown() override { LogSrc::logParam().unsetParam(10, true); }
};

// The path the loader gives for libz.so.1, for the path form.
std::string libzPath() {
  void* h = dlopen("libz.so.1", RTLD_LAZY);
  if (!h) return {};
  Dl_info info{};
  std::string path;
  // dladdr maps the address of a known function back to the file that holds it. The path is copied
  // into a string before dlclose, because dli_fname is the loader's memory.
  if (dladdr(dlsym(h, "inflate"), &info) && info.dli_fname) path = info.dli_fname;
  dlclose(h);
  return path;
}

TEST_F(DynamicFnTest, CandidatesAreTriedInOrderAndLogged) {
  std::string path = libzPath();
  ASSERT_FALSE(path.empty());
  struct Case {
    std::string libs;
    bool plain;
    // Full file names in the order they must be tried, after "lib", ".so" and any version have
    // been added.
    std::vector<std::string> failedOpens;
    std::string boundFrom;  // empty: nothing bound
  } cases[] = {
      {"kqnosuch[0,1],kqnosuch",
       false,
       {"libkqnosuch.so.0", "libkqnosuch.so.1", "libkqnosuch.so"},
       ""},
      {"kqnosuch[0,1],z[1]", false, {"libkqnosuch.so.0", "libkqnosuch.so.1"}, "libz.so.1"},
      // A versioned candidate never falls back to the unversioned name.
      {"z[7]", false, {"libz.so.7"}, ""},
      {"z", false, {}, "libz.so"},
      {"/nonexistent/libkq.so," + path, false, {"/nonexistent/libkq.so"}, path},
      {"libkqnosuch.so.3,libz.so.1", true, {"libkqnosuch.so.3"}, "libz.so.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.libs);
    cap().lines.clear();
    DynamicFn fn(c.libs.c_str(), "inflate", c.plain);
    // The whole log is compared, so an extra attempt fails the test too. For "kqnosuch[0,1],z[1]"
    // that means two failed opens and one "found" line, with nothing tried after the success.
    std::vector<std::string> want;
    for (auto& f : c.failedOpens) want.push_back(" [DynFnOpen(" + f + ") failed]");
    if (!c.boundFrom.empty()) want.push_back("found 'inflate' in '" + c.boundFrom + "'");
    EXPECT_EQ(cap().lines, want);
    EXPECT_EQ(bool(fn), !c.boundFrom.empty());
    EXPECT_EQ(fn.library().isOpen(), !c.boundFrom.empty());
    if (fn) {
      // The library stays open while bound, so looking the symbol up again must give the same
      // address.
      EXPECT_EQ(fn.address(), fn.library().getSymbol("inflate"));
    }
  }
}

TEST_F(DynamicFnTest, FirstExportedAlternativeIsBound) {
  // zlib exports both names, so the order of the list decides.
  DynamicFn both("z[1]", "inflateEnd,inflate");
  ASSERT_TRUE(both);
  EXPECT_EQ(both.address(), both.library().getSymbol("inflateEnd"));

  cap().lines.clear();
  DynamicFn fallback("z[1]", "kqNoSuchFn,zlibVersion");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(cap().lines, (std::vector<std::string>{"  [DynFnFind(kqNoSuchFn) failed]",
                                                   "found 'zlibVersion' in 'libz.so.1'"}));
  // Called through its real signature.
  const char* version = fallback.as<const char* (*)()>()();
  ASSERT_NE(version, nullptr);
  // The version text of zlib 1.x starts with "1"; reading it shows that the bound address can
  // really be called.
  EXPECT_EQ(version[0], '1');
}

TEST_F(DynamicFnTest, MissingFunctionLeavesNullAndIsReported) {
  // Both candidates, libz.so.1 and libz.so, open but lack the function, which is why two failed
  // lookups and no failed opens are logged.
  DynamicFn fn("z[1],z", "kqNoSuchFn");
  EXPECT_FALSE(fn);
  EXPECT_EQ(fn.address(), nullptr);
  // Each library that opened but lacked the function was closed again.
  EXPECT_FALSE(fn.library().isOpen());
  EXPECT_EQ(cap().lines, (std::vector<std::string>{"  [DynFnFind(kqNoSuchFn) failed]",
                                                   "  [DynFnFind(kqNoSuchFn) failed]"}));
  DynamicFnLoadFailed e("z[1],z", "kqNoSuchFn");
  EXPECT_STREQ(e.str(), "Function kqNoSuchFn not found in z[1],z library");
  EXPECT_STREQ(e.type(), "DynamicFnLoadFailed");
}

TEST(DynamicLibraryTest, OpenCloseAndLookUp) {
  DynamicLibrary lib;
  // Looking up a name before any library is open gives null.
  EXPECT_EQ(lib.getSymbol("inflate"), nullptr);
  ASSERT_TRUE(lib.open("libz.so.1"));
  EXPECT_NE(lib.getSymbol("inflate"), nullptr);
  EXPECT_EQ(lib.getSymbol("kqNoSuchFn"), nullptr);
  // Opening again drops the old handle first; a failed open leaves none.
  EXPECT_FALSE(lib.open("libkqnosuch.so"));
  EXPECT_FALSE(lib.isOpen());
  // Closing when nothing is held is harmless.
  lib.close();
  EXPECT_FALSE(lib.isOpen());
}

TEST(BuiltinResourcesTest, RegisterReplaceAndFindExactName) {
  static const char first[] = "one";
  static const char second[] = "second";
  registerBuiltinResource("kq-test.txt", 3, first);
  registerBuiltinResource("kq-test.txt", 6, second);
  BuiltinResource r = findBuiltinResource("kq-test.txt");
  EXPECT_EQ(r.size, 6u);
  // The pointer itself is compared, not the bytes: the registry hands back the registered address.
  // The size 6 leaves out the terminating NUL of "second".
  EXPECT_EQ(r.data, second);
  // Names are opaque and case matters.
  EXPECT_EQ(findBuiltinResource("KQ-test.txt").data, nullptr);
  EXPECT_EQ(findBuiltinResource("kq-test.txt.gz").size, 0u);
}

}  // namespace
}  // namespace plat
