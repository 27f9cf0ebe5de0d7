// The LDAP library binding: the trusted path (missing, or changeable by
// others), the host's real libldap bound through a root-trusted link with
// its version lines, and stand-ins without sasl_version (loads) or without
// ldap_start_tls_s (refused). The binding is once per process, so each case
// runs in a child of its own and is judged by its exit and its log.
#include "libs/pubKey/LdapApi.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kqcore/base/os/TestProgramCopy.h"
#include "kqcore/base/plat/LogDestFile.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/pubKey/LdapSettings.h"

namespace pubKey {
namespace {

const char kSystemLibldap[] = "/usr/lib/x86_64-linux-gnu/libldap-2.5.so.0";

// In the child: logs to standard error, the path set, then `instance`;
// exits 0 when it loaded, 1 with the error on standard error otherwise.
[[noreturn]] void loadIn(const std::string& path) {
  plat::initStderrLogDest("pubKey_tests");
  plat::LogSrc::logParam().setParam("LdapApi:stderr:100", 10);
  plat::LogSrc::setLoggingInitialised();
  ldapLibraryPathParam().setParam(path.c_str(), 10);
  try {
    LdapApi& api = LdapApi::instance();
    std::fprintf(stderr, "loaded, find=%d sasl=%d\n", int(findLdapLibrary()),
                 int(api.sasl_version != nullptr));
    std::fflush(stderr);
    // Without the exit-time checks: the loaded library keeps what it
    // allocated until the process ends.
    _exit(0);
  } catch (const plat::Exception& e) {
    std::fprintf(stderr, "error: %s find=%d\n", e.str(), int(findLdapLibrary()));
    std::fflush(stderr);
    _exit(1);
  }
}

class LdapApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a root-trusted directory needs root";
    // The children are forks: a binding an earlier test of this process
    // made would be theirs (ctest runs each test on its own).
    if (void* bound = dlopen(kSystemLibldap, RTLD_NOW | RTLD_NOLOAD)) {
      dlclose(bound);
      GTEST_SKIP() << "an earlier test of this process bound the LDAP library";
    }
    std::string templ = std::string(os::TestProgramCopy::rootTrustedBase()) + "/kqldap-XXXXXX";
    ASSERT_TRUE(mkdtemp(templ.data()));
    dir_ = templ;
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  // "<dir>/ldaplib" pointing at `target`.
  std::string link(const std::string& target) {
    std::string path = dir_ + "/ldaplib";
    unlink(path.c_str());
    EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0);
    return path;
  }
  std::string dir_;
};

TEST_F(LdapApiTest, MissingOrUntrustedPathsAreRefused) {
  // A relative or empty setting is an error, not the check's assertion.
  for (const char* relative : {"ldaplib", ""}) {
    EXPECT_EXIT(
        loadIn(relative), ::testing::ExitedWithCode(1),
        std::string("error: LDAP library path \"") + relative + "\" is not absolute find=0");
  }
  std::string missing = dir_ + "/ldaplib";
  EXPECT_EXIT(loadIn(missing), ::testing::ExitedWithCode(1),
              "error: " + missing + " must be created and point to libldap.so find=0");
  // A library in a directory that others may change (a link is judged by
  // where it leads).
  ASSERT_EQ(std::system(("cp " + std::string(LDAPSTUB_NO_SASL_PATH) + " " + missing).c_str()), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  EXPECT_EXIT(loadIn(missing), ::testing::ExitedWithCode(1),
              "permissions are not restrictive enough find=0");
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  std::string elsewhere = dir_ + "/open";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0777), 0);
  ASSERT_EQ(chmod(elsewhere.c_str(), 0777), 0);
  ASSERT_EQ(rename(missing.c_str(), (elsewhere + "/lib.so").c_str()), 0);
  EXPECT_EXIT(loadIn(link(elsewhere + "/lib.so")), ::testing::ExitedWithCode(1),
              "permissions are not restrictive enough find=0");
}

TEST_F(LdapApiTest, TheHostLibraryBindsAndLogsItsVersions) {
  if (access(kSystemLibldap, R_OK) != 0) GTEST_SKIP() << "no libldap on this machine";
  std::string path = link(kSystemLibldap);
  EXPECT_EXIT(loadIn(path), ::testing::ExitedWithCode(0),
              "Bound to .*ldap.*  LDAP library: OpenLDAP, version 2\\.[0-9]+\\.[0-9]+.*"
              "  SASL library: .*loaded, find=1 sasl=1");
}

TEST_F(LdapApiTest, StandInsWithoutSaslOrStartTls) {
  // Copies in the trusted directory: the build may lie below one that
  // others may change (a checkout in /tmp), and a link is judged by where
  // it leads.
  auto copyIn = [&](const char* lib, const std::string& name) {
    std::string to = dir_ + "/" + name;
    EXPECT_EQ(std::system(("cp " + std::string(lib) + " " + to).c_str()), 0);
    return to;
  };
  EXPECT_EXIT(loadIn(link(copyIn(LDAPSTUB_NO_SASL_PATH, "nosasl.so"))),
              ::testing::ExitedWithCode(0), "Bound to .*loaded, find=1 sasl=0");
  EXPECT_EXIT(loadIn(link(copyIn(LDAPSTUB_NO_TLS_PATH, "notls.so"))), ::testing::ExitedWithCode(1),
              "Ldap library error: failed to load ldap_start_tls_s.*error: LDAP DLL not found");
}

TEST(LdapApiDefault, TheFixedPathAndItsSetting) {
  EXPECT_STREQ(ldapLibraryPathParam().getValueStr(plat::kPriorityDefault).c_str(),
               "/etc/tvq/ldaplib");
  if (access("/etc/tvq/ldaplib", F_OK) == 0) GTEST_SKIP() << "this machine has /etc/tvq/ldaplib";
  // Above the test directory's link that other tests of this process set.
  constexpr int kAbove = plat::kPriorityPreference + 1;
  ldapLibraryPathParam().setParam("/etc/tvq/ldaplib", kAbove);
  EXPECT_FALSE(findLdapLibrary());
  ldapLibraryPathParam().unsetParam(kAbove, false);
}

}  // namespace
}  // namespace pubKey
