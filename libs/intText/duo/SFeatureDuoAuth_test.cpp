#include "libs/intText/duo/SFeatureDuoAuth.h"

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/kqauth/TestSupport_test.h"
#include "kqcore/libs/svr/SAuthentication.h"
#include "libs/intText/duo/DuoApi.h"
#include "libs/intText/svr/SFeatureInteractiveTextVerifier.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/StatusEventDb.h"
#include "libs/score/TestCore_test.h"
#include "libs/smisc/FeatureSystemAuth.h"
#include "libs/smisc/FeatureUserPasswdVerifier.h"

namespace intText {
namespace {

// The features of a server that can ask for the second factor, and one
// core with an event database.
class DuoFeatureTest : public ::testing::Test {
 protected:
  DuoFeatureTest() {
    kqauth::test::useEnglishAndAllLetters();
    before_ = plat::String(svr::authenticationParam().c_str());
    auto* verifiers = new smisc::FeatureUserPasswdVerifier(&mgr);
    new smisc::FeatureSystemAuth(&mgr, verifiers);
    interactive = new SFeatureInteractiveTextVerifier(&mgr);
    duo = new SFeatureDuoAuth(&mgr, interactive);
    mgr.setAllEnabled(true);
    core.eventDb = &events;
    core.infoDb = &info;
    mgr.addCore(&core, true);
  }
  ~DuoFeatureTest() override {
    mgr.addCore(&core, false);
    duoCredentialsParam().resetToDefault(false);
    svr::authenticationParam().setParam(before_.c_str(), plat::kPriorityDefault);
    svr::authenticationParam().unsetParam(plat::kPriorityPreference, true);
  }
  // The "DuoErr" event after a status update, as "severity recovery
  // resolver: title / description / solution", or "none".
  std::string duoErr() {
    for (score::SModule* m : core.modules)
      if (dynamic_cast<SModuleDuoAuth*>(m)) m->updateStatus(&core);
    auto e = events.getEvent("DuoErr");
    if (!e) return "none";
    return std::to_string(e->severity) + " " + std::to_string(e->recovery) + " " +
           e->resolver.c_str() + ": " + e->title.c_str() + " / " + e->description.c_str() + " / " +
           e->solution.c_str();
  }

  plat::String before_;
  score::SFeatureManager mgr;
  SFeatureInteractiveTextVerifier* interactive;
  SFeatureDuoAuth* duo;
  io::MsgIpc channel{nullptr, "Ui"};
  score::StatusEventDb events{&channel, false};
  score::StatusDb info{"Info", &channel, false};
  score::TestCore core;
};

TEST_F(DuoFeatureTest, DuoErrWhileAFlowNamesDuoAndTheCredentialsAreUnusable) {
  const std::string raised =
      "2 3 security: Duo authentication is not set up correctly / Korvane Lumaris is set to use "
      "Duo authentication, but the Duo API configuration is incorrect. / Configure the Duo API "
      "parameters to resolve this issue.";
  const struct {
    const char* authentication;
    const char* credentials;
    std::string event;
  } cases[] = {
      {"SystemAuth", "", "none"},
      {"SystemAuth", "https://DIKEY@api.example.com", "none"},
      {"SystemAuth+Duo", "https://DIKEY@api.example.com", raised},
      {"SystemAuth+Duo", "", raised},
      {"SystemAuth+Duo", "https://DIKEY:secret@", raised},
      {"SystemAuth+Duo", "https://DIKEY:s%zz@api.example.com", raised},
      // Fixed: gone at the next update.
      {"SystemAuth+Duo", "https://DIKEY:secret@api.example.com", "none"},
      {"None,SystemAuth+Duo", "", raised},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.authentication) + " " + c.credentials);
    svr::authenticationParam().setParam(c.authentication, plat::kPriorityPreference);
    duoCredentialsParam().setParam(c.credentials, plat::kPriorityPreference);
    EXPECT_EQ(duoErr(), c.event);
  }
}

TEST_F(DuoFeatureTest, TheBackEndFollowsTheFeature) {
  svr::authenticationParam().setParam("SystemAuth+Duo", plat::kPriorityPreference);
  const struct {
    bool enabled;
    uint32_t method;
    bool installed;
    size_t modules;
  } cases[] = {{true, 2, true, 1}, {false, 0, false, 0}, {true, 2, true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enabled);
    duo->setEnabled(c.enabled);
    EXPECT_EQ(svr::authBackendMethod("Duo"), c.method);
    EXPECT_EQ(bool(interactive->verifierMgr().findVerifier("Duo")), c.installed);
    EXPECT_EQ(interactive->verifierMgr().findVerifier("Duo").get(),
              c.installed ? duo->getVerifier().get() : nullptr);
    size_t n = 0;
    for (score::SModule* m : core.modules) n += dynamic_cast<SModuleDuoAuth*>(m) ? 1 : 0;
    EXPECT_EQ(n, c.modules);
  }
  // The module's event goes with it.
  EXPECT_NE(duoErr(), "none");
  duo->setEnabled(false);
  EXPECT_FALSE(events.getEvent("DuoErr"));
}

}  // namespace
}  // namespace intText
