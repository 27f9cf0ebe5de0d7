// Test helpers: the lines logged on "Localize", and a fixture whose process
// language is English.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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

// The placeholders of a text, sorted ("%D", "%1$s", ...).
inline std::vector<std::string> placeholders(const char* text) {
  std::vector<std::string> out;
  for (const char* p = text; (p = std::strchr(p, '%')) != nullptr;) {
    const char* q = p + 1;
    while (*q >= '0' && *q <= '9') ++q;
    if (q > p + 1 && *q == '$') ++q;
    if (*q) ++q;
    out.emplace_back(p, q);
    p = q;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A catalogue's keys carry its prefix, ascend without repeats, and every
// language has each text with the English placeholders, but for the keys
// that exist in English only.
inline void expectConsistentCatalogue(const CatalogueText* texts, int count, const char* prefix,
                                      const std::vector<std::string>& englishOnly = {}) {
  ASSERT_GT(count, 0);
  for (int i = 0; i < count; ++i) {
    const CatalogueText& t = texts[i];
    SCOPED_TRACE(t.key);
    EXPECT_EQ(std::strncmp(t.key, prefix, std::strlen(prefix)), 0);
    if (i > 0) {
      EXPECT_LT(std::strcmp(texts[i - 1].key, t.key), 0) << "ascending and unique";
    }
    ASSERT_NE(t.en, nullptr);
    bool onlyEnglish =
        std::find(englishOnly.begin(), englishOnly.end(), t.key) != englishOnly.end();
    for (const char* other : {t.de, t.es, t.fr, t.pt}) {
      if (onlyEnglish) {
        EXPECT_EQ(other, nullptr);
        continue;
      }
      ASSERT_NE(other, nullptr);
      EXPECT_GT(std::strlen(other), 0u);
      // A translation that drops or adds an argument would misformat.
      EXPECT_EQ(placeholders(other), placeholders(t.en)) << other;
    }
  }
}

}  // namespace loc::test
