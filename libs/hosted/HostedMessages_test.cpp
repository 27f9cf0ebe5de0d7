/*
 * Checks the catalogue in three ways: its table as data, its call-counting registration, and the
 * texts as a user sees them after lookup and formatting. The tests share one process-wide
 * registration count, so they compare it relatively and do not depend on their order.
 */
#include "libs/hosted/HostedMessages.h"

#include <gtest/gtest.h>

#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/LocTestSupport.h"
#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/loc/Localize.h"

namespace hosted {
namespace {

TEST(HostedMessagesTest, CatalogueIsOrderedCompleteAndConsistent) {
  int count = 0;
  const loc::CatalogueText* texts = hostedMessages(&count);
  // Fixed on purpose: adding or removing a message means changing this number too.
  EXPECT_EQ(count, 3);
  loc::test::expectConsistentCatalogue(texts, count, "hosted_");
}

TEST(HostedMessagesTest, RegistersOnceAndCountsLaterCalls) {
  int first = registerHostedMessages();
  // The static initialiser in HostedMessages.cpp has already made call 1, so this one returns at
  // least 2.
  EXPECT_GT(first, 1) << "already registered at start-up";
  EXPECT_EQ(registerHostedMessages(), first + 1);
  EXPECT_EQ(registerHostedMessages(), first + 2);
}

TEST(HostedMessagesTest, DisplayNamesInEveryLanguage) {
  registerHostedMessages();
  struct Case {
    const char* locale;
    const char* direct;
    const char* viaRelay;
    const char* viaRelayTo;
  };
  const Case cases[] = {
      {"de_DE", "X (von P)", "X (weitergeleitet über R)", "X (weitergeleitet über R zu P)"},
      {"es_ES", "X (desde P)", "X (retransmitida a través de R)",
       "X (retransmitida a través de R con P)"},
      {"fr_FR", "X (depuis P)", "X (relayée via R)", "X (relayée via R vers P)"},
      {"en_US", "X (from P)", "X (relayed via R)", "X (relayed via R to P)"},
      {"pt_BR", "X (a partir de P)", "X (retransmitida via R)", "X (retransmitida via R com P)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    loc::LocaleSetter locale(c.locale);
    loc::Localize& l = loc::Localize::instance();
    const char* direct = l.translateIfPresent("hosted_iodirect_displayname", true);
    const char* viaRelay = l.translateIfPresent("hosted_ioviarelay_displayname", true);
    const char* viaRelayTo = l.translateIfPresent("hosted_ioviarelayto_displayname", true);
    // Stops the test on a missing text, before a null pointer can reach formatWith as a format.
    ASSERT_TRUE(direct && viaRelay && viaRelayTo);
    EXPECT_STREQ(loc::formatWith(direct, "X", "P").c_str(), c.direct);
    EXPECT_STREQ(loc::formatWith(viaRelay, "X", "R").c_str(), c.viaRelay);
    // The arguments fill %1$S, %2$S and %3$S in that order, so "X", "R", "P" gives "X (relayed via
    // R to P)" in English.
    EXPECT_STREQ(loc::formatWith(viaRelayTo, "X", "R", "P").c_str(), c.viaRelayTo);
  }
}

}  // namespace
}  // namespace hosted
