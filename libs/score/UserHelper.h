// Launches the per-user helper programs (user interface, query dialog, file
// operations, annotation) as the desktop user.
#pragma once

#include "kqcore/base/os/LaunchParams.h"
#include "kqcore/base/os/LaunchProcess.h"
#include "kqcore/base/plat/Exception.h"

namespace score {

class UserHelper;

class UserHelperCallback {
 public:
  virtual ~UserHelperCallback() = default;
  // The child's transport; move it out to keep it, else it is shut down.
  virtual void launched(UserHelper* helper, os::LaunchIoPtr& io) = 0;
  virtual void launchFailed(UserHelper* helper, const plat::Exception& e) = 0;
};

class UserHelper {
 public:
  virtual ~UserHelper() = default;
  virtual void launch(UserHelperCallback* callback, const os::LaunchParams& params) = 0;
  virtual void cancelLaunch(UserHelperCallback* callback) = 0;
};

}  // namespace score
