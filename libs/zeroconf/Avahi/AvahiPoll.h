// The Avahi poll interface on the calling thread's own event loop: watches
// are io::FdHandlers of the thread's io::FdManager, timeouts plat::Timers of
// its timer manager, so the registration's callbacks run on that thread.
#pragma once

#include "kqcore/base/io/FdHandler.h"
#include "kqcore/base/io/FdManager.h"
#include "kqcore/base/plat/NonCopyable.h"
#include "kqcore/base/plat/Timer.h"
#include "libs/zeroconf/Avahi/AvahiBindings.h"

namespace plat {
class LogSrc;
}

namespace zeroconf {

// The log source "AvahiRegistration", of the registration and its poll
// adapter.
plat::LogSrc& avahiLog();

// The table handed to avahi_client_new; one for the process.
const avahilib::Poll* avahiPoll();

// One watch. The descriptor belongs to the library and is never closed.
class AvahiHandler : public io::FdHandler, private plat::NonCopyable {
 public:
  AvahiHandler(int fd, int events, avahilib::WatchCb callback, void* userdata);
  // Clears the interest and leaves the manager.
  ~AvahiHandler() override;

  void setEvents(int events);
  // What is being reported: input inside readable, output inside writable,
  // 0 otherwise.
  int reporting() const noexcept { return reporting_; }

  void readable() override;
  void writable() override;
  void fdManagerDestroyed() override;

  AvahiWatch* watch() { return reinterpret_cast<AvahiWatch*>(this); }
  static AvahiHandler* from(AvahiWatch* w) { return reinterpret_cast<AvahiHandler*>(w); }

 private:
  void report(int event);

  io::FdManager* manager_;
  bool read_ = false;
  bool write_ = false;
  avahilib::WatchCb callback_;
  void* userdata_;
  int reporting_ = 0;
  // Cleared by the destructor while a callback runs.
  bool* alive_ = nullptr;
};

// One timeout; disarmed until given a time.
class AvahiTimer : public plat::Timer::Callback, private plat::NonCopyable {
 public:
  AvahiTimer(avahilib::TimeoutCb callback, void* userdata)
      : timer_(this), callback_(callback), userdata_(userdata) {}

  // Arms the timer for the wall-clock time, or disarms it for null.
  void setDeadline(const struct timeval* tv);
  bool isArmed() const { return timer_.isArmed(); }
  int intervalMs() const { return timer_.getInterval(); }
  bool handleTimeout(plat::Timer*) override;

  AvahiTimeout* timeout() { return reinterpret_cast<AvahiTimeout*>(this); }
  static AvahiTimer* from(AvahiTimeout* t) { return reinterpret_cast<AvahiTimer*>(t); }

 private:
  plat::Timer timer_;
  avahilib::TimeoutCb callback_;
  void* userdata_;
};

// Milliseconds from `now` until `deadline` (both in 100-ns units), rounded
// up; 0 for a past deadline, at most INT32_MAX.
int avahiTimeoutMs(plat::Time deadline, plat::Time now);

}  // namespace zeroconf
