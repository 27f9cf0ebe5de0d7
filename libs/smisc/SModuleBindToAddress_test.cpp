/*
 * Tests the translation of InTransports values, both directly and through the configuration, and
 * then how the address parameter comes and goes as the features are switched on a joined core.
 */
#include "libs/smisc/SModuleBindToAddress.h"

#include <gtest/gtest.h>

#include "kqcore/base/plat/Configuration.h"
#include "libs/smisc/ListenTestCore_test.h"

namespace smisc::test {
namespace {

using InTransportsTest = ListenTest;

// The old name exists once the feature is built.
TEST_F(InTransportsTest, WordsBecomeWildcardAddresses) {
  const struct {
    const char* value;
    const char* addresses;
  } cases[] = {
      {" ipv6 ,IPv4,tcp", "[::],0.0.0.0"}, {"IPV4", "0.0.0.0"}, {"udp, tcp", ""}, {"", ""}};
  for (const auto& c : cases) {
    EXPECT_STREQ(inTransportsAddresses(c.value).c_str(), c.addresses) << c.value;
    // Sets the old name with priority 10; both the translated text and that priority must show up
    // on IpListenAddresses. A value without a known word, such as "udp, tcp", is still accepted
    // and empties the list.
    ASSERT_TRUE(plat::Configuration::global().set("InTransports", c.value, 10)) << c.value;
    EXPECT_STREQ(ipListenAddressesParam().c_str(), c.addresses) << c.value;
    EXPECT_TRUE(ipListenAddressesParam().hasPriority(10));
  }
}

TEST_F(ListenTest, ListenersBindToTheListOnlyWhileTheFeatureIsOn) {
  set(ipListenAddressesParam(), "127.0.0.1");
  set(rfbPortParam(), "0");
  join();
  EXPECT_EQ(module<SModuleIpListen>()->listenAddressesParam(), &ipListenAddressesParam());
  // Only the binding module goes; the listen module stays, and its pointer must be null again.
  mgr.enable("BindToAddress", false);
  EXPECT_EQ(module<SModuleBindToAddress>(), nullptr);
  EXPECT_EQ(module<SModuleIpListen>()->listenAddressesParam(), nullptr);
  // It follows "IpListen".
  mgr.enable("BindToAddress", true);
  ASSERT_NE(module<SModuleBindToAddress>(), nullptr);
  // BindToAddress itself is still enabled here, yet its module goes along with the listen module.
  mgr.enable("IpListen", false);
  EXPECT_EQ(module<SModuleBindToAddress>(), nullptr);
  EXPECT_EQ(module<SModuleTcpListen>(), nullptr);
}

}  // namespace
}  // namespace smisc::test
