// A join fixture on real clocks (the signed configurations' chains are
// checked against the wall clock) whose process reads the cloud package,
// trusting the fake cloud, from configuration directories of its own.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/plat/Time.h"
#include "libs/hostedremoteaccess/AcctTestUtil_test.h"
#include "libs/hostedremoteaccess/CloudPackage_test.h"

namespace hostedremoteaccess::test {

// Configuration directories "sys" and "user" of the test's own below `dir`,
// the process's earlier ones back at the end; the cloud package goes into
// "sys".
class ScopedConfigDirs {
 public:
  explicit ScopedConfigDirs(const plat::FileTestDir& dir)
      : sys_((dir / "sys").c_str()),
        savedSystemDir_(text(os::AppInfo::getSystemConfigDir())),
        savedUserDir_(text(os::AppInfo::getUserConfigDir())) {
    for (const char* d : {"sys", "user"}) mkdir((dir / d).c_str(), 0700);
    os::AppInfo::setSystemConfigDir(sys_.c_str());
    os::AppInfo::setUserConfigDir((dir / "user").c_str());
  }
  ~ScopedConfigDirs() {
    os::AppInfo::setSystemConfigDir(savedSystemDir_.empty() ? nullptr : savedSystemDir_.c_str());
    os::AppInfo::setUserConfigDir(savedUserDir_.empty() ? nullptr : savedUserDir_.c_str());
  }
  ScopedConfigDirs(const ScopedConfigDirs&) = delete;
  ScopedConfigDirs& operator=(const ScopedConfigDirs&) = delete;

  void writePackage(const std::string& bytes) const {
    std::ofstream(sys_ + "/CloudConfig.pkg", std::ios::binary) << bytes;
  }

 private:
  static std::string text(const char* s) { return s ? s : ""; }

  std::string sys_, savedSystemDir_, savedUserDir_;
};

class PackageFixture : public JoinFixture {
 public:
  void SetUp() override {
    JoinFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    plat::setWallClock(nullptr);
    loop.timerManager().setClock(&plat::getMonoTime);
    configDirs.emplace(dir);
    writePackage(cloudPackage(*fake));
  }
  void TearDown() override {
    configDirs.reset();
    JoinFixture::TearDown();
  }
  void writePackage(const std::string& bytes) { configDirs->writePackage(bytes); }

  std::optional<ScopedConfigDirs> configDirs;
};

}  // namespace hostedremoteaccess::test
