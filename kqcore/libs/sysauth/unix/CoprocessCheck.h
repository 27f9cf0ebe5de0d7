// A password or account check by the root coprocess that the event loop
// waits for: the request goes out at once and the callback hears the
// answer (or the failure, or the time-out) from the loop. The coprocess
// answers in order, so checks of several viewers may be under way at once.
#pragma once

#include "kqcore/base/plat/Timer.h"
#include "kqcore/libs/sysauth/unix/PamHelperCheck.h"
#include "kqcore/libs/sysauth/unix/UserPasswdCheck.h"

namespace sysauth {

class CoprocessCheck : public UpcIpc::ResultCallback, public plat::Timer::Callback {
 public:
  // `check` is the root channel's "UpcPam" or "UacPam" back-end.
  CoprocessCheck(PamHelperCheck::Callback* callback, UpcIpc* check);
  // Withdraws a pending check: its result is dropped when it comes.
  ~CoprocessCheck() override;
  CoprocessCheck(const CoprocessCheck&) = delete;
  CoprocessCheck& operator=(const CoprocessCheck&) = delete;

  // Sends the request; a name too long is refused through the callback
  // before this returns. Errors while sending are thrown.
  void start(const char* user, const char* password);
  void setTimeoutMs(int ms) noexcept { timeoutMs_ = ms; }

 private:
  void resultArrived(UpcIpc* check) override;
  bool handleTimeout(plat::Timer*) override;

  PamHelperCheck::Callback* callback_;
  UpcIpc* check_;
  plat::String user_;
  int timeoutMs_ = kCheckTimeoutMs;
  bool waiting_ = false;
  plat::Timer timer_{this};
};

}  // namespace sysauth
