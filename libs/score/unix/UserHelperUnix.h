// The user helper of Unix: launches synchronously, so a failure leaves
// launch as an exception and launchFailed is never called. Run as root with
// a desktop user (or in service mode) the child runs as that user, with only
// the given environment (and this process's PATH) and no inherited
// descriptors beyond the launch pipe.
#pragma once

#include "kqcore/base/plat/String.h"
#include "libs/score/UserHelper.h"

namespace score {

class UserHelperUnix : public UserHelper {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    // Adds the desktop session's variables.
    virtual void adjustLaunchParams(os::LaunchParams& params) = 0;
  };

  explicit UserHelperUnix(Callback* callback) : callback_(callback) {}

  // Throws plat::AssertionFail when a server that is not root is asked to
  // launch for a desktop user other than itself.
  void launch(UserHelperCallback* callback, const os::LaunchParams& params) override;
  void cancelLaunch(UserHelperCallback*) override {}

  // The parameters a launch would use, ready to be started.
  os::LaunchParams prepare(const os::LaunchParams& params);
  // The environment a helper gets beyond the given one (empty outside
  // service mode).
  plat::StringMap getEnvironment();

 private:
  Callback* callback_;
};

}  // namespace score
