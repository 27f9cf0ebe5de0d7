/*
 * Tests locale selection, the list helpers and the reading of the environment, and checks that
 * switching locales leaves the process-wide C locale alone. A setlocale defined here stands in
 * front of the C library's and counts the changing calls, so the switching test can demand a count
 * of zero. Tables of names are compared with the selected locale, codeset or joined list. What
 * depends on a fresh process or ends in a fatal assertion runs in a death-test child.
 */
#include "kqcore/base/loc/LocaleSetter.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kqcore/base/loc/LocTestSupport.h"
#include "kqcore/base/loc/LocaleList.h"

// Counts the calls that would change the process-wide locale: the locale
// code must not make any.
std::atomic<int> localeChanges{0};

// Being defined in the test program, this is found before the C library's version, so calls from
// the locale code land here and are then passed on.
extern "C" char* setlocale(int category, const char* locale) noexcept {
  using Fn = char* (*)(int, const char*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "setlocale"));
  // A null locale only asks for the current name and changes nothing, so it is not counted.
  if (locale) localeChanges++;
  return real(category, locale);
}

namespace loc {
namespace {

std::vector<plat::String> list(std::initializer_list<const char*> names) {
  std::vector<plat::String> out;
  for (const char* n : names) out.emplace_back(n);
  return out;
}

class LocaleSetterTest : public test::LocTest {};

TEST_F(LocaleSetterTest, SystemLocaleSelection) {
  struct Case {
    const char* name;
    bool ok;
    const char* selected;
    Codeset codeset;
  } cases[] = {
      {"de_DE", true, "de_DE.UTF-8", CODESET_UTF8},
      {"fr_FR.UTF-8", true, "fr_FR.UTF-8", CODESET_UTF8},
      // A name the system refuses is replaced by its UTF-8 variant.
      {"de_DE.foo", true, "de_DE.UTF-8", CODESET_UTF8},
      {"ca_ES.foo@valencia", true, "ca_ES.UTF-8@valencia", CODESET_UTF8},
      // No UTF-8 variant: the name keeps its own single-byte codeset.
      {"de_DE@euro", true, "de_DE@euro", CODESET_LATIN1},
      {"POSIX", true, "POSIX", CODESET_ASCII},
      {"C", true, "C.UTF-8", CODESET_UTF8},
      // Refused, with no variant, even though its codeset part reads UTF-8.
      {"xx_YY.UTF-8", false, nullptr, CODESET_OTHER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocaleState state;
    ASSERT_EQ(selectOsLocale(c.name, state), c.ok);
    if (!c.ok) continue;
    EXPECT_STREQ(state.name, c.selected);
    EXPECT_EQ(state.codeset, c.codeset);
    // The second selection comes from the cache and agrees.
    LocaleState again;
    EXPECT_TRUE(selectOsLocale(c.name, again));
    EXPECT_STREQ(again.name, c.selected);
  }

  LocaleState state;
  // Dropping the messages logged by the loop above makes the check below see only what this
  // selection logs.
  test::capture().clear();
  EXPECT_TRUE(selectFirstSupported(list({"xx_YY", "it_IT"}), state));
  EXPECT_STREQ(state.name, "it_IT.UTF-8");
  EXPECT_TRUE(test::capture().has(30, "No OS support for locale \"xx_YY\""));
  // With no supported name in the list the call still succeeds and settles on C.UTF-8.
  EXPECT_TRUE(selectFirstSupported(list({"xx_ZZ"}), state));
  EXPECT_STREQ(state.name, "C.UTF-8");
}

TEST_F(LocaleSetterTest, ProbingAndSwitchingNeverChangeTheProcessLocale) {
  localeChanges = 0;
  for (const char* name : {"es_MX", "nl_BE.foo", "sv_SE@euro", "qq_QQ", "da_DK.ISO-8859-1"}) {
    LocaleState state;
    selectOsLocale(name, state);
    plat::String base, modifier;
    classifyLocale(name, base, modifier);
  }
  {
    LocaleSetter it("it");
    // The thread's own locale object is in force: Italian grouping.
    char buf[32];
    snprintf(buf, sizeof(buf), "%'d", 1234567);
    EXPECT_STREQ(buf, "1.234.567");
    // An unnamed setter nests inside the named one and ends first, as the reverse-order rule
    // demands.
    LocaleSetter inner;
  }
  setProcessLocale(list({"pt_PT"}));
  test::setLocaleParam("fr");
  test::setLocaleParam("en");
  EXPECT_EQ(localeChanges.load(), 0);
  // The thread's locale was given back.
  char buf[32];
  snprintf(buf, sizeof(buf), "%'d", 1234567);
  EXPECT_STREQ(buf, "1234567");
  // The counter does see such calls.
  setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(localeChanges.load(), 1);
}

TEST(LocaleListTest, ExpansionFallbacksAndSanitising) {
  // The defaults apply to their own language only: with de and AT, fr still becomes fr_FR while de
  // becomes de_AT. The unknown xx stays bare, and a later fr_FR is dropped because fr already gave
  // it.
  struct Expand {
    const char* text;
    const char* defLanguage;
    const char* defTerritory;
    const char* out;
  } expands[] = {
      {"de", nullptr, nullptr, "de_DE"},
      {"pt:en:xx", nullptr, nullptr, "pt_BR:en_US:xx"},
      {"de_AT.UTF-8@euro", nullptr, nullptr, "de_AT"},
      {"fr:de:fr_FR", nullptr, nullptr, "fr_FR:de_DE"},
      {"fr:de", "de", "AT", "fr_FR:de_AT"},
      {"::", nullptr, nullptr, ""},
  };
  for (const Expand& e : expands) {
    std::vector<plat::String> out;
    expandLocaleList(e.text, out, e.defLanguage, e.defTerritory);
    EXPECT_STREQ(joinLocales(out), e.out) << e.text;
  }

  std::vector<plat::String> fallbacks;
  // A name with a territory is followed by its bare language: fr_CA adds fr, en_GB adds en, and
  // en_US comes after en.
  addLocaleFallbacks(list({"fr_CA", "de", "en_GB"}), fallbacks);
  EXPECT_STREQ(joinLocales(fallbacks), "fr_CA:fr:de:en_GB:en:en_US");

  // max limits the accepted names, so a:b:c with 2 keeps a:b. A bad territory or codeset costs
  // only that part, as de_D3.ut/f shrinks to de, while ../etc and 12 have no usable language and
  // vanish.
  struct Sanitise {
    const char* text;
    int max;
    bool dropCodeset;
    const char* out;  // null: none accepted
  } sanitised[] = {
      {"de_DE.UTF-8@euro:fr", 5, false, "de_DE.UTF-8:fr"},
      {"de_DE.UTF-8:fr", 5, true, "de_DE:fr"},
      {"en:../etc:12:de-AT", 5, false, "en:de_AT"},
      {"a:b:c", 2, false, "a:b"},
      {"de_D3.ut/f", 5, false, "de"},
      {"1:2", 5, false, nullptr},
  };
  for (const Sanitise& s : sanitised)
    EXPECT_STREQ(sanitizeLocaleList(s.text, s.max, s.dropCodeset).get(), s.out) << s.text;
}

class LocaleEnvDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style starts the test program afresh for each child, so nothing the parent read
  // from the environment earlier carries over.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The environment is read once per process, so each case runs in a child.
TEST_F(LocaleEnvDeathTest, EnvironmentGivesTheList) {
  struct Case {
    const char* lang;
    const char* language;
    const char* list;
    const char* state;
  } cases[] = {
      {"de_AT.UTF-8", "fr:de", "fr_FR:de_AT", "de_AT.UTF-8"},
      {"de_AT.UTF-8", nullptr, "de_AT", "de_AT.UTF-8"},
      {"C", "fr", "", "C.UTF-8"},
      {"xx_YY", nullptr, "", "C.UTF-8"},
  };
  // Both outrank LANG, so either one left set would hide the cases.
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  for (const Case& c : cases) {
    setenv("LANG", c.lang, 1);
    if (c.language)
      setenv("LANGUAGE", c.language, 1);
    else
      unsetenv("LANGUAGE");
    // The child reports through its exit code; the text it prints only helps to explain a failure.
    EXPECT_EXIT(
        {
          std::vector<plat::String> names;
          setProcessLocaleFromEnvironment(names);
          std::string got = std::string(joinLocales(names)) + "|" + processLocale().name.c_str();
          fprintf(stderr, "got %s\n", got.c_str());
          exit(got == std::string(c.list) + "|" + c.state ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.lang << " " << (c.language ? c.language : "-");
  }
  unsetenv("LANG");
  unsetenv("LANGUAGE");
}

// Heap objects let the outer setter be destroyed first, which scoped variables could not do.
TEST_F(LocaleEnvDeathTest, SettersMustEndInReverseOrder) {
  EXPECT_DEATH(
      {
        auto* outer = new LocaleSetter;
        new LocaleSetter;
        delete outer;
      },
      "Assertion 'thrInst == this' failed");
}

}  // namespace
}  // namespace loc
