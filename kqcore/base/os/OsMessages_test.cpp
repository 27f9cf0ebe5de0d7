/*
 * Checks the message table itself and then the same texts as the localisation singleton returns
 * them. The first test reads the table directly; the second registers it and looks up each key in
 * English.
 */
#include "kqcore/base/os/OsMessages.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/os/TestLocale.h"
#include "kqcore/base/plat/DString.h"

namespace os {
namespace {

TEST(OsMessagesTest, EveryKeyHasEveryLanguage) {
  int count = 0;
  const OsMessage* m = osMessages(&count);
  ASSERT_EQ(count, 5);
  std::set<std::string> keys;
  for (int i = 0; i < count; i++) {
    // A reverse search starting at 0 can match only at the very beginning, so this is a prefix
    // test.
    EXPECT_EQ(std::string(m[i].key).rfind("os_", 0), 0u);
    keys.insert(m[i].key);
    for (int lang = 0; lang < 5; lang++) {
      ASSERT_NE(m[i].text[lang], nullptr);
      plat::DString t;
      t.append(m[i].text[lang]);
      EXPECT_FALSE(t.empty());
      EXPECT_FALSE(t.makeValidUtf8()) << m[i].key << " " << kOsMessageLanguages[lang];
      // A translation must keep the arguments of a format.
      if (std::string(m[i].key) == "os_launchprocess_title_fmt") {
        EXPECT_NE(std::string(t.c_str()).find("%1$S"), std::string::npos);
        EXPECT_NE(std::string(t.c_str()).find("%2$S"), std::string::npos);
      }
    }
  }
  // The set drops duplicates, so five keys left from five rows are all distinct.
  EXPECT_EQ(keys.size(), 5u);
  EXPECT_STREQ(m[0].text[1], "%1$S - %2$S password required");
  // Other code in the process may have registered before, so only the increase by one is checked,
  // not the count itself.
  int before = registerTranslations();
  EXPECT_EQ(registerTranslations(), before + 1);
}

TEST(OsMessagesTest, TextsComeFromTheProcessCatalogue) {
  useEnglishTexts();
  registerTranslations();
  int count = 0;
  const OsMessage* m = osMessages(&count);
  for (int i = 0; i < count; i++) {
    // A format is only ever used raw (see osMessageText).
    bool isFormat = std::string(m[i].text[1]).find('%') != std::string::npos;
    const char* shown = loc::Localize::instance().translateIfPresent(m[i].key, isFormat);
    ASSERT_NE(shown, nullptr) << m[i].key;
    bool fromCatalogue = false;
    for (int lang = 0; lang < 5; lang++)
      if (std::string(shown) == m[i].text[lang]) fromCatalogue = true;
    EXPECT_TRUE(fromCatalogue) << m[i].key << ": " << shown;
    // Belonging to the catalogue in some language is not enough; the text must be the English one.
    EXPECT_STREQ(shown, m[i].text[1]);
  }
  // A key without a text comes back unchanged.
  EXPECT_STREQ(osMessageText("os_no_such_key_here"), "os_no_such_key_here");
}

}  // namespace
}  // namespace os
