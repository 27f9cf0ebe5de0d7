/*
 * Drives the module's status pass by hand against real status databases and compares the published
 * texts and event titles. The fixture connects the databases to a socket pair, lets the feature
 * manager create the module for a test core, and then each case sets a global parameter, runs
 * updateStatus and reads the nodes back.
 */
#include "libs/smisc/FeatureUserPasswdVerifier.h"

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/os/TestLocale.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/svr/SAuthentication.h"
#include "kqcore/libs/svr/SEncryption.h"
#include "kqcore/libs/svr/SecurityTestSupport_test.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/StatusEventDb.h"
#include "libs/score/TestCore_test.h"

namespace smisc {
namespace {

// A core whose status databases talk to a peer that nobody reads.
class UserPasswdStatusTest : public ::testing::Test {
 protected:
  UserPasswdStatusTest() {
    // The expected event titles are English, so the test must not depend on the machine's
    // language.
    os::useEnglishTexts();
    int fds[2];
    iotest::socketPair(fds);
    serverIpc.ioAccept(new io::FdIo(fds[0], true, false));
    peerIpc.ioAccept(new io::FdIo(fds[1], true, false));
    core.infoDb = &info;
    core.eventDb = &events;
    // The module publishes below these nodes, for example "Dgn/Server/Enc", so the parents are put
    // in place first, outer before inner.
    for (const char* path : {"Dlg", "Dgn", "Dgn/Server"})
      coreStatus.addNode(path, 0, true).publish();
    // The feature exists and is enabled before the core is added, so that its module is among
    // those the core receives.
    new FeatureUserPasswdVerifier(&mgr);
    mgr.setAllEnabled(true);
    mgr.addCore(&core, true);
  }
  // The core is taken out while the databases its modules publish to still exist. The parameters
  // are global, so they are reset for later tests.
  ~UserPasswdStatusTest() override {
    mgr.addCore(&core, false);
    for (plat::StringParameter* p : {&svr::authenticationParam(), &svr::securityTypesParam()})
      p->resetToDefault(false);
  }
  void updateStatus() {
    for (score::SModule* m : core.modules) m->updateStatus(&core);
  }
  std::string text(const char* path) {
    score::StatusDb::Node* n = info.findNode(path);
    return n && n->getAttr("text") ? n->getAttr("text") : "<none>";
  }
  // The event's title, or "<none>".
  std::string event(const char* id) {
    score::StatusDb::Node* n = events.findNode(id);
    return n && n->getAttr("title") ? n->getAttr("title") : "<none>";
  }

  io::FdSelectManager loop;
  // Declared before the databases that hold its address, so it is destroyed after them.
  io::MsgIpc serverIpc{nullptr, "Ui"};
  io::MsgIpc peerIpc{nullptr, "Ui"};
  score::StatusDb info{"Info", &serverIpc, false};
  score::StatusEventDb events{&serverIpc, false};
  score::StatusDb::Owner coreStatus{&info};
  score::TestCore core;
  score::SFeatureManager mgr;
  // Only SystemAuth is available here, which is what makes the row naming InteractiveSystemAuth a
  // bad setting.
  svr::test::ScopedBackends backends{{{"SystemAuth", 1}}};
};

TEST_F(UserPasswdStatusTest, ShowsTheSettingsAndWarnsAboutThem) {
  const std::string noPassword = "Korvane Lumaris is not password-protected";
  const std::string unsupported = "Authentication scheme not supported";
  const struct {
    const char* auth;
    const char* shown;
    bool passwordEmpty;
    bool badAuth;
  } cases[] = {
      {"SystemAuth", "SystemAuth", false, false},
      {"None", "None", true, false},
      {"SystemAuth,None", "SystemAuth,None", true, false},
      {"InteractiveSystemAuth,SystemAuth", "SystemAuth", false, true},
      {"SystemAuth", "SystemAuth", false, false},
  };
  // All rows run on one fixture, so state carries over: the third row's PasswordEmpty must vanish
  // in the fourth, and the last row, equal to the first, must clear BadAuth.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth);
    ASSERT_TRUE(svr::authenticationParam().setParam(c.auth, 10));
    updateStatus();
    EXPECT_EQ(text("Dlg/Authentication"), c.shown);
    EXPECT_EQ(text("Dgn/Server/Auth"), std::string("Authentication: ") + c.auth);
    EXPECT_EQ(event("PasswordEmpty"), c.passwordEmpty ? noPassword : "<none>");
    EXPECT_EQ(event("BadAuth"), c.badAuth ? unsupported : "<none>");
  }
  EXPECT_EQ(text("Dgn/Server/Enc"), "Encryption: AlwaysOn");
  ASSERT_TRUE(svr::securityTypesParam().setParam("None", 10));
  updateStatus();
  EXPECT_EQ(text("Dgn/Server/Enc"), "Encryption: AlwaysOn (SecurityTypes=None)");
}

}  // namespace
}  // namespace smisc
