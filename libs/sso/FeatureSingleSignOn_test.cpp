// When the module warns that single sign-on cannot work: the configured
// types of the family "SSO" or a flow with method 4 ask for it ("SSOne"
// alone does not); the warning is due only while the library path fails
// its check.
#include "libs/sso/FeatureSingleSignOn.h"

#include <gtest/gtest.h>

#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/kqauth/SAuthFactory.h"
#include "kqcore/libs/rfbsec/SSecTypeFactory.h"
#include "libs/sso/SAuthSSO.h"
#include "libs/sso/SSecTypeSSO.h"
#include "libs/sso/unix/GssApi.h"
#include "libs/sso/unix/TestKdc_test.h"

namespace sso {
namespace {

TEST(SModuleSingleSignOnTest, SingleSignOnIsInUse) {
  struct Case {
    std::vector<int> types;
    std::vector<uint32_t> flow;
    bool inUse;
  } cases[] = {
      {{131}, {}, true},   {{5, 14}, {}, true}, {{12, 132}, {}, false},
      {{5}, {1, 4}, true}, {{5}, {1}, false},   {{}, {}, false},
  };
  for (const Case& c : cases) {
    rfbsec::SSecTypeFactoryMgr types;
    types.secTypes = c.types;
    // Only types with a factory count as configured.
    SSecTypeSSOFactory sso(&types, nullptr, nullptr, nullptr);
    kqauth::SAuthFactoryMgr auths;
    SAuthSSOFactory method(&auths, nullptr);
    for (uint32_t m : c.flow) auths.flows.push_back({{m, plat::String("X")}});
    EXPECT_EQ(SModuleSingleSignOn::ssoConfigured(&types, &auths), c.inUse);
  }
}

TEST(SModuleSingleSignOnTest, MissingLibraryIsNotAvailable) {
  test::ScopedSetting missing(ssoLibPathParam(), std::string("/nonexistent/tvq/ssolib"));
  EXPECT_FALSE(GssApi::isAvailable());
}

}  // namespace
}  // namespace sso
