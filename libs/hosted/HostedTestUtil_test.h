// Small helpers shared by the cloud client's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/hosted/FakeCloud_test.h"

namespace hosted::test {

// Sets an integer parameter for one scope.
class ScopedInt {
 public:
  ScopedInt(plat::IntParameter& p, int value) : p_(p) { p_.setValue(value, kPriority); }
  ~ScopedInt() { p_.unsetParam(kPriority, true); }
  ScopedInt(const ScopedInt&) = delete;
  ScopedInt& operator=(const ScopedInt&) = delete;

 private:
  static constexpr int kPriority = 60;
  plat::IntParameter& p_;
};

// One fake cloud for a whole suite, with the servers Derived::servers()
// names; each test starts with its log, scripts and tables empty, and is
// skipped when the fake cannot run here. A derived SetUp calls this one
// first and returns when IsSkipped() or HasFatalFailure().
template <class Derived>
class FakeCloudSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    os::AppInfo::setApp("hostedtest");
    fake = new FakeCloud(Derived::servers());
  }
  static void TearDownTestSuite() {
    delete fake;
    fake = nullptr;
  }
  void SetUp() override {
    if (!fake->ok()) GTEST_SKIP() << fake->error();
    ASSERT_TRUE(fake->clear());
  }

  static inline FakeCloud* fake = nullptr;
};

}  // namespace hosted::test
