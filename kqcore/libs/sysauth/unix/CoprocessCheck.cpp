/*
 * Ties one coprocess request to a timer, with waiting_ true exactly while an answer is still due,
 * so that answer, time-out and destruction each know whether there is anything left to end.
 */
#include "kqcore/libs/sysauth/unix/CoprocessCheck.h"

namespace sysauth {

CoprocessCheck::CoprocessCheck(PamHelperCheck::Callback* callback, UpcIpc* check)
    : callback_(callback), check_(check) {}

CoprocessCheck::~CoprocessCheck() {
  if (waiting_) check_->withdraw(this);
}

void CoprocessCheck::start(const char* user, const char* password) {
  user_ = plat::String(user ? user : "");
  if (!check_->startRequest(user_, password, this)) {
    callback_->checkDone(false, user_.c_str());
    return;
  }
  // Set only after sending succeeded: if startRequest throws, the destructor has no request to
  // withdraw.
  waiting_ = true;
  timer_.start(timeoutMs_);
}

void CoprocessCheck::resultArrived(UpcIpc* check) {
  if (!waiting_) return;
  waiting_ = false;
  timer_.stop();
  reportResult(check, user_, callback_);
}

bool CoprocessCheck::handleTimeout(plat::Timer*) {
  if (!waiting_) return false;
  // A late answer must not reach a check that has given up.
  check_->withdraw(this);
  waiting_ = false;
  callback_->checkFailed(plat::Exception("Timed out waiting for the root coprocess"));
  return false;
}

}  // namespace sysauth
