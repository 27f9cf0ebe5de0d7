#include "kqcore/base/os/HostNetwork.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/os/TestProgramCopy.h"
#include "kqcore/base/plat/Dir.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/FileTestDir.h"

namespace os {
namespace {

TEST(HostNetworkTest, MacAddressesAreDistinctHexWithoutZeroes) {
  std::vector<plat::String> macs;
  getMacAddresses(macs);
  std::set<std::string> seen;
  for (const plat::String& m : macs) {
    std::string s = m.c_str();
    EXPECT_EQ(s.size(), 12u) << s;
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
    EXPECT_NE(s, "000000000000");
    EXPECT_TRUE(seen.insert(s).second) << s << " twice";
  }
  // A second call appends nothing new to a list that has them all.
  size_t n = macs.size();
  getMacAddresses(macs);
  EXPECT_EQ(macs.size(), n);
}

TEST(HostNetworkTest, NoScriptBesideTheTestProgram) {
  try {
    getPrimaryIp4();
    FAIL() << "found a script";
  } catch (RunException&) {
    FAIL() << "ran a script";
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.str(), "Working get_primary_ip4 not found");
  }
}

// Scripts in a directory whose every directory belongs to root or this user
// and is writable by nobody else, as an installation is: below the working
// directory (the build tree) or, in a clone below a directory others may
// write to (/tmp), below one that is root's alone.
class PrimaryIp4Test : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string refused;
    for (const char* base : {static_cast<const char*>(cwd), TestProgramCopy::rootTrustedBase()}) {
      std::string templ = std::string(base) + "/hostnet-test-XXXXXX";
      ASSERT_NE(mkdtemp(templ.data()), nullptr) << templ;
      ASSERT_EQ(chmod(templ.c_str(), 0755), 0);
      try {
        plat::checkPathTrusted(templ.c_str(), {0, geteuid()});
        dir = templ;
        return;
      } catch (plat::Exception& e) {
        refused = e.str();
        plat::rmDirNoThrow(templ.c_str(), true);
      }
    }
    GTEST_SKIP() << "no trusted directory for the scripts: " << refused;
  }
  void TearDown() override {
    if (!dir.empty()) plat::rmDirNoThrow(dir.c_str(), true);
  }
  std::string script(const std::string& sub, const std::string& body, mode_t mode = 0755) {
    std::string d = sub.empty() ? dir : dir + "/" + sub;
    mkdir(d.c_str(), 0755);
    std::string p = d + "/get_primary_ip4";
    FILE* f = fopen(p.c_str(), "w");
    EXPECT_NE(f, nullptr);
    if (f) {
      fputs(("#!/bin/sh\n" + body + "\n").c_str(), f);
      fclose(f);
    }
    EXPECT_EQ(chmod(p.c_str(), mode), 0);
    return p;
  }
  // The limit is generous unless a test is about it: starting a shell on a
  // loaded machine can take longer than the real 500 ms.
  std::string run(const std::string& path, int limitMs = 30000) {
    try {
      return runPrimaryIp4Script(path.c_str(), limitMs).c_str();
    } catch (plat::Exception& e) {
      return std::string("error: ") + e.str();
    }
  }
  std::vector<plat::String> dirs(std::initializer_list<std::string> subs) {
    std::vector<plat::String> out;
    for (const std::string& s : subs) out.emplace_back((dir + "/" + s).c_str());
    return out;
  }
  std::string dir;
};

TEST_F(PrimaryIp4Test, OutputTrimmedAndChecked) {
  EXPECT_EQ(run(script("a", "printf ' 192.0.2.7 \\n\\n'")), "192.0.2.7");
  EXPECT_EQ(run(script("b", "echo not-an-address")),
            "error: no IPv4 address in the output: 'not-an-address'");
  EXPECT_EQ(run(script("c", "echo ::1")), "error: no IPv4 address in the output: '::1'");
  std::string failed = run(script("d", "echo 192.0.2.7; exit 3"));
  EXPECT_EQ(failed.rfind("error: command<pid=", 0), 0u) << failed;
  EXPECT_NE(failed.find("> failed"), std::string::npos) << failed;
}

TEST_F(PrimaryIp4Test, ScriptOverTheLimitIsKilled) {
  std::string pidFile = dir + "/pid";
  std::string path = script("slow", "echo $$ > '" + pidFile + "'; exec sleep 30");
  // Until the script has written its pid before the limit.
  std::string pid;
  for (int limit = 500; pid.empty() && limit <= 16000; limit *= 2) {
    EXPECT_EQ(run(path, limit), "error: timed out waiting for process to exit");
    pid = plat::FileTestDir::read(pidFile);
  }
  ASSERT_FALSE(pid.empty());
  // Killed and reaped: the pid is gone.
  EXPECT_NE(kill(std::atoi(pid.c_str()), 0), 0);
}

TEST_F(PrimaryIp4Test, OnlyTrustedScriptsAreFound) {
  std::string good = script("good", "echo 192.0.2.1");
  script("writable", "echo 192.0.2.2", 0757);
  script("opendir", "echo 192.0.2.3");
  ASSERT_EQ(chmod((dir + "/opendir").c_str(), 0777), 0);
  std::vector<std::string> refused = {"writable", "opendir"};
  if (geteuid() == 0) {
    std::string foreign = script("foreign", "echo 192.0.2.4");
    ASSERT_EQ(chown(foreign.c_str(), 4000031, 0), 0);
    refused.push_back("foreign");
  }
  for (const std::string& sub : refused)
    EXPECT_TRUE(findPrimaryIp4Script(dirs({sub})).isNull()) << sub;
  EXPECT_EQ(std::string(findPrimaryIp4Script(dirs({"writable", "opendir", "good"})).c_str()), good);
  EXPECT_TRUE(findPrimaryIp4Script(dirs({"missing"})).isNull());
}

// The configuration directory heads the data directories, but a script
// there is not run: only the installation's own directories count.
TEST_F(PrimaryIp4Test, ConfigurationDirectoryIsNotSearched) {
  script("etc", "echo 192.0.2.9");
  AppInfo::setSystemConfigDir((dir + "/etc").c_str());
  std::string got;
  try {
    got = getPrimaryIp4().c_str();
  } catch (plat::Exception& e) {
    got = e.str();
  }
  AppInfo::setSystemConfigDir("");
  EXPECT_EQ(got, "Working get_primary_ip4 not found");
}

}  // namespace
}  // namespace os
