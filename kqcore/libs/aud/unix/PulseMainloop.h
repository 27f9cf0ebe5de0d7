// The PulseAudio main-loop interface on the thread's own event loop: I/O
// events are io::FdHandlers of the thread's io::FdManager, time and deferred
// events plat::Timers of its timer manager, so a capture needs no thread of
// its own. Waits during set-up that may not return to the thread's loop run
// private passes (iterate) over the same events, each bounded by
// "_PulseWaitTime".
//
// Everything belongs to the thread that made the object; nothing is locked.
#pragma once

#include <sys/time.h>

#include <unordered_set>

#include "kqcore/base/io/FdHandler.h"
#include "kqcore/base/io/FdManager.h"
#include "kqcore/base/plat/NonCopyable.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/aud/unix/PulseBindings.h"

namespace aud {

// "_PulseWaitTime": the bound of each wait, in milliseconds.
plat::IntParameter& pulseWaitTimeParam();

class PulseMainloop : private plat::NonCopyable {
 public:
  PulseMainloop();
  // Frees every remaining event as the library would (destroy callbacks
  // included): I/O events, then time events, then deferred events.
  ~PulseMainloop();

  // The interface handed to the library.
  pa_mainloop_api* api() { return reinterpret_cast<pa_mainloop_api*>(&api_); }
  static PulseMainloop* fromApi(pa_mainloop_api* a) { return reinterpret_cast<PulseMainloop*>(a); }

  // One private pass: waits at most timeoutMs (negative: no limit; less when
  // an event is due sooner) for the events' descriptors, then dispatches
  // deferred, due time, readable and writable events.
  void iterate(int timeoutMs);

  // Until the operation is done: PulseCancelled "PulseAudio operation
  // cancelled" when it was cancelled, PulseException "Timed out waiting for
  // PulseAudio" when a wait runs out.
  void waitOperation(pa_operation* op);
  // waitOperation, then releases the operation, cancelling it first while it
  // still runs (also when the wait threw).
  void runOperation(pa_operation* op);

  int waitMs() const { return waitMs_; }
  // What is registered, for the owner's checks.
  size_t ioEventCount() const { return ioEvents_.size(); }
  size_t timeEventCount() const { return timeEvents_.size(); }
  size_t deferEventCount() const { return deferEvents_.size(); }

 private:
  friend struct ::pa_io_event;
  friend struct ::pa_time_event;
  friend struct ::pa_defer_event;

  static pa_io_event* ioNew(pa_mainloop_api* a, int fd, int events, pulselib::IoEventCb cb,
                            void* userdata);
  static void ioEnable(pa_io_event* e, int events);
  static void ioFree(pa_io_event* e);
  static void ioSetDestroy(pa_io_event* e, pulselib::IoEventDestroyCb cb);
  static pa_time_event* timeNew(pa_mainloop_api* a, const struct timeval* tv,
                                pulselib::TimeEventCb cb, void* userdata);
  static void timeRestart(pa_time_event* e, const struct timeval* tv);
  static void timeFree(pa_time_event* e);
  static void timeSetDestroy(pa_time_event* e, pulselib::TimeEventDestroyCb cb);
  static pa_defer_event* deferNew(pa_mainloop_api* a, pulselib::DeferEventCb cb, void* userdata);
  static void deferEnable(pa_defer_event* e, int enable);
  static void deferFree(pa_defer_event* e);
  static void deferSetDestroy(pa_defer_event* e, pulselib::DeferEventDestroyCb cb);
  static void quit(pa_mainloop_api* a, int retval);

  // Must stay the first member: the library hands its address back.
  pulselib::MainloopApi api_;
  std::unordered_set<pa_io_event*> ioEvents_, ioReadable_, ioWritable_;
  std::unordered_set<pa_time_event*> timeEvents_, timeDue_;
  std::unordered_set<pa_defer_event*> deferEvents_, deferToRun_;
  int waitMs_;
};

// One bounded wait: the deadline is now + waitMs.
class PulseWait {
 public:
  explicit PulseWait(PulseMainloop& loop);
  // One private pass until the deadline, or PulseException "Timed out waiting
  // for PulseAudio" once it has passed.
  void step();

 private:
  PulseMainloop& loop_;
  plat::Time now_;
  plat::Time deadline_;
};

}  // namespace aud

// The library's event types, defined here.
struct pa_io_event : io::FdHandler, private plat::NonCopyable {
  pa_io_event(aud::PulseMainloop* loop, int fd, aud::pulselib::IoEventCb cb, void* userdata);
  // Clears the interest and leaves the manager.
  ~pa_io_event() override;

  void readable() override;
  void writable() override;
  void fdManagerDestroyed() override { manager = nullptr; }

  // Read interest: input, or hang-up or error without output.
  bool wantsRead() const;
  bool wantsWrite() const { return events & aud::pulselib::kIoOutput; }
  void setEvents(int mask);

  aud::PulseMainloop* loop;
  io::FdManager* manager;
  int events = 0;
  aud::pulselib::IoEventCb callback;
  aud::pulselib::IoEventDestroyCb destroyCallback = nullptr;
  void* userdata;
};

struct pa_time_event : plat::Timer::Callback, private plat::NonCopyable {
  static constexpr plat::Time kNone = INT64_MAX;

  pa_time_event(aud::PulseMainloop* loop, aud::pulselib::TimeEventCb cb, void* userdata)
      : loop(loop), timer(this), callback(cb), userdata(userdata) {}

  // Arms the timer for the wall-clock time, or disarms it for null.
  void setDeadline(const struct timeval* tv);
  // Calls back with the deadline; the timer is already stopped.
  void fire();
  bool handleTimeout(plat::Timer*) override;

  aud::PulseMainloop* loop;
  plat::Timer timer;
  plat::Time deadline = kNone;
  aud::pulselib::TimeEventCb callback;
  aud::pulselib::TimeEventDestroyCb destroyCallback = nullptr;
  void* userdata;
};

// Enabled exactly while its timer is armed.
struct pa_defer_event : plat::Timer::Callback, private plat::NonCopyable {
  pa_defer_event(aud::PulseMainloop* loop, aud::pulselib::DeferEventCb cb, void* userdata)
      : loop(loop), timer(this), callback(cb), userdata(userdata) {}

  bool handleTimeout(plat::Timer*) override;

  aud::PulseMainloop* loop;
  plat::Timer timer;
  aud::pulselib::DeferEventCb callback;
  aud::pulselib::DeferEventDestroyCb destroyCallback = nullptr;
  void* userdata;
};
