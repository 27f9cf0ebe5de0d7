/*
 * Checks the "smisc_" message catalogue from two sides. One test hands the raw table to the shared
 * consistency check, the other looks up chosen keys through the process-wide loc::Localize and
 * compares whole English texts. The second therefore needs the catalogue registered and an English
 * locale in force before its loop starts.
 */
#include "libs/smisc/SmiscMessages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kqcore/base/loc/LocTestSupport.h"
#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/loc/Localize.h"

namespace smisc {
namespace {

TEST(SmiscMessagesTest, CatalogueIsOrderedCompleteAndConsistent) {
  int count = 0;
  const loc::CatalogueText* texts = smiscMessages(&count);
  loc::test::expectConsistentCatalogue(texts, count, "smisc_",
                                       {"smisc_powersettings_param_powerwarn"});
}

TEST(SmiscMessagesTest, EnglishTextsThroughTheCatalogue) {
  // Lookups below go to the shared Localize instance, so the catalogue has to be in it first. A
  // repeated call in one process only raises the count, so the order of tests does not matter.
  registerTranslations();
  struct Case {
    const char* key;
    const char* text;
  };
  const Case cases[] = {
      {"smisc_cmdlineconfigfile_usage", "Load parameters from FILE."},
      {"smisc_instancecontrol_existing_found", "Existing server found; exiting."},
      {"smisc_queryconnect_param_message",
       "Message to use on query connect prompt, maximum length 4096 utf-8 bytes. A very "
       "restricted form of HTML is supported. The characters &<>\"' must be quoted as in HTML."},
      {"smisc_capturebroken_sol_tx",
       "To resolve this issue:\n\n1. Try to switch off any hardware acceleration on your system, "
       "and if possible, choose a \"2D\" desktop option.  Report to your OS and video driver "
       "supplier that the DAMAGE extension doesn't work.\n\n2. If you believe that the DAMAGE "
       "extension works, then set the CaptureMethod parameter to 2 (always use DAMAGE).\n\n3. If "
       "you are happy with polling being used and want to disable this warning, set the "
       "CaptureMethod parameter to 1 (always poll).  You may want to adjust the PollInterval "
       "parameter for the best trade-off between CPU usage and interactive responsiveness over "
       "TVQ.\n\nNote that you may need to disconnect all connected users before parameter "
       "changes take effect."},
      {"smisc_powersettings_param_powerwarn",
       "Warn if the system is set to sleep, or is on battery power."},
  };
  // Stays alive until the test ends, so the lookups all run under en_US whatever locale the
  // machine has.
  loc::LocaleSetter english("en_US");
  // A mismatch does not end the loop, and the streamed key tells which entry failed.
  for (const Case& c : cases)
    EXPECT_STREQ(loc::Localize::instance().translateIfPresent(c.key, false), c.text) << c.key;
}

}  // namespace
}  // namespace smisc
