// Reaping children. Every child this process starts is reaped by it, except
// double-forked ones (init reaps those):
//   - PidCleanup, inside every launcher and monitor, waits for its own child
//     (blocking, polling or not at all), at the latest in its destructor;
//   - the background reaper (adoptChild) collects children nobody waits for
//     any more, on SIGCHLD;
//   - ProcessMonitor reports the exit of one child to a callback.
// Every reaper waits for its own pids only, never waitpid(-1). SIGCHLD
// arrives through SignalHandler as a loop event. Main thread only; log source
// "ProcessMonitor".
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "kqcore/base/os/SignalHandler.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"

namespace os {

// The exit status of a raw wait status: the exit code 0..255, minus the
// signal number when a signal killed the child, else -1.
int exitStatusFromWait(int rawStatus);

// The poll step of PidCleanup::wait: a tenth of the time-out, 50..1000 ms.
int reapPollStepMs(int timeoutMs);

class PidCleanup {
 public:
  PidCleanup() = default;
  PidCleanup(pid_t pid, const char* name);
  // A blocking reap of a child still held; failures are logged
  // ("~PidCleanup: %s"), never thrown.
  ~PidCleanup();
  PidCleanup(const PidCleanup&) = delete;
  PidCleanup& operator=(const PidCleanup&) = delete;

  // false without a pid. Otherwise waitpid (WNOHANG with noHang), retried on
  // EINTR; the raw status goes to `rawStatus` when given. A gone child is
  // logged ("child %lu (%s) exited with %s %s" unless it exited with 0) and
  // forgotten: true. Still running: false. A failure forgets the pid and
  // throws plat::SystemException "waitpid".
  bool reap(int* rawStatus, bool noHang);
  // Negative time-out: blocking; 0: one check; positive: polls every
  // reapPollStepMs (SIGCHLD ends a sleep early) until the time-out passes.
  bool wait(int* rawStatus, int timeoutMs);

  void set(pid_t pid, const char* name);
  // Forgets the pid without waiting and returns it.
  pid_t release();
  pid_t pid() const { return pid_; }
  // "<unknown>" when none was given.
  const char* name() const { return name_.isNull() ? "<unknown>" : name_.c_str(); }

 private:
  pid_t pid_ = -1;
  plat::String name_;
};

// Hands a child to the process-wide background reaper, which reaps it on
// SIGCHLD (and tries once at once). On a thread without an io::FdManager
// nothing happens: that child is not reaped by this process.
void adoptChild(pid_t pid);
// The children the background reaper still waits for.
size_t adoptedChildCount();

// kill(); a pid of 0 or less is the fatal assertion "pid > 0". Throws
// plat::SystemExceptionFmt "kill(%ld,%s)".
void killProcess(pid_t pid, int sig);

class ProcessMonitor : public SignalHandler::Callback, public plat::Timer::Callback {
 public:
  class Callback {
   public:
    // `status` as exitStatusFromWait gives it.
    virtual void processExited(ProcessMonitor* monitor, int status) = 0;
    virtual ~Callback() = default;
  };

  // Registers for SIGCHLD and checks once on the next loop pass, so that a
  // child that ended before the registration is noticed too.
  ProcessMonitor(pid_t pid, Callback* callback, const char* name);
  // Unregisters, then waits (blocking) for a child still held.
  ~ProcessMonitor() override;

  void signalReceived(int sig) override;
  bool handleTimeout(plat::Timer* timer) override;

  // Signals the child. A failure is logged, silences the callback and hands
  // the child to the background reaper.
  void kill(int sig);

  pid_t pid() const { return pid_.pid(); }
  const char* name() const { return pid_.name(); }

 private:
  void check();

  PidCleanup pid_;
  Callback* callback_;
  plat::Timer timer_;
};

}  // namespace os
