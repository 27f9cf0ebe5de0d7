/*
 * Runs one PAM check in a child process and reports the outcome to a callback without blocking the
 * thread. Starting it launches the child, connects a channel, arms a timer and sends the request.
 * A result, a closed channel and a time-out then compete to end the check, and done_ lets only the
 * first of them report. Destruction sets the same flag before the channel is torn down, so a
 * withdrawn check stays silent.
 */
#include "kqcore/libs/sysauth/unix/PamHelperCheck.h"

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/os/LaunchProcess.h"
#include "kqcore/base/rfb/ConnClose.h"

namespace sysauth {

PamHelperCheck::PamHelperCheck(Callback* callback, bool account, const char* helperPath)
    : callback_(callback), account_(account), helperPath_(helperPath) {}

PamHelperCheck::~PamHelperCheck() {
  done_ = true;
  finish();
}

void PamHelperCheck::start(const char* user, const char* password, const char* applicationName,
                           bool accountCheck) {
  user_ = plat::String(user ? user : "");
  if (user_.length() > kMaxCheckUserName) {
    // Refused as the channel check would, without starting a helper.
    done_ = true;
    callback_->checkDone(false, user_.c_str());
    return;
  }
  plat::String path = PamViaHelper::resolveHelper(helperPath_.get());
  int parentFd = -1;
  // The background reaper takes the child, so nothing here ever waits.
  launcher_ = PamViaHelper::prepareHelper(path.c_str(), account_, 1, &parentFd);
  channel_ = std::make_unique<io::MsgIpc>(this, "PamHelper", false);
  channel_->ioAccept(new io::FdIo(parentFd, true, false));
  launcher_->launch();
  ipcCheck_ = PamViaHelper::makeIpcCheck(account_, channel_.get());
  ipcCheck_->setApplicationName(applicationName);
  ipcCheck_->setAccountCheck(accountCheck);
  ipcCheck_->setResultCallback(this);
  timer_.start(timeoutMs_);
  ipcCheck_->writeRequest(user_, password);
}

// checkDone is called outside the try block, so an exception thrown by the callback itself is not
// reported a second time through checkFailed.
void reportResult(UpcIpc* check, plat::String& user, PamHelperCheck::Callback* callback) {
  bool passed;
  try {
    passed = check->takeResult(user);
  } catch (const rfb::ConnClose& e) {
    callback->checkFailed(e);
    return;
  } catch (const plat::Exception& e) {
    callback->checkFailed(e);
    return;
  }
  callback->checkDone(passed, user.c_str());
}

void PamHelperCheck::resultArrived(UpcIpc* check) {
  if (done_) return;
  // Set before the callback runs, so that a channel closing or a timer firing afterwards finds the
  // check already ended.
  done_ = true;
  timer_.stop();
  reportResult(check, user_, callback_);
}

void PamHelperCheck::ipcClosed(io::MsgIpc*) {
  fail(plat::Exception("PAM helper ended without an answer"));
}

bool PamHelperCheck::handleTimeout(plat::Timer*) {
  fail(plat::Exception("Timed out waiting for the PAM helper"));
  return false;
}

void PamHelperCheck::fail(const plat::Exception& e) {
  if (done_) return;
  done_ = true;
  timer_.stop();
  callback_->checkFailed(e);
}

// The IPC check was built on the raw channel pointer, so it is released before the channel. The
// launcher goes last, and members that start never created are simply null.
void PamHelperCheck::finish() {
  timer_.stop();
  ipcCheck_.reset();
  if (channel_) channel_->close(false);
  channel_.reset();
  launcher_.reset();
}

}  // namespace sysauth
