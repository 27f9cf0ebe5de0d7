/*
 * Tests the message catalogue from two sides: as a plain table, and through the localizer that the
 * running program asks. The table test walks the array itself and checks keys and count. The other
 * lookups go by key under a chosen locale, so they work only because static initialisers
 * registered the catalogue before main. The registration test relies on the same early calls.
 */
#include "libs/hostedremoteaccess/HostedRemoteAccessMessages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/LocTestSupport.h"
#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/loc/Localize.h"

namespace hostedremoteaccess {
namespace {

const char* const kEnglishOnly = "hostedremoteaccess_vessin_starting";

TEST(HostedRemoteAccessMessagesTest, CatalogueIsOrderedCompleteAndConsistent) {
  int count = 0;
  const loc::CatalogueText* texts = hostedRemoteAccessMessages(&count);
  // An exact number, so adding or removing a text means changing it here too.
  EXPECT_EQ(count, 102);
  // Same arguments in every language, keys ascending and unique.
  loc::test::expectConsistentCatalogue(texts, count, "h", {kEnglishOnly});
  for (int i = 0; i < count; ++i) {
    std::string key = texts[i].key;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test: "x_hra_cmodulehosted_" would give npos.
    EXPECT_TRUE(key.rfind("hostedremoteaccess_", 0) == 0 || key.rfind("hra_cmodulehosted_", 0) == 0)
        << key;
  }
}

TEST(HostedRemoteAccessMessagesTest, RegistersOnceAndCountsLaterCalls) {
  int first = registerHostedRemoteAccessMessages();
  // Start-up has made at least one call, so this one returns 2 or more. The exact value depends on
  // how many sources register, hence the relative check below.
  EXPECT_GT(first, 1) << "already registered at start-up";
  EXPECT_EQ(registerHostedRemoteAccessMessages(), first + 1);
}

TEST(HostedRemoteAccessMessagesTest, FormattedTextsKeepTheirLayoutAndArguments) {
  loc::LocaleSetter locale("en_US");
  loc::Localize& l = loc::Localize::instance();
  struct Case {
    const char* key;
    plat::DString formatted;
    const char* expected;
  };
  auto text = [&](const char* key) {
    const char* t = l.translateIfPresent(key, true);
    // This check does not stop the test, so the empty text returned below keeps a null pointer out
    // of the formatter while the table is being built.
    EXPECT_NE(t, nullptr) << key;
    return t ? t : "";
  };
  const Case cases[] = {
      {"hostedremoteaccess_err_gen_desc_fmt",
       loc::formatWith(text("hostedremoteaccess_err_gen_desc_fmt"), "Timed out"),
       "Korvane services cannot be contacted.  The error message is:\n\nTimed out"},
      {"hostedremoteaccess_joincloud_usage",
       loc::formatWith(text("hostedremoteaccess_joincloud_usage"), "TOKEN", "GROUP", "NAME"),
       "Add this device to a team to enable cloud connectivity, optionally adding to groups GROUP "
       "and optionally naming as NAME. Obtain the token TOKEN from your Korvane account online, or "
       "pass the path to a JSON file."},
      {"hostedremoteaccess_joincloud_runinstead",
       loc::formatWith(text("hostedremoteaccess_joincloud_runinstead"), "ktvqserver-x11 -service"),
       "Run 'ktvqserver-x11 -service' instead."},
      {"hostedremoteaccess_err_duplicate_sol",
       loc::formatWith(text("hostedremoteaccess_err_duplicate_sol")),
       "If this error persists, press \"Resolve\" to re-join Korvane services. Korvane Lumaris "
       "will not attempt to rejoin Korvane services automatically."},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.formatted.c_str(), c.expected) << c.key;
}

TEST(HostedRemoteAccessMessagesTest, AnEnglishOnlyTextIsShownInEnglishElsewhere) {
  for (const char* name : {"de_DE", "es_ES", "fr_FR", "pt_PT", "en_US"}) {
    SCOPED_TRACE(name);
    loc::LocaleSetter locale(name);
    const char* t = loc::Localize::instance().translateIfPresent(kEnglishOnly, true);
    // A null here ends the whole test, not just this language; the trace above names the locale
    // that failed.
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "Establishing connection...");
  }
}

}  // namespace
}  // namespace hostedremoteaccess
