/*
 * Checks the rewriting on its own and then through the global configuration, where setting "Hosts"
 * must change `IpClientAddresses`. The second test works on the process-wide parameter and so has
 * to put it back.
 */
#include "kqcore/libs/svr/HostsAlias.h"

#include <gtest/gtest.h>

#include "kqcore/base/plat/Configuration.h"

namespace svr {
namespace {

TEST(HostsAliasTest, RewritesOnlyListsThatMayAdmitIpv6) {
  struct Case {
    const char* hosts;
    const char* expected;
  } cases[] = {
      {"+", "+"},
      {"+10.0.0.0/8,-", "+10.0.0.0/8,-"},
      {"-10.0.0.1,+", "-10.0.0.1,-::/0,+"},
      {"-::/0,+", "-::/0,+"},
      {"?fe80::/10,-", "?fe80::/10,-::/0,-"},
  };
  for (const Case& c : cases) {
    plat::String out = HostsAlias::rewrite(c.hosts);
    ASSERT_FALSE(out.isNull()) << c.hosts;
    EXPECT_STREQ(out.c_str(), c.expected) << c.hosts;
  }
}

TEST(HostsAliasTest, SettingHostsSetsIpClientAddressesAndBadTextChangesNothing) {
  plat::StringParameter& target = ipClientAddressesParam();
  plat::Configuration& global = plat::Configuration::global();
  ASSERT_TRUE(global.set("Hosts", "-10.0.0.1,+", plat::kPriorityPreference));
  EXPECT_STREQ(target.c_str(), "-10.0.0.1,-::/0,+");
  // 300 does not fit an address byte, so the text is invalid and the value set before must
  // survive.
  EXPECT_FALSE(global.set("Hosts", "+300.1.1.1,-", plat::kPriorityPreference));
  EXPECT_STREQ(target.c_str(), "-10.0.0.1,-::/0,+");
  // Restores the default for whatever test runs next in this process.
  target.unsetParam(plat::kPriorityPreference, true);
  EXPECT_STREQ(target.c_str(), "+");
}

}  // namespace
}  // namespace svr
