/*
 * Checks that the default authentication setting, the two back-ends and the shared interactive
 * verifier follow the feature as it is switched on, off and on again, and that destroying it
 * withdraws the back-ends.
 */
#include "libs/smisc/FeatureSystemAuth.h"

#include <gtest/gtest.h>

#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/svr/SAuthentication.h"
#include "libs/intText/svr/SFeatureInteractiveTextVerifier.h"
#include "libs/intText/svr/unix/InteractiveTextVerifierUnix.h"
#include "libs/score/SFeatureManager.h"
#include "libs/smisc/FeatureUserPasswdVerifier.h"

namespace smisc {
namespace {

TEST(FeatureSystemAuthTest, DefaultAndBackendsFollowTheFeature) {
  // The parameter is global and the feature's constructor overwrites it, so the old text is kept
  // and put back at the end for other tests.
  plat::String before(svr::authenticationParam().c_str());
  {
    score::SFeatureManager mgr;
    // The verifier features are created first and so go first when the manager is destroyed. That
    // exercises the feature's destructor with both of them already gone.
    auto* verifiers = new FeatureUserPasswdVerifier(&mgr);
    auto* interactive = new intText::SFeatureInteractiveTextVerifier(&mgr);
    auto* feature = new FeatureSystemAuth(&mgr, verifiers, interactive);
    EXPECT_STREQ(svr::authenticationParam().c_str(), "SystemAuth");
    // The last row enables again after a disable, which proves that apply can be repeated, and
    // leaves the feature on for the check after the scope.
    const struct {
      bool enabled;
      uint32_t password, interactive;
    } cases[] = {{true, 1, 2}, {false, 0, 0}, {true, 1, 2}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.enabled);
      feature->setEnabled(c.enabled);
      EXPECT_EQ(svr::authBackendMethod("SystemAuth"), c.password);
      EXPECT_EQ(svr::authBackendMethod("InteractiveSystemAuth"), c.interactive);
      // The one shared Unix verifier, installed again on every enable.
      intText::InteractiveTextVerifierMgr::VerifierPtr installed =
          interactive->verifierMgr().findVerifier("InteractiveSystemAuth");
      EXPECT_EQ(installed.get(),
                c.enabled ? intText::InteractiveTextVerifierUnix::shared().get() : nullptr);
    }
  }
  // Going away while enabled withdraws the back-ends too.
  EXPECT_EQ(svr::authBackendMethod("SystemAuth"), 0u);
  svr::authenticationParam().setParam(before.c_str(), plat::kPriorityDefault);
}

}  // namespace
}  // namespace smisc
