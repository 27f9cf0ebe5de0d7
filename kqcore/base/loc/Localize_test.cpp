/*
 * Checks the catalogue of translated texts from end to end: texts go in through addTranslation or
 * setTranslation, a process-wide parameter or a per-thread LocaleSetter picks the language, and
 * lookups read the result back. The catalogue is one singleton shared by the tests, so a text
 * added by one test is still there in the next. Log lines are captured and compared, because a
 * missing text shows itself through the log as well as through the returned key. The last tests
 * cover reading under concurrent replacement and the assertions that stop the process on misuse.
 */
#include "kqcore/base/loc/Localize.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kqcore/base/loc/LocTestSupport.h"
#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace loc {
namespace {

using test::capture;
using test::LocTest;
using test::setLocaleParam;

Localize& cat() {
  return Localize::instance();
}
// Looks up without a source position and as a plain text, not a raw one, so a stored "100%%" comes
// back as "100%".
const char* tr(const char* key) {
  return cat().translate(key, nullptr, 0);
}

// A key not registered before (tests may run repeatedly in one process);
// compiled entries are kept by pointer, so it is never freed.
const char* freshKey(const char* base) {
  // Survives repeated runs in one process: the first call for "loctest_dup" gives "loctest_dup_1",
  // the next "loctest_dup_2", so the first-registration check starts with an unused key.
  static int serial = 0;
  // The joined string is a temporary that dies with this statement, hence the heap copy.
  return strdup((std::string(base) + "_" + std::to_string(++serial)).c_str());
}

class LocalizeTest : public LocTest {};

TEST_F(LocalizeTest, LocaleParameterPicksLanguageWithEnglishFallback) {
  cat().addTranslation("en", "loctest_en_only", "Only in English");
  cat().addTranslation("de", "loctest_both", "Beide");
  cat().addTranslation("en", "loctest_both", "Both");

  // The short name is completed to "de_DE" and English is put behind it, which is why the key
  // registered in English alone still resolves below.
  setLocaleParam("de");
  EXPECT_STREQ(cat().getLocales(), "de_DE:en_US");
  EXPECT_STREQ(processLocale().name, "de_DE.UTF-8");
  EXPECT_TRUE(capture().has(30, "Locales de_DE:en_US"));
  EXPECT_STREQ(tr("loc_time_yesterday"), "gestern");
  EXPECT_STREQ(tr("plat_usage_label"), "Verwendung:");
  EXPECT_STREQ(tr("loctest_both"), "Beide");
  EXPECT_STREQ(tr("loctest_en_only"), "Only in English");
  // Parameter descriptions are translated through the hook given to plat.
  EXPECT_EQ(std::string(Localize::localeParam().getDescription()).rfind("Das zu verwendende", 0),
            0u);

  // Plain "pt" resolves to Brazil, not Portugal; the plural rules for zero differ between the two.
  setLocaleParam("pt");
  EXPECT_STREQ(cat().getLocales(), "pt_BR:en_US");
  EXPECT_STREQ(processLocale().name, "pt_BR.UTF-8");
  EXPECT_STREQ(tr("loc_time_yesterday"), "ontem");

  // Drops the lines logged by the locale changes, since the whole captured list is compared below.
  // It must hold one line although the key is missed twice: translate logs and returns the key
  // itself, translateIfPresent returns null silently.
  capture().clear();
  EXPECT_STREQ(cat().translate("loctest_missing", "some/file", 12), "loctest_missing");
  EXPECT_EQ(cat().translateIfPresent("loctest_missing"), nullptr);
  EXPECT_EQ(capture().lines(),
            (std::vector<test::LogLine>{
                {0, "Missing translation for \"loctest_missing\" (some/file:12)"}}));
}

TEST_F(LocalizeTest, ThreadSettersSwitchLanguageAndNest) {
  EXPECT_STREQ(tr("loc_time_yesterday"), "yesterday");
  {
    LocaleSetter fr("fr");
    EXPECT_STREQ(tr("loc_time_yesterday"), "hier");
    EXPECT_STREQ(getActiveLocales(), "fr");
    {
      // A setter without a name keeps the enclosing language and locale.
      LocaleSetter inner;
      EXPECT_STREQ(tr("loc_time_yesterday"), "hier");
      EXPECT_STREQ(inner.state().name, "fr_FR.UTF-8");
      EXPECT_STREQ(getActiveLocales(), "fr");
    }
    {
      // The text comes from German, while the locale name keeps the requested region.
      LocaleSetter de("de_AT");
      EXPECT_STREQ(tr("loc_time_yesterday"), "gestern");
      EXPECT_STREQ(LocaleSetter::current().name, "de_AT.UTF-8");
    }
    EXPECT_STREQ(tr("loc_time_yesterday"), "hier");
    // Another thread still sees the process language.
    std::string other;
    // Joining in the same statement makes sure the string is written before it is compared.
    std::thread([&] { other = tr("loc_time_yesterday"); }).join();
    EXPECT_EQ(other, "yesterday");
  }
  EXPECT_STREQ(tr("loc_time_yesterday"), "yesterday");
  // With no setter left the thread is back on the process settings, where the locale is "C" but
  // texts are still looked up as "en_US".
  EXPECT_STREQ(LocaleSetter::current().name, "C");
  EXPECT_STREQ(getActiveLocales(), "en_US");
}

// Zero is singular for "fr", "pt" and "pt_BR" but plural for "pt_PT" and "de"; "ja" and "zh_CN"
// use the plural form even for one. The odd spellings check that "-" works like "_" and that a
// ".UTF-8" or "@x" suffix does not disturb the choice.
TEST(PluralFormTest, RulesPerLanguage) {
  struct Case {
    const char* locale;
    unsigned count;
    const char* form;
  } cases[] = {
      {"fr", 0, "sing"},    {"fr", 1, "sing"},          {"fr_CA", 2, "many"}, {"pt", 0, "sing"},
      {"pt_BR", 1, "sing"}, {"pt_BR.UTF-8", 2, "many"}, {"pt_PT", 0, "many"}, {"pt-PT", 1, "sing"},
      {"ja", 1, "many"},    {"zh_CN", 1, "many"},       {"de", 0, "many"},    {"de_DE", 1, "sing"},
      {"en", 2, "many"},    {"en_US@x", 1, "sing"},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(pluralForm(c.locale, c.count), c.form) << c.locale << " " << c.count;
}

// The returned texts still hold "%D", as filling in the count is left to the caller. The unknown
// locale "xx" ends at the English text.
TEST_F(LocalizeTest, PluralTextFollowsTheLocaleOfTheList) {
  struct Case {
    const char* locale;
    unsigned count;
    const char* text;
  } cases[] = {{"pt_PT", 0, "%D dias"}, {"pt", 0, "%D dia"},  {"fr", 1, "%D jour"},
               {"fr", 0, "%D jour"},    {"de", 0, "%D Tage"}, {"xx", 1, "%D day"}};
  for (const Case& c : cases) {
    LocaleSetter s(c.locale);
    EXPECT_STREQ(cat().translatePlural("loc_period_day", c.count, nullptr, 0), c.text) << c.locale;
  }

  // The plural key is cut to 255 bytes before the lookup.
  static const std::string longKey(251, 'k');
  // 251 bytes plus "_sing" would make 256, so the cut to 255 loses the final "g". Both strings are
  // static because the catalogue keeps pointers to compiled keys.
  static const std::string cutKey = longKey + "_sin";
  cat().addTranslation("en", cutKey.c_str(), "long one");
  {
    LocaleSetter s("en");
    EXPECT_STREQ(cat().translatePlural(longKey.c_str(), 1, nullptr, 0), "long one");
  }

  capture().clear();
  EXPECT_STREQ(cat().translatePlural("loctest_noplural", 3, "f", 7), "loctest_noplural");
  EXPECT_TRUE(capture().has(0, "Missing plural translation for \"loctest_noplural\" (f:7)"));
}

TEST_F(LocalizeTest, FirstRegistrationWinsAndFilesReplace) {
  const char* key = freshKey("loctest_dup");
  cat().addTranslation("en", key, "first");
  cat().addTranslation("en", key, "second");
  LocaleSetter en("en");
  EXPECT_STREQ(tr(key), "first");

  cat().setTranslation("en", key, "third");
  EXPECT_STREQ(tr(key), "third");

  // A plain use of a text with "%" shows it expanded once.
  cat().addTranslation("en", "loctest_percent", "100%%");
  LocaleSetter again("en");
  EXPECT_STREQ(tr("loctest_percent"), "100%");
  // The second read guards against expanding the stored text again after the first one.
  EXPECT_STREQ(tr("loctest_percent"), "100%");
}

// A text handed out must stay readable after a translation file replaced it
// and while other threads switch languages and rebuild maps.
TEST_F(LocalizeTest, ReturnedTextsStayValidAfterReplacement) {
  cat().setTranslation("en", "loctest_live", "version 0");
  LocaleSetter en("en");
  const char* before = tr("loctest_live");
  // Two replacements in a row, so the old pointer has to outlive more than just the next version.
  cat().setTranslation("en", "loctest_live", "version 1");
  cat().setTranslation("en", "loctest_live", "version 2");
  EXPECT_STREQ(before, "version 0");
  EXPECT_STREQ(tr("loctest_live"), "version 2");

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    // The reader number is captured by value because the loop variable changes while the threads
    // start.
    readers.emplace_back([&, r] {
      while (!done.load()) {
        // No French "loctest_live" is registered here, so the third reader gets a fallback text,
        // which begins with "version " too.
        LocaleSetter s(r == 0 ? "en" : (r == 1 ? "de" : "fr_CA"));
        const char* t = tr("loctest_live");
        if (strncmp(t, "version ", 8) != 0) bad++;
        const char* y = tr("loc_time_yesterday");
        // The shortest expected word is "hier" with four letters; anything shorter means a damaged
        // text.
        if (strlen(y) < 4) bad++;
      }
    });
  }
  std::vector<plat::String> none;
  for (int i = 0; i < 400; i++) {
    cat().setTranslation("en", "loctest_live", i % 2 ? "version odd" : "version even");
    cat().setTranslation("de", "loctest_live", i % 2 ? "version ungerade" : "version gerade");
    // Runs in 10 of the 400 rounds (0, 40, up to 360), so directories are reset while readers are
    // in the middle of lookups.
    if (i % 40 == 0) cat().setDirectories(none);
  }
  // Must come before the joins: the readers loop until they see this flag.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

class LocalizeDeathTest : public LocTest {
 protected:
  void SetUp() override {
    // In this style the death statement runs in a freshly executed test process instead of a bare
    // fork, which matters when threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LocTest::SetUp();
  }
};

TEST_F(LocalizeDeathTest, MisuseIsFatal) {
  // The statements run in the child process, so the mixed key does not reach the parent's
  // catalogue. The first lookup uses the text as formatted, the second asks for it raw, and that
  // change of use is what trips the assertion.
  EXPECT_DEATH(
      {
        cat().addTranslation("en", "loctest_mixed", "50%%");
        LocaleSetter en("en");
        tr("loctest_mixed");
        cat().translate("loctest_mixed", nullptr, 0, true);
      },
      "Assertion '\\(raw == \\(state == TR_RAW\\)\\)' failed.*"
      "Can't use same string as both raw and formatted - loctest_mixed");
  // The byte C3 opens a two-byte sequence, but "(" is not a continuation byte.
  EXPECT_DEATH(cat().addTranslation("en", "loctest_badutf8", "\xC3("),
               "Assertion 'isValidUtf8\\(str\\)' failed.*Bad UTF-8 in loctest_badutf8");
}

}  // namespace
}  // namespace loc
