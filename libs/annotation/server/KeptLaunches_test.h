// Test helper: a desktop-user helper that keeps every launch of the overlay
// for the test to connect, and runs nothing.
#pragma once

#include <vector>

#include "libs/annotation/server/AnnotationLauncher.h"
#include "libs/score/UserHelper.h"

namespace annotation::test {

struct KeptLaunches : score::UserHelper {
  KeptLaunches() { AnnotationLauncher::useProgramPath("/bin/true"); }
  ~KeptLaunches() override { AnnotationLauncher::useProgramPath(nullptr); }
  void launch(score::UserHelperCallback* callback, const os::LaunchParams&) override {
    launches.push_back(callback);
  }
  void cancelLaunch(score::UserHelperCallback*) override {}
  std::vector<score::UserHelperCallback*> launches;
};

}  // namespace annotation::test
