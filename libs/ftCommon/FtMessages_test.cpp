/*
 * Checks the two message catalogues of file transfer and the default of the ShareFiles setting.
 * The first test reads the catalogues' arrays directly, while the second registers both and then
 * looks texts up through loc::Localize, as the running program does. The last reads the parameter
 * object that shareFilesParam() creates on first use.
 */
#include "libs/ftCommon/FtMessages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kqcore/base/loc/LocTestSupport.h"
#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/ftCommon/FtCommonMessages.h"
#include "libs/ftCommon/ShareFiles.h"

namespace ftCommon {
namespace {

TEST(FtMessagesTest, CataloguesAreOrderedCompleteAndConsistent) {
  int count = 0;
  const loc::CatalogueText* texts = ftMessages(&count);
  loc::test::expectConsistentCatalogue(texts, count, "ft_");
  // "ft_" must not catch the other catalogue's keys.
  for (int i = 0; i < count; ++i) {
    EXPECT_NE(std::strncmp(texts[i].key, "ftCommon_", 9), 0);
  }
  texts = ftCommonMessages(&count);
  loc::test::expectConsistentCatalogue(
      texts, count, "ftCommon_",
      {"ftCommon_audit_created_dir", "ftCommon_audit_deleted_path", "ftCommon_audit_renamed_path"});
}

TEST(FtMessagesTest, ServerTextsThroughTheCatalogues) {
  // The count is compared with its own earlier value, not with 1, since other code in the same
  // process may have registered the catalogue before.
  int first = registerFtTranslations();
  EXPECT_EQ(registerFtTranslations(), first + 1) << "counted";
  registerTranslations();
  // The expected texts are the English ones, so the locale is set before the first lookup.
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
  // The number picks the form, 1 the singular and 3 the plural. No arguments are passed, so "%D"
  // stays in the text.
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
