// The feature "RadiusAuth" and its module on a core of the test's own: the
// back end comes and goes with the feature, the prompt's default follows
// the language, and "RadiusErr" is published while a flow names "Radius"
// and the settings are unusable, withdrawn once they are fixed.
#include "libs/intText/radius/SModuleRadiusAuth.h"

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/plat/ObfuscatedPasswd.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/kqauth/SAuthFactory.h"
#include "kqcore/libs/svr/SAuthFactoryMgr.h"
#include "kqcore/libs/svr/SAuthentication.h"
#include "libs/intText/radius/RadiusParams.h"
#include "libs/intText/radius/RadiusTestResponder_test.h"
#include "libs/intText/radius/SFeatureRadiusAuth.h"
#include "libs/intText/svr/SFeatureInteractiveTextVerifier.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/StatusEventDb.h"
#include "libs/score/TestCore_test.h"

namespace intText {
namespace {

// Runs both features on one core whose event database sits on a socket pair. The locale is the
// first member, so it is set before the features look up any text. The events are declared ahead
// of the core and the manager and therefore outlive both.
class RadiusFeatureTest : public ::testing::Test {
 protected:
  RadiusFeatureTest() {
    test::testLoop();
    int fds[2];
    iotest::socketPair(fds);
    serverIpc.ioAccept(new io::FdIo(fds[0], true, false));
    uiIpc.ioAccept(new io::FdIo(fds[1], true, false));
    core.eventDb = &events;
    // Created first because the RADIUS feature keeps this pointer and installs its verifier
    // through it.
    interactive = new SFeatureInteractiveTextVerifier(&mgr);
    radius = new SFeatureRadiusAuth(&mgr, interactive);
  }
  ~RadiusFeatureTest() override {
    // The core is taken out while the features and the event database still exist; members are
    // destroyed only after this body.
    mgr.addCore(&core, false);
    // The parameters are reached through global functions and outlast the fixture, so a value left
    // here would leak into the next test.
    for (plat::ConfigParameter* p : std::vector<plat::ConfigParameter*>{
             &radiusServerParam(), &radiusSecretParam(), &radiusNasIdParam(), &radiusPromptParam()})
      p->resetToDefault(false);
  }
  void flows(const char* text) {
    static_cast<svr::SAuthFactoryMgr*>(mgr.getAuthMgr())->configure(text, "");
  }
  void updateStatus() {
    for (score::SModule* m : core.modules) m->updateStatus(&core);
  }
  std::string event(const char* attr) {
    score::StatusDb::Node* n = events.findNode("RadiusErr");
    return n && n->getAttr(attr) ? n->getAttr(attr) : "<none>";
  }
  void usableSettings() {
    radiusServerParam().setParam("radius.test", plat::kPriorityPreference);
    plat::MBuf<unsigned char> stored;
    plat::obfuscatePassword(stored, "s");
    radiusSecretParam().setValue(stored.length(), stored.data(), plat::kPriorityPreference);
  }

  loc::LocaleSetter english{"en_US"};
  io::MsgIpc serverIpc{nullptr, "Ui"};
  io::MsgIpc uiIpc{nullptr, "Ui"};
  score::StatusEventDb events{&serverIpc, false};
  score::TestCore core;
  score::SFeatureManager mgr;
  SFeatureInteractiveTextVerifier* interactive;
  SFeatureRadiusAuth* radius;
};

// Method 2 is expected for the name while the feature is on and 0 once it is off. The lookup of
// "radius" in lower case also shows that the manager ignores case.
TEST_F(RadiusFeatureTest, TheBackEndFollowsTheFeatureAndThePromptTheLanguage) {
  mgr.setAllEnabled(true);
  mgr.addCore(&core, true);
  EXPECT_EQ(svr::authBackendMethod("Radius"), 2u);
  EXPECT_TRUE(interactive->verifierMgr().findVerifier("radius"));
  ASSERT_EQ(core.modules.size(), 1u);
  {
    // German applies to this scope only. When it ends the fixture's English is back, so the second
    // initPass3 has to replace the German default.
    loc::LocaleSetter german("de_DE");
    radius->initPass3();
  }
  EXPECT_STREQ(radiusPromptParam().c_str(), "RADIUS-Kennwort:");
  radius->initPass3();
  EXPECT_STREQ(radiusPromptParam().c_str(), "RADIUS password:");
  // The core was added earlier, so this also checks that disabling reaches a core already running
  // and takes its module away.
  radius->setEnabled(false);
  EXPECT_EQ(svr::authBackendMethod("Radius"), 0u);
  EXPECT_FALSE(interactive->verifierMgr().findVerifier("Radius"));
  EXPECT_TRUE(core.modules.empty());
}

TEST_F(RadiusFeatureTest, RadiusErrIsPublishedOnlyWhileAFlowNamesRadius) {
  mgr.setAllEnabled(true);
  mgr.addCore(&core, true);
  // A second back end is made available so that a flow without RADIUS can be offered. The
  // assertion on one offered flow shows that the missing event is due to the names in it, not to
  // an empty list.
  svr::setAuthMethodAvailability("InteractiveSystemAuth", 2, true);
  flows("InteractiveSystemAuth");
  kqauth::SAuthFlows offered;
  mgr.getAuthMgr()->getFlows(offered, io::IoFlag());
  ASSERT_EQ(offered.size(), 1u);
  updateStatus();
  EXPECT_EQ(event("title"), "<none>") << "no flow names Radius";

  flows("InteractiveSystemAuth,Radius");
  updateStatus();
  EXPECT_EQ(event("title"), "RADIUS authentication is not set up correctly");
  EXPECT_EQ(event("description"),
            "Korvane Lumaris is set to use RADIUS authentication, but set up has the following "
            "errors:\n\n- Invalid RADIUS server address\n- Invalid RADIUS secret");
  EXPECT_EQ(event("solution"), "Set up Korvane Lumaris for RADIUS again to resolve this issue.");
  EXPECT_EQ(event("recovery"), "3");
  EXPECT_EQ(event("resolver"), "security");

  usableSettings();
  updateStatus();
  EXPECT_EQ(event("title"), "<none>") << "fixed settings withdraw it";
  // An empty value here makes the settings unusable again, although server and secret are still
  // good.
  radiusNasIdParam().setParam("", plat::kPriorityPreference);
  updateStatus();
  // The blank line in the search text separates the introduction from the list, so a match means
  // this problem is the first entry and neither the server nor the secret is listed before it.
  EXPECT_NE(event("description").find("\n\n- Client IP address not specified"), std::string::npos);
  // Availability is set through a free function and is not tied to the fixture, so it is undone
  // for later tests.
  svr::setAuthMethodAvailability("InteractiveSystemAuth", 2, false);
}

}  // namespace
}  // namespace intText
