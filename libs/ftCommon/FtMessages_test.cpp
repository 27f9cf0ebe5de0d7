#include "libs/ftCommon/FtMessages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/ftCommon/FtCommonMessages.h"
#include "libs/ftCommon/ShareFiles.h"

namespace ftCommon {
namespace {

// The placeholders of a text, sorted ("%D", "%1$s", ...).
std::vector<std::string> placeholders(const char* text) {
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

struct Catalogue {
  const char* prefix;
  const loc::CatalogueText* (*texts)(int*);
  std::vector<std::string> englishOnly;
};

TEST(FtMessagesTest, CataloguesAreOrderedCompleteAndConsistent) {
  const Catalogue catalogues[] = {
      {"ft_", ftMessages, {}},
      {"ftCommon_",
       ftCommonMessages,
       {"ftCommon_audit_created_dir", "ftCommon_audit_deleted_path",
        "ftCommon_audit_renamed_path"}},
  };
  for (const Catalogue& c : catalogues) {
    int count = 0;
    const loc::CatalogueText* texts = c.texts(&count);
    ASSERT_GT(count, 0);
    for (int i = 0; i < count; ++i) {
      const loc::CatalogueText& t = texts[i];
      SCOPED_TRACE(t.key);
      EXPECT_EQ(std::strncmp(t.key, c.prefix, std::strlen(c.prefix)), 0);
      // "ft_" must not catch the other catalogue's keys.
      if (std::strcmp(c.prefix, "ft_") == 0) {
        EXPECT_NE(std::strncmp(t.key, "ftCommon_", 9), 0);
      }
      if (i > 0) {
        EXPECT_LT(std::strcmp(texts[i - 1].key, t.key), 0) << "ascending and unique";
      }
      ASSERT_NE(t.en, nullptr);
      bool englishOnly =
          std::find(c.englishOnly.begin(), c.englishOnly.end(), t.key) != c.englishOnly.end();
      for (const char* other : {t.de, t.es, t.fr, t.pt}) {
        if (englishOnly) {
          EXPECT_EQ(other, nullptr);
          continue;
        }
        ASSERT_NE(other, nullptr);
        EXPECT_GT(std::strlen(other), 0u);
        EXPECT_EQ(placeholders(other), placeholders(t.en)) << other;
      }
    }
  }
}

TEST(FtMessagesTest, ServerTextsThroughTheCatalogues) {
  int first = registerFtTranslations();
  EXPECT_EQ(registerFtTranslations(), first + 1) << "counted";
  registerTranslations();
  loc::LocaleSetter english("en_US");
  struct Case {
    const char* key;
    const char* text;
  };
  const Case cases[] = {
      {"ft_downloadsdialog_withdrawn", "Files withdrawn by source"},
      {"ft_shareproxy_multiple_toplevel_files", "multiple files"},
      {"ft_permission_desc", "Transfer files in either direction"},
      {"ftCommon_param_sharefiles", "Allow connected users to transfer files."},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(loc::Localize::instance().translateIfPresent(c.key, false), c.text) << c.key;
  loc::Localize& l = loc::Localize::instance();
  EXPECT_STREQ(l.translatePlural("ft_shareproxy_num_files", 1, nullptr, 0), "%D file");
  EXPECT_STREQ(l.translatePlural("ft_shareproxy_num_files", 3, nullptr, 0), "%D files");
}

TEST(FtMessagesTest, ShareFilesIsOnByDefault) {
  plat::BoolParameter& p = shareFilesParam();
  EXPECT_STREQ(p.getName(), "ShareFiles");
  EXPECT_TRUE(bool(p));
}

}  // namespace
}  // namespace ftCommon
