// Test helper: a setting given as on the command line, for one scope.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/plat/Configuration.h"

namespace smisc {

// A command-line setting for the scope.
class ScopedArg {
 public:
  explicit ScopedArg(const char* arg) : arg_(arg) {
    char* argv[] = {arg_.data(), nullptr};
    char** cursor = argv;
    EXPECT_TRUE(plat::Configuration::global().processArg(&cursor));
  }
  ~ScopedArg() {
    std::string name = arg_.substr(0, arg_.find('='));
    plat::Configuration::global()
        .getParam(name.c_str())
        ->unsetParam(plat::kPriorityPreference, true);
  }

 private:
  std::string arg_;
};

}  // namespace smisc
