// Small helpers shared by the cloud client's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace hosted::test
