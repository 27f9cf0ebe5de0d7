/*
 * Checks the manager from outside: which features it builds, in what order and state, which
 * permission letters are registered afterwards, and what the help text shows. The first two tests
 * build managers inside the test process and look at the feature list or the permission registry.
 * The help test has to fork through RunProgram, because printing the usage ends the process; it
 * judges the child by its exit code and captured output.
 */
#include "libs/qorSvr/QorSvrManager.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kqcore/base/os/TestLocale.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/kqauth/Permissions.h"
#include "libs/qorSvr/RunProgram_test.h"
#include "libs/score/Feature.h"

namespace qorSvr {
namespace {

// At file scope, so the parameter exists before a test starts and the forked child inherits it.
plat::StringParameter testSecret("QorSvrTestSecret", "A secret for the tests", "", false, nullptr,
                                 "secret");

// Position in build order, or -1 when the name is absent; a dependent feature that is absent
// therefore fails the order check, since no position is below -1.
int indexOf(const QorSvrManager& mgr, const char* name) {
  const auto& list = mgr.features();
  for (size_t i = 0; i < list.size(); ++i)
    if (std::string(list[i]->getName()) == name) return int(i);
  return -1;
}

TEST(QorSvrManagerTest, BuildsTheWholeListEnabledWithDependenciesFirst) {
  QorSvrManager mgr(0, 0);
  ASSERT_EQ(mgr.features().size(), 66u);
  std::set<std::string> names;
  for (feature::Feature* f : mgr.features()) {
    // Inserted before the exceptions below leave the loop, so disabled features count too; 66
    // distinct names for 66 entries means no name occurs twice.
    names.insert(f->getName());
    // Virtual mode only; this process runs in user mode.
    if (std::string(f->getName()) == "DynamicResolution") {
      EXPECT_FALSE(f->isEnabled());
      continue;
    }
    // Active only with `RootSecurity` set and a root coprocess, or with
    // `FloorControlEnable` set.
    if (std::string(f->getName()) == "RootSecurity" ||
        std::string(f->getName()) == "FloorControl") {
      EXPECT_FALSE(f->isEnabled());
      continue;
    }
    EXPECT_TRUE(f->isEnabled()) << f->getName();
  }
  EXPECT_EQ(names.size(), 66u);
  // A feature is built after those it is given.
  const std::vector<std::pair<const char*, std::vector<const char*>>> needs = {
      {"SecurityTvqAuth", {"UserPasswdVerifier"}},
      {"CloudAccess", {"CloudJoin", "RsaKeyFile", "UserPasswdVerifier"}},
      {"Vessin", {"CloudJoin", "QueryConnect"}},
      {"UdpRelay", {"CloudAccess"}},
      {"SystemAuth", {"UserPasswdVerifier", "InteractiveTextVerifier"}},
      {"RadiusAuth", {"InteractiveTextVerifier"}},
      {"SecurityRA2", {"RsaKeyFile", "UserPasswdVerifier"}},
      {"SecurityRA4", {"RsaKeyFile"}},
      {"SecurityNoneCiphers", {"RsaKeyFile"}},
      {"GuestLogin", {"UserPasswdVerifier"}},
      {"TcpListen", {"IpListen"}},
      {"Zeroconf", {"TcpListen", "UdpListen"}},
      {"DuoAuth", {"InteractiveTextVerifier"}},
      {"SessionLog", {"CloudJoin"}},
      // Usage order: reverse connections after the control-channel commands.
      {"AddClient", {"CtrlCommsMisc"}},
  };
  for (const auto& [feature, earlier] : needs)
    for (const char* e : earlier)
      EXPECT_LT(indexOf(mgr, e), indexOf(mgr, feature)) << feature << " needs " << e;
  EXPECT_EQ(indexOf(mgr, "ProductUri"), 0);
  // The last of 66 entries, counted from 0.
  EXPECT_EQ(indexOf(mgr, "MultiSurface"), 65);
  for (const char* sw : {"UnattendedAccess", "GroupPolicy", "DisableTrayIcon"})
    EXPECT_TRUE(mgr.findFeature(sw) && mgr.findFeature(sw)->isEnabled()) << sw;
}

TEST(QorSvrManagerTest, PermissionLettersExistOnceBuiltAndSurviveASecondList) {
  { QorSvrManager first(0, 0); }
  // The letters are looked up only after one manager has been destroyed and another built in the
  // same process.
  QorSvrManager mgr(0, 0);
  for (char letter : std::string("lhtrwx"))
    EXPECT_NE(kqauth::lookupPermissionDefn(letter), nullptr) << letter;
  EXPECT_EQ(std::string(kqauth::permissionGroupMembers('v').c_str()).find('t'), std::string::npos);
  EXPECT_NE(std::string(kqauth::permissionGroupMembers('v').c_str()).find('l'), std::string::npos);
}

// A secret set on the command line shows only as "***" in every help form.
TEST(QorSvrManagerTest, HelpNeverShowsASecretValue) {
  for (const char* mode : {"all", "xml"}) {
    RunProgram run;
    // The program name stays empty because a body is given. The setting is made in the child
    // alone, so the xml round does not inherit it from the first.
    run.start("", {}, [mode] {
      os::useEnglishTexts();
      QorSvrManager mgr(0, 0);
      std::string setting = "QorSvrTestSecret=hunter2";
      std::string help = "-help", which = mode;
      char* args[] = {setting.data(), help.data(), which.data(), nullptr};
      mgr.processCommandLine(args);
      return 0;
    });
    // Code 1 comes from the usage exit; had processCommandLine returned, the body would have given
    // 0.
    EXPECT_EQ(run.wait(), 1) << mode;
    std::string out = run.out();
    // Finding the name and the mask first shows that the parameter was really printed, so a
    // missing value is not just missing output.
    EXPECT_NE(out.find("QorSvrTestSecret"), std::string::npos) << mode;
    EXPECT_NE(out.find("***"), std::string::npos) << mode;
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace qorSvr
