/*
 * Checks the two ways a suite list comes about: directly from a setting text, and through a live
 * manager that must follow the parameter. The first test needs no manager, as the conversion is a
 * free function; the second also pins down how long the shared instance is visible.
 */
#include "kqcore/libs/svr/SCipherFactoryMgr.h"

#include <gtest/gtest.h>

#include <vector>

#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/svr/SEncryption.h"

namespace svr {
namespace {

using Suites = std::vector<int>;

TEST(SCipherFactoryMgr, EncryptionSettingGivesTheSuiteList) {
  struct Case {
    const char* encryption;
    Suites expected;
  } cases[] = {
      {"AlwaysMaximum", {0x0f03, 0x0703, 0x0b03, 0x0303, 0x0c03, 0x0403}},
      {"AlwaysOn", {0x0602, 0x0202, 0x0402, 0x0f03, 0x0703, 0x0b03, 0x0303, 0x0c03, 0x0403}},
      {"PreferOn",
       {0x0602, 0x0202, 0x0402, 0x0f03, 0x0703, 0x0b03, 0x0303, 0x0c03, 0x0403, 0x0204}},
      {"PreferOff",
       {0x0204, 0x0602, 0x0202, 0x0402, 0x0f03, 0x0703, 0x0b03, 0x0303, 0x0c03, 0x0403}},
      {"AlwaysOff", {0x0204}},
      {"signonly,bogus,,RA4_128,null", {0x0101, 0x0202, 0x0001}},
      {"", {}},
  };
  for (const Case& c : cases) {
    Suites out;
    // The row of names shows that an unknown name and an empty item are dropped and that the
    // written order wins over the preference table: 0x0101 comes before 0x0202.
    cipherSuitesFromEncryption(c.encryption, out);
    EXPECT_EQ(out, c.expected) << c.encryption;
  }
}

TEST(SCipherFactoryMgr, FollowsTheSettingAndKeepsOneInstance) {
  EXPECT_EQ(SCipherFactoryMgr::instance(), nullptr);
  {
    // Set before the manager exists, so the first list can come just from its constructor; the
    // later change to AlwaysOff has to arrive through the watcher.
    encryptionParam().setParam("RA4_256,RA4ne_128", 10);
    SCipherFactoryMgr mgr;
    EXPECT_EQ(SCipherFactoryMgr::instance(), &mgr);
    EXPECT_EQ(mgr.cipherSuites, (Suites{0x0303, 0x0204}));
    encryptionParam().setParam("AlwaysOff", 10);
    EXPECT_EQ(mgr.cipherSuites, (Suites{0x0204}));
    encryptionParam().unsetParam(10, true);
  }
  EXPECT_EQ(SCipherFactoryMgr::instance(), nullptr);
}

}  // namespace
}  // namespace svr
