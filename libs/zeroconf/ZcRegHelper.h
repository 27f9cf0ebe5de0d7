// Keeps one service type's registration in step with its listener: the port,
// whether the listener serves other hosts, and retries after failures with
// a doubling delay (15 s up to 30 min) that a success resets.
#pragma once

#include <cstdint>
#include <memory>

#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"
#include "libs/zeroconf/ZcRegistration.h"

namespace zeroconf {

class ZcRegHelper : public ZcRegistration::Callback, public plat::Timer::Callback {
 public:
  static constexpr uint32_t kFirstRetryMs = 15000;
  static constexpr uint32_t kMaxRetryMs = 1800000;

  class Callback {
   public:
    virtual void statusChanged(ZcRegHelper* helper) = 0;
    virtual bool isListeningExternally(ZcRegHelper* helper) = 0;
    virtual ~Callback() = default;
  };

  ZcRegHelper(Callback* callback, const char* type, const char* name);
  // Deregisters.
  ~ZcRegHelper() override;

  // 0: nothing to advertise.
  void setPort(uint32_t port);
  // Registers, replaces or removes the registration as the port, the
  // listener and the library require; true when it changed something. A
  // failed registration is kept when keepFailed is set.
  bool update(bool keepFailed);

  void registrationChanged(ZcRegistration* registration) override;
  bool handleTimeout(plat::Timer* timer) override;

  const char* type() const noexcept { return type_.c_str(); }
  const char* name() const noexcept { return name_.c_str(); }
  ZcRegistration* registration() const noexcept { return registration_.get(); }
  uint32_t port() const noexcept { return port_; }
  uint32_t retryDelay() const noexcept { return retryDelay_; }
  const plat::Timer& retryTimer() const noexcept { return retryTimer_; }
  int32_t error() const noexcept { return error_; }
  bool listening() const noexcept { return listening_; }

 private:
  // Arms the retry with the current delay, then doubles the delay.
  void scheduleRetry();

  Callback* callback_;
  plat::String type_;
  plat::String name_;
  std::unique_ptr<ZcRegistration> registration_;
  plat::Timer retryTimer_{this};
  uint32_t port_ = 0;
  uint32_t retryDelay_ = kFirstRetryMs;
  int32_t error_ = 0;
  bool listening_ = false;
};

}  // namespace zeroconf
