/*
 * Holds the data of a registration and turns state changes made by a subclass into deferred calls
 * to the owner.
 */
#include "libs/zeroconf/ZcRegistration.h"

namespace zeroconf {

ZcRegistration::ZcRegistration(Callback* callback, const char* name, const char* type,
                               const char* domain, const char* host, uint32_t port)
    : callback_(callback),
      requestedName_(name),
      currentName_(name),
      type_(type),
      domain_(domain),
      host_(host),
      port_(port) {}

ZcRegistration::~ZcRegistration() = default;

void ZcRegistration::setState(uint32_t state) {
  state_ = state;
  // A state that changes and returns before the timer fires cancels the notice. reportedState_
  // starts at 0, which is no State, so even a first kFailed is reported.
  if (state_ != reportedState_)
    notifyTimer_.start(0);
  else
    notifyTimer_.stop();
}

bool ZcRegistration::handleTimeout(plat::Timer*) {
  // Recorded before the call, because no member may be touched after it.
  reportedState_ = state_;
  // The owner may destroy this registration here.
  callback_->registrationChanged(this);
  return false;
}

}  // namespace zeroconf
