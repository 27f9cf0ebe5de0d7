// Test helpers: the lines logged on "Localize", and a fixture whose process
// language is English.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/LogDest.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Mutex.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace loc::test {

struct LogLine {
  int level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

class LocCapture : public plat::LogDest {
 public:
  LocCapture() : plat::LogDest("loccap") {}
  void write(int level, const char* src, const char* text) override {
    plat::Lock l(mutex_);
    if (std::string(src) == "Localize") lines_.push_back({level, text});
  }
  std::vector<LogLine> lines() {
    plat::Lock l(mutex_);
    return lines_;
  }
  void clear() {
    plat::Lock l(mutex_);
    lines_.clear();
  }
  // Whether a line of that level and text was logged.
  bool has(int level, const std::string& text) {
    for (const LogLine& l : lines())
      if (l.level == level && l.text == text) return true;
    return false;
  }

 private:
  plat::Mutex mutex_;
  std::vector<LogLine> lines_;
};

inline LocCapture& capture() {
  static LocCapture* c = new LocCapture;
  return *c;
}

inline void setLocaleParam(const char* value) {
  if (value)
    Localize::localeParam().setParam(value, 10);
  else
    Localize::localeParam().unsetParam(10, true);
}

class LocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture();
    plat::LogSrc::logParam().setParam("Localize:loccap:110", 10);
    static bool initialised = false;
    if (!initialised) {
      Localize::instance().init({});
      initialised = true;
    }
    setLocaleParam("en");
    capture().clear();
  }
  void TearDown() override { plat::LogSrc::logParam().unsetParam(10, true); }
};

}  // namespace loc::test
