#include "libs/score/unix/UserHelperUnix.h"

#include <unistd.h>

#include <cstdlib>

#include "kqcore/base/os/LaunchWithPipe.h"
#include "kqcore/base/plat/Assert.h"
#include "libs/score/DesktopUser.h"
#include "libs/score/ServerMode.h"

namespace score {

os::LaunchParams UserHelperUnix::prepare(const os::LaunchParams& in) {
  os::LaunchParams params = in;
  if (geteuid() != 0) {
    // Without root a helper can only run as this process's user; one meant
    // for somebody else's desktop is refused, not started in the wrong
    // session.
    if (hasDesktopUid()) PLAT_ASSERT_THROW(geteuid() == 0 || getDesktopUid() == geteuid());
    return params;
  }
  bool otherUser = hasDesktopUid() && getDesktopUid() != 0;
  if (!otherUser && serverMode() != kModeService) return params;
  params.setuidUid = hasDesktopUid() ? getDesktopUid() : 0;
  params.setuidHelperIsSelf = false;
  params.clearEnv = true;
  if (const char* path = std::getenv("PATH")) params.env[plat::String("PATH")] = plat::String(path);
  params.closeFrom = 3;
  if (callback_) callback_->adjustLaunchParams(params);
  return params;
}

void UserHelperUnix::launch(UserHelperCallback* callback, const os::LaunchParams& in) {
  os::LaunchWithPipe launcher(prepare(in));
  os::LaunchIoPtr io = launcher.launch();
  callback->launched(this, io);
}

plat::StringMap UserHelperUnix::getEnvironment() {
  os::LaunchParams params;
  if (serverMode() == kModeService && callback_) callback_->adjustLaunchParams(params);
  return params.env;
}

}  // namespace score
