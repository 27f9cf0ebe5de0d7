/*
 * Checks the text functions under UTF-8, Latin-1 and ASCII locales, with null arguments and with
 * number formats per locale. Tests choose a locale by keeping a LocaleSetter in scope, and the
 * functions pick it up from the thread. The Latin-1 checks change the process locale instead,
 * which is why the fixture rebuilds it after each test.
 */
#include "kqcore/base/loc/LocaleText.h"

#include <gtest/gtest.h>

#include "kqcore/base/loc/LocTestSupport.h"

namespace loc {
namespace {

class LocaleTextTest : public test::LocTest {
 protected:
  // Back to the process locale that `Locale` gives.
  void TearDown() override {
    Localize::instance().updateLocales();
    LocTest::TearDown();
  }
};

TEST_F(LocaleTextTest, NaturalOrder) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  } cases[] = {
      {"file2", "file10", -1},
      {"file10", "file2", 1},
      {"file10", "file10a", -1},
      {"v007", "v7", 0},
      {"a1b2", "a1b10", -1},
      {"abc", "abd", -1},
      {"file", "file1", -1},
      // Numbers beyond 32 bits fall back to collating the whole rests.
      {"n99999999999", "n99999999998", 1},
      {"x", nullptr, 1},
      {nullptr, "x", -1},
      {nullptr, nullptr, 0},
  };
  LocaleSetter en("en");
  for (const Case& c : cases)
    EXPECT_EQ(naturalCompare(c.a, c.b), c.result)
        << (c.a ? c.a : "null") << " vs " << (c.b ? c.b : "null");
}

TEST_F(LocaleTextTest, CaseFollowsTheLocaleCodeset) {
  {
    // Each setter has its own block so that it ends before the next locale is chosen.
    LocaleSetter ascii("POSIX");
    EXPECT_EQ(ascii.state().codeset, CODESET_ASCII);
    // The last character is U+00E9, above the ASCII limit of 127, so its two bytes become a single
    // "?".
    EXPECT_STREQ(toUpper("caf\xC3\xA9"), "CAF?");
    // The literal is split because the hex escape would otherwise swallow the A and B that follow.
    EXPECT_STREQ(toLower("\xE2\x82\xAC"
                         "AB"),
                 "?ab");
  }
  {
    // A UTF-8 locale changes only what its single-byte tables map.
    LocaleSetter utf8("de");
    EXPECT_STREQ(toUpper("caf\xC3\xA9"), "CAF\xC3\xA9");
    EXPECT_FALSE(
        equalsNoCase("\xC3\x84"
                     "b",
                     "\xC3\xA4"
                     "B"));
  }
  // An ISO-8859-1 process locale: texts pass through Latin-1.
  setProcessLocale({plat::String("de_DE@euro")});
  // The bytes C3 A9 decode to E9, toupper makes that C9, and it is written back as C3 89.
  EXPECT_STREQ(toUpper("caf\xC3\xA9"), "CAF\xC3\x89");
  EXPECT_STREQ(toLower("\xC3\x84"), "\xC3\xA4");
  EXPECT_TRUE(
      equalsNoCase("\xC3\x84"
                   "b",
                   "\xC3\xA4"
                   "B"));
  EXPECT_TRUE(startsWithNoCase("\xC3\x84pfel", "\xC3\xA4P"));
  EXPECT_TRUE(
      containsNoCase("gro\xC3\x9F"
                     "E \xC3\x84pfel",
                     "\xC3\xA4PF"));
  EXPECT_EQ(toUpper(nullptr).get(), nullptr);
}

TEST_F(LocaleTextTest, NullsAndPrefixes) {
  EXPECT_TRUE(strEqual(nullptr, nullptr));
  EXPECT_FALSE(strEqual("a", nullptr));
  EXPECT_TRUE(equalsNoCase(nullptr, nullptr));
  // For equality null matches only null, although a null text does match an empty prefix or part.
  EXPECT_FALSE(equalsNoCase("", nullptr));
  EXPECT_TRUE(startsWithNoCase("abc", ""));
  EXPECT_TRUE(startsWith("abc", nullptr));
  EXPECT_FALSE(startsWith(nullptr, "a"));
  EXPECT_TRUE(startsWith(nullptr, ""));
  // The match at offset 1 is found but does not count as a prefix.
  EXPECT_FALSE(startsWithNoCase("xabc", "ABC"));
  EXPECT_TRUE(contains(nullptr, ""));
  EXPECT_FALSE(contains(nullptr, "a"));
  EXPECT_TRUE(containsNoCase("xABCx", "abc"));
}

TEST_F(LocaleTextTest, NumbersAreGroupedPerLocale) {
  // The French separator is U+202F, a narrow no-break space, which takes three bytes in UTF-8.
  struct Case {
    const char* locale;
    const char* integer;
    const char* decimal;
  } cases[] = {
      {"en", "1,234,567", "1,234.5"},
      {"de", "1.234.567", "1.234,5"},
      {"fr",
       "1\xE2\x80\xAF"
       "234\xE2\x80\xAF"
       "567",
       "1\xE2\x80\xAF"
       "234,5"},
      {"C", "1234567", "1234.5"},
  };
  for (const Case& c : cases) {
    LocaleSetter s(c.locale);
    EXPECT_STREQ(formatInt(1234567), c.integer) << c.locale;
    EXPECT_STREQ(formatFloat(1, 1234.5), c.decimal) << c.locale;
  }
  LocaleSetter en("en");
  // "one two" takes 7 of the 8 columns, so "three" moves to a new line, indented by 2.
  EXPECT_STREQ(wrapText("one two three", 8, 2), "one two\n  three");
}

}  // namespace
}  // namespace loc
