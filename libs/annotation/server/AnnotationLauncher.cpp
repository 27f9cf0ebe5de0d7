/*
 * Gets the overlay running through the callback's user helper and holds the one channel to it.
 * launch either arms the retry timer or asks the helper, whose answer comes back as launched,
 * which wraps the connection in a channel, or as launchFailed. A channel that closes by itself is
 * parked in dead_ and freed by the reap timer, while stop and a new launch close and free it
 * directly.
 */
#include "libs/annotation/server/AnnotationLauncher.h"

#include <cerrno>

#include "kqcore/base/io/LogSrcViaIpc.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "libs/annotation/server/AnnotationParams.h"
#include "libs/score/DesktopUser.h"
#include "libs/score/HelperProgram.h"

namespace annotation {

namespace {

plat::String& programOverride() {
  static plat::String path;
  return path;
}

// The exception for a missing program is thrown inside launch's try block, so it ends in
// launchFailed like a failure of the helper.
os::LaunchParams overlayParams() {
  os::LaunchParams params;
  // Beside the server only: PATH could hand a root server someone's program.
  plat::String path = programOverride().empty()
                          ? score::trustedHelperProgramPath(AnnotationLauncher::kProgram)
                          : programOverride();
  if (path.isNull())
    throw plat::SystemExceptionFmt("%s does not exist beside the server", ENOENT,
                                   AnnotationLauncher::kProgram);
  params.args.push_back(path);
  return params;
}

}  // namespace

void AnnotationLauncher::useProgramPath(const char* path) {
  programOverride() = path ? plat::String(path) : plat::String();
}

AnnotationLauncher::AnnotationLauncher(Callback* callback) : callback_(callback) {
  PLAT_ASSERT(callback != nullptr);
}

AnnotationLauncher::~AnnotationLauncher() {
  launcherLog().debug("dtor");
  stop();
  // Comes after stop(), because dropping the channel there can lead the callback to queue another
  // launch, which arms this timer.
  retry_.stop();
}

void AnnotationLauncher::launch(int delayMs) {
  launcherLog().verbose("Launching new annotations process");
  // A new call replaces a queued one, so at most one start is pending. With a delay of 5000 only
  // the timer is armed, and handleTimeout later calls launch(0).
  retry_.stop();
  if (delayMs > 0) {
    retry_.start(delayMs);
    return;
  }
  score::UserHelper* helper = callback_->getUserHelper();
  if (!helper || !score::hasDesktopUid()) {
    retry_.start(kRetryMs);
    return;
  }
  dropChannel();
  try {
    os::LaunchParams params = overlayParams();
    // Set before the call, so that an answer arriving from inside it, which clears the flag, is
    // not overwritten.
    launching_ = true;
    helper->launch(this, params);
  } catch (plat::Exception& e) {
    // Annotation alone is off: the viewer whose arrival started it stays.
    launchFailed(helper, e);
  }
}

bool AnnotationLauncher::handleTimeout(plat::Timer* timer) {
  if (timer == &reap_) {
    dead_.reset();
    return false;
  }
  int interval = retry_.getInterval();
  launch(0);
  // launchFailed has decided; a launch that could not even be asked for is
  // tried again at the same pace.
  if (!launching_ && !channel_ && !retry_.isArmed()) retry_.start(interval);
  return false;
}

void AnnotationLauncher::launched(score::UserHelper*, os::LaunchIoPtr& io) {
  launching_ = false;
  launcherLog().info("Annotation launch success");
  // Dropping the old channel in launch may have made the callback queue another start in the
  // meantime.
  retry_.stop();
  dropChannel();
  channel_ = std::make_unique<io::MsgIpc>(this, "Annotator");
  channel_->ioAccept(io.release());
  overlayLog().setIpc(channel_.get(), true);
  hasLaunched_ = true;
  // Comes last, since the callback fetches the new channel() from here.
  callback_->launched();
}

void AnnotationLauncher::launchFailed(score::UserHelper*, const plat::Exception& e) {
  launching_ = false;
  callback_->launchFailed(e);
  if (!hasLaunched_) {
    launcherLog().verbose("Annotation launch failed; no retry");
    launcherLog().debug("exception: %s", e.str());
    return;
  }
  launcherLog().verbose("Annotation launch failed; queuing retry");
  retry_.start(kRetryMs);
}

void AnnotationLauncher::ipcClosed(io::MsgIpc* ipc) {
  // A channel already replaced or parked no longer matches and is ignored.
  if (ipc != channel_.get()) return;
  overlayLog().setIpc(ipc, false);
  // The channel is still on the stack below this call: it goes once that
  // has unwound, on the next pass.
  dead_ = std::move(channel_);
  reap_.start(0);
}

void AnnotationLauncher::ipcWritable(io::MsgIpc* ipc) {
  if (ipc == channel_.get()) callback_->channelDrained();
}

void AnnotationLauncher::dropChannel() {
  if (!channel_) return;
  // Detaches the log source while the channel still exists; the pointer is dangling after the
  // reset.
  overlayLog().setIpc(channel_.get(), false);
  channel_->close(false);
  channel_.reset();
}

// Leaves a queued retry armed; the destructor stops that timer itself.
void AnnotationLauncher::stop() {
  if (launching_) {
    if (score::UserHelper* helper = callback_->getUserHelper()) helper->cancelLaunch(this);
    launching_ = false;
  }
  reap_.stop();
  dead_.reset();
  dropChannel();
}

}  // namespace annotation
