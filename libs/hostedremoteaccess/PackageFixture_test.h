// A join fixture on real clocks (the signed configurations' chains are
// checked against the wall clock) whose process reads the cloud package,
// trusting the fake cloud, from configuration directories of its own.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/Time.h"
#include "libs/hostedremoteaccess/AcctTestUtil_test.h"
#include "libs/hostedremoteaccess/CloudPackage_test.h"

namespace hostedremoteaccess::test {

class PackageFixture : public JoinFixture {
 public:
  void SetUp() override {
    JoinFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    plat::setWallClock(nullptr);
    loop.timerManager().setClock(&plat::getMonoTime);
    savedSystemDir = text(os::AppInfo::getSystemConfigDir());
    savedUserDir = text(os::AppInfo::getUserConfigDir());
    for (const char* d : {"sys", "user"}) mkdir((dir / d).c_str(), 0700);
    os::AppInfo::setSystemConfigDir((dir / "sys").c_str());
    os::AppInfo::setUserConfigDir((dir / "user").c_str());
    writePackage(cloudPackage(*fake));
  }
  void TearDown() override {
    os::AppInfo::setSystemConfigDir(savedSystemDir.empty() ? nullptr : savedSystemDir.c_str());
    os::AppInfo::setUserConfigDir(savedUserDir.empty() ? nullptr : savedUserDir.c_str());
    JoinFixture::TearDown();
  }
  static std::string text(const char* s) { return s ? s : ""; }
  void writePackage(const std::string& bytes) {
    std::ofstream((dir / "sys").c_str() + std::string("/CloudConfig.pkg"), std::ios::binary)
        << bytes;
  }

  std::string savedSystemDir, savedUserDir;
};

}  // namespace hostedremoteaccess::test
