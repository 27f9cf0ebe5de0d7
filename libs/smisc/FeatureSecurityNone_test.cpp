/*
 * Checks that the security type None depends on both the feature switch and the settings, first by
 * listing the offered types and then by letting a viewer connect to a server. It also checks that
 * the user/password method comes and goes with the verifier feature.
 */
#include "libs/smisc/FeatureSecurityNone.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/base/plat/Configuration.h"
#include "kqcore/libs/kqauth/AuthMethod.h"
#include "kqcore/libs/kqauth/SAuthFactory.h"
#include "kqcore/libs/rfbsec/SSecTypeFactory.h"
#include "kqcore/libs/svr/SEncryption.h"
#include "kqcore/libs/svr/ServerFixture_test.h"
#include "libs/score/SFeatureManager.h"
#include "libs/smisc/FeatureUserPasswdVerifier.h"
#include "libs/smisc/ScopedArg_test.h"

namespace smisc {
namespace {

using Types = std::vector<int>;

// The verifier feature must be declared before `none`, whose initialiser takes its pointer.
struct SecurityFeatures {
  score::SFeatureManager mgr;
  FeatureUserPasswdVerifier* verifiers = new FeatureUserPasswdVerifier(&mgr);
  FeatureSecurityNone* none = new FeatureSecurityNone(&mgr, verifiers);

  Types offered(const char* flag = nullptr) {
    io::IoFlag flags;
    if (flag) flags.insert(plat::String(flag));
    Types out;
    mgr.getSecTypeMgr()->getSecTypes(out, nullptr, flags);
    return out;
  }
};

// Type 1 is None. In "RA2,None,None" the RA2 entry drops out because no RA2 feature exists in this
// fixture, while the repeated None is kept, giving {1, 1}. "requiresAuth" removes None even though
// it is enabled and configured.
TEST(FeatureSecurityNoneTest, NoneIsOfferedOnlyWhenEnabledAndConfigured) {
  SecurityFeatures f;
  const struct {
    const char* arg;  // null: the defaults
    bool enabled;
    const char* flag;
    Types offered;
  } cases[] = {
      {"SecurityTypes=None", true, nullptr, {1}},
      {"SecurityTypes=None", false, nullptr, {}},
      {"SecurityTypes=None", true, "requiresAuth", {}},
      {"SecurityTypes=RA2,None,None", true, nullptr, {1, 1}},
      {"Encryption=PreferOff", true, nullptr, {}},  // "<auto>" without an auth method
      {nullptr, true, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.arg ? c.arg : "(defaults)") + (c.enabled ? " on" : " off"));
    std::unique_ptr<ScopedArg> arg(c.arg ? new ScopedArg(c.arg) : nullptr);
    f.none->setEnabled(c.enabled);
    EXPECT_EQ(f.offered(c.flag), c.offered);
    // hasSecurity() takes no flags, so it can only be compared with rows that were asked without
    // one.
    if (!c.flag) {
      EXPECT_EQ(f.mgr.hasSecurity(), !c.offered.empty());
    }
  }
}

// The counterpart of the "PreferOff" row above: once an authentication method is named, the
// automatic list contains None.
TEST(FeatureSecurityNoneTest, AutomaticListWithNoneAuthentication) {
  SecurityFeatures f;
  f.none->setEnabled(true);
  ScopedArg enc("Encryption=PreferOff");
  ScopedArg auth("Authentication=None");
  EXPECT_EQ(f.offered(), (Types{1}));
}

TEST(FeatureUserPasswdVerifierTest, OffersTheMethodWhileEnabled) {
  SecurityFeatures f;
  kqauth::SAuthFactoryMgr* auth = f.mgr.getAuthMgr();
  EXPECT_EQ(auth->getFactory(kqauth::kAuthUserPasswd), nullptr);
  // Enabling twice must not register twice, since the one disabling below has to remove the
  // method.
  for (int i = 0; i < 2; i++) f.verifiers->setEnabled(true);
  EXPECT_NE(auth->getFactory(kqauth::kAuthUserPasswd), nullptr);
  f.verifiers->setEnabled(false);
  EXPECT_EQ(auth->getFactory(kqauth::kAuthUserPasswd), nullptr);
}

// The reference viewer gets in through None only while the feature is on
// and the setting names it.
class SecurityNoneLoopbackTest : public svr::test::ServerTest {
 protected:
  // The server is made in the constructor body because it needs the manager inside `features`,
  // which is ready by then.
  SecurityNoneLoopbackTest() {
    server = std::make_unique<svr::SServerRfb>("desk", &desktop, features.mgr.getSecTypeMgr(),
                                               nullptr, nullptr, false);
  }
  // The tests read an empty result as a completed handshake and other text as a failure.
  std::string handshake() {
    auto v = viewer();
    refviewer::ViewerOptions o;
    return step([&] { v->handshake(o); });
  }
  SecurityFeatures features;
};

TEST_F(SecurityNoneLoopbackTest, ViewerIsLetInOnlyThroughTheConfiguredNone) {
  ScopedArg arg("SecurityTypes=None");
  features.none->setEnabled(true);
  EXPECT_EQ(handshake(), "");
  settle();
  // The setting still names None, so the refusal that follows comes from the feature switch alone.
  features.none->setEnabled(false);
  EXPECT_NE(handshake(), "");
  settle();
}

}  // namespace
}  // namespace smisc
