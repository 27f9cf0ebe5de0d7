#include "kqcore/libs/kqauth/TestSupport_test.h"

#include <gtest/gtest.h>

namespace {

// After static initialisation, when every catalogue and parameter exists.
class Setup : public ::testing::Environment {
 public:
  void SetUp() override { kqauth::test::useEnglishAndAllLetters(); }
};

[[maybe_unused]] ::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Setup);

}  // namespace
