/*
 * Checks the identity setters, the display-name precedence and the paths derived from both. The
 * state under test is static and shared by the cases, so each one sets the identity it needs
 * first, and cases that set configuration directories clear them afterwards. Path expectations are
 * either fixed texts or computed from /proc/self/exe, so they do not depend on where the test
 * binary lies.
 */
#include "kqcore/base/os/AppInfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/base/os/OsMessages.h"
#include "kqcore/base/os/TestLocale.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Path.h"
#include "kqcore/base/plat/ProcessIdentity.h"

namespace os {
namespace {

// Converts to std::string so that whole lists can be compared and printed by the test framework.
std::vector<std::string> texts(const std::vector<plat::String>& list) {
  std::vector<std::string> out;
  for (const plat::String& s : list) out.emplace_back(s.c_str());
  return out;
}

// No test sets the group, so it is still unset here.
TEST(AppInfoDeathTest, UnsetValueWithoutEmptyIfUnsetIsFatal) {
  EXPECT_STREQ(AppInfo::getGroup(true), "");
  // The expected message is a regular expression, so the bars of || are escaped; unescaped they
  // would mean alternatives.
  EXPECT_DEATH(AppInfo::getGroup(), "Assertion 'emptyIfUnset \\|\\| group' failed");
  EXPECT_DEATH(AppInfo::setApp(nullptr), "Assertion 'a' failed at kqcore/base/os/AppInfo:");
}

TEST(AppInfoTest, IdentityReachesThePlatformLayer) {
  AppInfo::set("os_tests", "TestCo", "tvqtest", nullptr, nullptr);
  EXPECT_TRUE(AppInfo::isAppSet());
  EXPECT_TRUE(AppInfo::isComplete());
  EXPECT_STREQ(AppInfo::getApp(), "os_tests");
  EXPECT_STREQ(AppInfo::getCompany(), "TestCo");
  EXPECT_STREQ(AppInfo::getPathComp(), "tvqtest");
  EXPECT_STREQ(plat::ProcessIdentity::appName().c_str(), "os_tests");
  EXPECT_STREQ(plat::ProcessIdentity::pathComp().c_str(), "tvqtest");
}

TEST(AppInfoTest, DisplayNamePrefersTheKeyUntilANameIsSet) {
  // Both a key and a plain name are given, and the key has to win.
  AppInfo::set("os_tests", "TestCo", "tvqtest", "svr_server_app_name_r", "Plain");
  // Without a catalogue a key shows as itself.
  EXPECT_STREQ(AppInfo::getDisplayName().c_str(), "svr_server_app_name_r");
  AppInfo::setDisplayName("Korvane\u00ae Lumaris");
  EXPECT_STREQ(AppInfo::getDisplayName().c_str(), "Korvane\u00ae Lumaris");
  EXPECT_STREQ(AppInfo::getDisplayNameNoMark(), "Korvane Lumaris");
  // The key was already dropped by the earlier setDisplayName, so clearing the text leaves only
  // the application name to fall back on.
  AppInfo::setDisplayName(nullptr);
  EXPECT_STREQ(AppInfo::getDisplayName().c_str(), "os_tests");
}

TEST(AppInfoTest, DisplayNameKeyIsTranslated) {
  useEnglishTexts();
  registerTranslations();
  AppInfo::set("os_tests", "TestCo", "tvqtest", "os_launchwithpipe_elevate_cancelled", nullptr);
  EXPECT_STREQ(AppInfo::getDisplayName().c_str(), "Elevation cancelled or not supported.");
  // Drops the key so that it does not linger in the shared state.
  AppInfo::setDisplayName(nullptr);
}

// The rows cover a full climb to the grandparent, a grandparent that is the root, a program
// directory that is itself the root, and an empty component, which leaves just the program
// directory.
TEST(AppInfoTest, DataDirectoryRule) {
  struct Case {
    const char* dir;
    const char* comp;
    std::vector<std::string> expected;
  } cases[] = {
      {"/opt/app/bin",
       "tvq",
       {"/opt/app/bin", "/opt/app/bin/tvq", "/opt/app/bin/share/tvq", "/opt/app/share/tvq",
        "/opt/share/tvq"}},
      {"/usr/bin",
       "tvq",
       {"/usr/bin", "/usr/bin/tvq", "/usr/bin/share/tvq", "/usr/share/tvq", "/share/tvq"}},
      {"/", "tvq", {"/", "/tvq", "/share/tvq"}},
      {"/opt/app/bin", "", {"/opt/app/bin"}},
  };
  for (const Case& c : cases) {
    std::vector<plat::String> dirs;
    dataDirsFor(dirs, c.dir, c.comp);
    EXPECT_EQ(texts(dirs), c.expected) << c.dir;
  }

  AppInfo::set("os_tests", "TestCo", "tvq", nullptr, nullptr);
  AppInfo::setSystemConfigDir("/etc/tvq");
  std::vector<plat::String> dirs = getDataDirs();
  // An assertion that ends the test, because the lines below index into the list.
  ASSERT_GE(dirs.size(), 3u);
  EXPECT_STREQ(dirs[0].c_str(), "/etc/tvq");
  EXPECT_EQ(dirs[1], getProgramDir());
  AppInfo::setSystemConfigDir("");
  EXPECT_EQ(AppInfo::getSystemConfigDir(), nullptr);
  // With the system directory cleared, the program directory moves up to the front.
  EXPECT_EQ(getDataDirs()[0], getProgramDir());
}

TEST(AppInfoTest, PersistentStoreDirectory) {
  AppInfo::set("os_tests", "TestCo", "tvq", nullptr, nullptr);
  // Starts from a known unset state, whatever ran before in this process.
  AppInfo::setUserConfigDir(nullptr);
  EXPECT_THROW(getPersistentStoreDir(), plat::Exception);
  // An empty directory is unset, never the root.
  AppInfo::setUserConfigDir("");
  EXPECT_THROW(getPersistentStoreDir(), plat::Exception);
  AppInfo::setUserConfigDir("/home/u/.tvq/config.d");
  EXPECT_STREQ(getPersistentStoreDir().c_str(), "/home/u/.tvq/config.d/os_tests.d");
  EXPECT_STREQ(getPersistentStoreDir("other").c_str(), "/home/u/.tvq/config.d/other.d");
  AppInfo::setUserConfigDir(nullptr);
  // A service's store lives below the system configuration directory.
  AppInfo::setSystemConfigDir(nullptr);
  // The user directory is no substitute for a missing system one: each kind of store looks only at
  // its own base.
  EXPECT_THROW(getPersistentStoreDir(nullptr, true), plat::Exception);
  AppInfo::setSystemConfigDir("/etc/tvq");
  EXPECT_STREQ(getPersistentStoreDir(nullptr, true).c_str(), "/etc/tvq/config.d/os_tests.d");
  AppInfo::setSystemConfigDir(nullptr);
}

TEST(AppInfoTest, ProgramLocation) {
  const char* exe = getExecutablePath();
  ASSERT_NE(exe, nullptr);
  plat::String real;
  // Resolves the link separately from the cached value, so the two results can be compared.
  plat::makeAbsolutePath(real, "/proc/self/exe");
  EXPECT_STREQ(exe, real.c_str());
  EXPECT_STREQ(getProgramPath().c_str(), exe);
  EXPECT_EQ(getProgramDir(), plat::pathDirName(exe));
  // getProgramPathCompDir reads the path component from the state, which gives the "/tvq" expected
  // below.
  AppInfo::set("os_tests", "TestCo", "tvq", nullptr, nullptr);
  EXPECT_EQ(std::string(getProgramPathCompDir().c_str()),
            std::string(plat::pathDirName(exe).c_str()) + "/tvq");
}

}  // namespace
}  // namespace os
