/*
 * One timer drives the work: the constructor, setPort and scheduleRetry arm it, and handleTimeout
 * runs update, which compares port, library and listener with the registration held and replaces
 * or drops it. The registration reports back through registrationChanged, which turns its state
 * into error_ and, on failure, arms the timer again. The owner hears of both paths through
 * statusChanged.
 */
#include "libs/zeroconf/ZcRegHelper.h"

#include <algorithm>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "libs/zeroconf/Avahi/AvahiRegistration.h"
#include "libs/zeroconf/ZeroconfMessages.h"

namespace zeroconf {

namespace {
plat::LogSrc helperLog("ZcRegHelper");
}

ZcRegHelper::ZcRegHelper(Callback* callback, const char* type, const char* name)
    : callback_(callback), type_(type), name_(name) {
  registerZeroconfMessages();
  // Deferred to the timer so that the owner's isListeningExternally is not called while the owner
  // may still be under construction.
  retryTimer_.start(0);
}

ZcRegHelper::~ZcRegHelper() {
  retryTimer_.stop();
  registration_.reset();
}

void ZcRegHelper::setPort(uint32_t port) {
  port_ = port;
  retryDelay_ = kFirstRetryMs;
  retryTimer_.start(0);
}

bool ZcRegHelper::update(bool keepFailed) {
  const char* verb = nullptr;
  if (port_ == 0) {
    listening_ = false;
    if (!registration_) return false;
    verb = "Deregister";
  } else if (avahiLibraryAvailable()) {
    listening_ = callback_->isListeningExternally(this);
    if (listening_) {
      // A retry passes keepFailed false, so a failed registration on an unchanged port falls
      // through and is replaced, while a waiting or registered one stays.
      if (registration_ && registration_->port() == port_ &&
          (keepFailed || registration_->state() != ZcRegistration::kFailed))
        return false;
      verb = registration_ ? "Update" : "Register";
    } else {
      if (!registration_) return false;
      verb = "Deregister";
    }
  } else {
    listening_ = false;
    if (!registration_) return false;
    verb = "Deregister";
  }
  helperLog.info("%s \"%s\" type %s port %d", verb, name_.c_str(), type_.c_str(), int(port_));
  // The old registration goes before the new one is made, so the two never compete for the same
  // name. If the constructor below throws, none is held and the next pass starts with "Register".
  registration_.reset();
  if (listening_) {
    try {
      registration_ = std::make_unique<AvahiRegistration>(this, name_.c_str(), type_.c_str(),
                                                          nullptr, nullptr, port_);
    } catch (const plat::Exception& e) {
      // A name or port the daemon would refuse: reported as a bad
      // parameter and tried again after the delay, never thrown to the
      // core.
      helperLog.error("%s", e.str());
      error_ = kDnssdBadParam;
      scheduleRetry();
    }
  } else {
    error_ = 0;
  }
  return true;
}

void ZcRegHelper::registrationChanged(ZcRegistration* registration) {
  switch (registration->state()) {
    case ZcRegistration::kWaiting:
      // No retry is armed here: the registration is kept, and its next state change brings control
      // back.
      error_ = kDnssdServiceNotRunning;
      break;
    case ZcRegistration::kRegistered:
      error_ = 0;
      retryDelay_ = kFirstRetryMs;
      break;
    case ZcRegistration::kFailed:
      error_ = registration->errorCode();
      scheduleRetry();
      break;
    default:
      error_ = 0;
      break;
  }
  callback_->statusChanged(this);
}

void ZcRegHelper::scheduleRetry() {
  // Armed before the doubling, so the first failure waits 15 s and not 30 s.
  retryTimer_.start(int(retryDelay_));
  retryDelay_ = std::min(2 * retryDelay_, kMaxRetryMs);
}

bool ZcRegHelper::handleTimeout(plat::Timer*) {
  if (update(false)) callback_->statusChanged(this);
  return false;
}

}  // namespace zeroconf
