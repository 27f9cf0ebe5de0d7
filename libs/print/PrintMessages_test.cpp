/*
 * Checks the printing catalogue as a table, through the global translator under several locales,
 * and by way of the parameter that uses one of its texts as description. The registration counter
 * is shared by the whole process, so the second test compares counts with each other and not with
 * fixed numbers.
 */
#include "libs/print/PrintMessages.h"

#include <gtest/gtest.h>

#include "kqcore/base/loc/LocTestSupport.h"
#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/print/SFeaturePrinting.h"

namespace print {
namespace {

TEST(PrintMessagesTest, CatalogueIsOrderedCompleteAndConsistent) {
  int count = 0;
  const loc::CatalogueText* texts = printMessages(&count);
  loc::test::expectConsistentCatalogue(texts, count, "print_");
}

TEST(PrintMessagesTest, ServerTextsThroughTheCatalogue) {
  // Static initialisation has already registered once through enableRemotePrintingParam(), so this
  // call returns at least 2.
  int first = registerPrintTranslations();
  EXPECT_GT(first, 1) << "already registered at start-up";
  EXPECT_EQ(registerPrintTranslations(), first + 1) << "counted";
  struct Case {
    const char* locale;
    const char* key;
    const char* text;
  };
  const Case cases[] = {
      {"en_US", "print_permission_desc", "Print to a local printer"},
      {"en_US", "print_param_enableremoteprinting",
       "Allow connected users to print directly to their local printers."},
      {"en_US", "print_suggested_printer_name", "%1$S via Tvq from %2$S"},
      {"de_DE", "print_permission_desc", "Auf einem lokalen Drucker drucken"},
      {"fr_FR", "print_progressdlg_title", "Progression de l'impression"},
  };
  for (const Case& c : cases) {
    // The setter lives for one pass of the loop, so each row is looked up under its own locale.
    loc::LocaleSetter locale(c.locale);
    EXPECT_STREQ(loc::Localize::instance().translateIfPresent(c.key, true), c.text) << c.key;
  }
}

TEST(PrintMessagesTest, EnableRemotePrintingIsOnByDefault) {
  plat::BoolParameter& p = enableRemotePrintingParam();
  EXPECT_STREQ(p.getName(), "EnableRemotePrinting");
  EXPECT_TRUE(bool(p));
}

}  // namespace
}  // namespace print
