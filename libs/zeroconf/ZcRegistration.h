// One DNS-SD service registration: what is registered, its state, and how
// its owner hears of changes. The owner is told from a 0-ms timer, only of
// real changes and never from inside a library callback, so it may destroy
// the registration in its handler.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/NonCopyable.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"

namespace zeroconf {

// DNS-SD error codes, as the status shows them.
enum DnssdError : int32_t {
  kDnssdNoError = 0,
  kDnssdUnknown = -65537,
  kDnssdNoSuchName = -65538,
  kDnssdNoMemory = -65539,
  kDnssdBadParam = -65540,
  kDnssdBadState = -65542,
  kDnssdBadFlags = -65543,
  kDnssdNameConflict = -65548,
  kDnssdInvalid = -65549,
  kDnssdIncompatible = -65551,
  kDnssdBadInterfaceIndex = -65552,
  kDnssdRefused = -65553,
  kDnssdServiceNotRunning = -65563,
  kDnssdTimeout = -65568,
};

class ZcRegistration : public plat::Timer::Callback, private plat::NonCopyable {
 public:
  enum State : uint32_t { kWaiting = 1, kRegistering = 2, kRegistered = 3, kFailed = 4 };

  class Callback {
   public:
    virtual void registrationChanged(ZcRegistration* registration) = 0;
    virtual ~Callback() = default;
  };

  // name, domain and host may be null (domain and host: the daemon's).
  ZcRegistration(Callback* callback, const char* name, const char* type, const char* domain,
                 const char* host, uint32_t port);
  ~ZcRegistration() override;

  // The DNS-SD code of the last failure, 0 for none.
  virtual int32_t errorCode() const = 0;

  uint32_t state() const noexcept { return state_; }
  const char* requestedName() const noexcept { return requestedName_.c_str(); }
  const char* currentName() const noexcept { return currentName_.c_str(); }
  const char* type() const noexcept { return type_.c_str(); }
  const char* registeredDomain() const noexcept { return registeredDomain_.c_str(); }
  const char* registeredHost() const noexcept { return registeredHost_.c_str(); }
  uint32_t port() const noexcept { return port_; }

 protected:
  // Arms the notification when the state differs from the one last reported.
  void setState(uint32_t state);
  bool handleTimeout(plat::Timer* timer) override;

  Callback* callback_;
  plat::String requestedName_;
  plat::String currentName_;
  plat::String type_;
  plat::String domain_;  // null: the daemon's
  plat::String registeredDomain_;
  plat::String host_;  // null: the daemon's
  plat::String registeredHost_;
  uint32_t port_;
  uint32_t state_ = kFailed;
  uint32_t reportedState_ = 0;
  plat::Timer notifyTimer_{this};
};

}  // namespace zeroconf
