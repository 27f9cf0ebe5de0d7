// Starts the overlay program ktvqannotator as the desktop user and owns the
// channel "Annotator" to it. A launch that cannot start yet (no helper, no
// desktop user) is tried again every 5 s; a failed launch is tried again
// only once an overlay has run. A launch that fails, also for a missing
// program, goes to the callback and never to the caller.
#pragma once

#include <memory>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/Timer.h"
#include "libs/score/UserHelper.h"

namespace annotation {

class AnnotationLauncher : public score::UserHelperCallback,
                           public plat::Timer::Callback,
                           public io::MsgIpc::Callback {
 public:
  static constexpr int kRetryMs = 5000;
  static constexpr const char* kProgram = "ktvqannotator";

  class Callback {
   public:
    virtual ~Callback() = default;
    // channel() is ready.
    virtual void launched() = 0;
    virtual score::UserHelper* getUserHelper() = 0;
    // The overlay is missing or could not be started.
    virtual void launchFailed(const plat::Exception& e) = 0;
    // The overlay has taken everything written to channel().
    virtual void channelDrained() {}
  };

  // A test's overlay beside the test binary; null restores the lookup
  // beside the server.
  static void useProgramPath(const char* path);

  explicit AnnotationLauncher(Callback* callback);
  ~AnnotationLauncher() override;

  // Now, or after delayMs.
  void launch(int delayMs);
  void stop();
  io::MsgIpc* channel() const noexcept { return channel_.get(); }
  bool isRetrying() const noexcept { return retry_.isArmed(); }
  int retryInterval() const noexcept { return retry_.getInterval(); }

  void launched(score::UserHelper* helper, os::LaunchIoPtr& io) override;
  void launchFailed(score::UserHelper* helper, const plat::Exception& e) override;
  bool handleTimeout(plat::Timer* timer) override;
  void ipcClosed(io::MsgIpc* ipc) override;
  void ipcWritable(io::MsgIpc* ipc) override;

 private:
  void dropChannel();

  Callback* callback_;
  std::unique_ptr<io::MsgIpc> channel_;
  // A closed channel, deleted on the next pass.
  std::unique_ptr<io::MsgIpc> dead_;
  plat::Timer retry_{this};
  plat::Timer reap_{this};
  bool hasLaunched_ = false;
  bool launching_ = false;
};

}  // namespace annotation
