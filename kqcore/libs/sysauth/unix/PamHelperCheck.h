// A password or account check by a `ktvqpamhelper` child that the event
// loop waits for: start returns at once, and the callback hears the answer
// (or the failure, or the time-out) from the loop, so a slow PAM stack
// never holds up other work on the thread.
#pragma once

#include <memory>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/libs/sysauth/unix/UserPasswdCheck.h"

namespace os {
class LaunchProcess;
}

namespace sysauth {

class PamHelperCheck : public io::MsgIpc::Callback,
                       public UpcIpc::ResultCallback,
                       public plat::Timer::Callback {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    // Exactly one of these, once. The check must not be destroyed from
    // inside them. A refusal that closes the connection arrives as the
    // rfb::ConnClose it is.
    virtual void checkDone(bool passed, const char* user) = 0;
    virtual void checkFailed(const plat::Exception& e) = 0;
  };

  // helperPath null: the helper beside this executable.
  PamHelperCheck(Callback* callback, bool account, const char* helperPath);
  // Withdraws a pending check; the helper is reaped in the background.
  ~PamHelperCheck() override;
  PamHelperCheck(const PamHelperCheck&) = delete;
  PamHelperCheck& operator=(const PamHelperCheck&) = delete;

  // Launches the helper and sends the request. Errors before the helper
  // runs are thrown; later ones reach the callback.
  void start(const char* user, const char* password, const char* applicationName,
             bool accountCheck);
  void setTimeoutMs(int ms) noexcept { timeoutMs_ = ms; }

 private:
  void ipcClosed(io::MsgIpc*) override;
  void resultArrived(UpcIpc* check) override;
  bool handleTimeout(plat::Timer*) override;
  void fail(const plat::Exception& e);
  void finish();

  Callback* callback_;
  bool account_;
  plat::String helperPath_;
  plat::String user_;
  int timeoutMs_ = kCheckTimeoutMs;
  bool done_ = false;
  std::unique_ptr<os::LaunchProcess> launcher_;
  std::unique_ptr<io::MsgIpc> channel_;
  std::unique_ptr<UpcIpc> ipcCheck_;
  plat::Timer timer_{this};
};

// Hands the result `check` has just read to `callback` (checkDone with the
// user name it settled on, or checkFailed).
void reportResult(UpcIpc* check, plat::String& user, PamHelperCheck::Callback* callback);

}  // namespace sysauth
