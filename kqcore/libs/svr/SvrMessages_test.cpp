/*
 * Checks the message catalogue as a table, entry by entry, and then through key lookups while the
 * shared locale parameter is switched.
 */
#include "kqcore/libs/svr/SvrMessages.h"

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/os/TestLocale.h"
#include "kqcore/base/plat/DString.h"

namespace svr {
namespace {

TEST(SvrMessagesTest, EveryKeyHasEveryLanguage) {
  int count = 0;
  const loc::CatalogueText* m = svrMessages(&count);
  ASSERT_GT(count, 0);
  for (int i = 0; i < count; i++) {
    SCOPED_TRACE(m[i].key);
    EXPECT_EQ(std::string(m[i].key).rfind("svr_", 0), 0u);
    if (i) {
      // Strictly less, so a duplicate key fails as well as a misplaced one; the first entry has no
      // predecessor to compare.
      EXPECT_LT(std::string(m[i - 1].key), std::string(m[i].key));
    }
    const char* texts[] = {m[i].de, m[i].en, m[i].es, m[i].fr, m[i].pt};
    for (const char* text : texts) {
      // Fatal, because a null text must not reach the append and std::string calls below.
      ASSERT_NE(text, nullptr);
      plat::DString t;
      t.append(text);
      EXPECT_FALSE(t.empty());
      EXPECT_FALSE(t.makeValidUtf8()) << text;
      // The product and setting names stay as they are.
      for (const char* name : {"Korvane Lumaris", "NeverShared", "AlwaysShared", "'Viewer'"})
        if (std::string(m[i].en).find(name) != std::string::npos) {
          EXPECT_NE(std::string(text).find(name), std::string::npos) << text;
        }
    }
  }
}

TEST(SvrMessagesTest, TextsFollowTheLocale) {
  os::useEnglishTexts();
  EXPECT_STREQ(svrMessageText("svr_sconn_server_in_use"), "Korvane Lumaris is already in use");
  loc::Localize::localeParam().setParam("de", 10);
  EXPECT_STREQ(svrMessageText("svr_sconn_server_in_use"), "Korvane Lumaris wird bereits verwendet");
  loc::Localize::localeParam().setParam("fr", 10);
  EXPECT_STREQ(svrMessageText("svr_sconn_close_conn_timeout"), "Cette connexion a expiré.");
  // Back to English for tests that run later in the process; the checks above are non-fatal, so
  // this line is reached even after a mismatch.
  os::useEnglishTexts();
}

}  // namespace
}  // namespace svr
