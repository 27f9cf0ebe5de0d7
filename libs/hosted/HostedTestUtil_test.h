// Small helpers shared by the cloud client's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/base/plat/TypedParameters.h"
#include "libs/hosted/FakeCloud_test.h"

namespace hosted::test {

// Sets a parameter for one scope.
class ScopedParam {
 public:
  ScopedParam(plat::IntParameter& p, int value) : p_(p) { p.setValue(value, kPriority); }
  ScopedParam(plat::StringParameter& p, const char* value) : p_(p) { p.setParam(value, kPriority); }
  ~ScopedParam() { p_.unsetParam(kPriority, true); }
  ScopedParam(const ScopedParam&) = delete;
  ScopedParam& operator=(const ScopedParam&) = delete;

 private:
  static constexpr int kPriority = 60;
  plat::ConfigParameter& p_;
};

}  // namespace hosted::test
