/*
 * Waits for child processes, reports how they ended and reaps those that nobody waits for. A
 * PidCleanup owns one pid and collects it with waitpid, blocking, polling once or polling up to a
 * deadline. ProcessMonitor holds a PidCleanup, tries it when SIGCHLD arrives and passes the result
 * to its callback, while PidManager polls the detached children on the same signal. Once a child
 * is collected its pid may be reused by the system, so a pid needs a single owner, which forgets
 * it right after a final waitpid.
 */
#include "kqcore/base/os/ProcessMonitor.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "kqcore/base/io/FdManager.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Time.h"

namespace os {

namespace {

plat::LogSrc processMonitorLog("ProcessMonitor");

// "SIGTERM", or the number when the signal has no name.
struct SigText {
  explicit SigText(int sig) {
    const char* name = signalName(sig);
    if (name)
      text = name;
    else {
      snprintf(buf, sizeof buf, "%d", sig);
      text = buf;
    }
  }
  // text may point into this buffer, so a copied SigText would still refer to the buffer of the
  // object it was copied from.
  char buf[16];
  const char* text;
};

// An exit with status 0 is not logged.
void logExit(pid_t pid, const char* name, int raw) {
  if (WIFSIGNALED(raw)) {
    SigText sig(WTERMSIG(raw));
    processMonitorLog.debug("child %lu (%s) exited with %s %s", (unsigned long)pid, name, "signal",
                            sig.text);
  } else if (WIFEXITED(raw) && WEXITSTATUS(raw) != 0) {
    char code[16];
    snprintf(code, sizeof code, "%d", WEXITSTATUS(raw));
    processMonitorLog.debug("child %lu (%s) exited with %s %s", (unsigned long)pid, name, "status",
                            code);
  }
}

// The background reaper of children nobody waits for any more.
class PidManager : public SignalHandler::Callback {
 public:
  PidManager() { SignalHandler::instance().setCallback(SIGCHLD, this, true); }
  ~PidManager() override { SignalHandler::instance().setCallback(SIGCHLD, this, false); }

  void adopt(pid_t pid) {
    pids_.push_back(pid);
    // The child may have ended before it was adopted, with its SIGCHLD already gone, so it is
    // polled at once.
    signalReceived(0);
  }

  void signalReceived(int) override {
    // Pending signals of one kind merge, so one SIGCHLD can stand for several children and the
    // whole list is polled.
    for (auto it = pids_.begin(); it != pids_.end();) {
      int raw = 0;
      pid_t r;
      do {
        r = waitpid(*it, &raw, WNOHANG);
      } while (r < 0 && errno == EINTR);
      if (r == 0) {
        ++it;
        continue;
      }
      if (r > 0) {
        logExit(*it, "<detached>", raw);
      } else {
        // A pid that cannot be waited for is dropped as well; otherwise the same error would come
        // back at the next signal.
        plat::SystemException e("waitpid", errno);
        processMonitorLog.error("waitpid(%lu) detached: %s", (unsigned long)*it, e.str());
      }
      it = pids_.erase(it);
    }
  }

  size_t count() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// Lets adoptedChildCount() answer 0 without creating the reaper as a side effect.
bool reaperExists = false;

// Made on first use on a thread with an event loop. Its constructor makes
// the signal handler first, so the handler outlives it at exit.
PidManager& reaper() {
  static PidManager manager;
  reaperExists = true;
  return manager;
}

void ensureReaper() {
  if (io::FdManager::current()) reaper();
}

}  // namespace

// Keeps both kinds of ending in one int: exit status 3 gives 3, death by signal 9 gives -9.
int exitStatusFromWait(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
  return -1;
}

// A tenth of the timeout, held between 50 and 1000 ms: 100 gives 50, 5000 gives 500 and 60000
// gives 1000.
int reapPollStepMs(int timeoutMs) {
  return std::clamp(timeoutMs / 10, 50, 1000);
}

PidCleanup::PidCleanup(pid_t pid, const char* name) : pid_(pid), name_(name) {}

// Blocks until the child ends if it has been neither reaped nor released. Exceptions are caught
// because none may leave a destructor.
PidCleanup::~PidCleanup() {
  try {
    reap(nullptr, false);
  } catch (plat::Exception& e) {
    processMonitorLog.error("~PidCleanup: %s", e.str());
  }
}

// Does not reap the pid held before, so that one should already have been reaped or released.
void PidCleanup::set(pid_t pid, const char* name) {
  pid_ = pid;
  name_ = plat::String(name);
}

// Hands the pid to the caller, who must now wait for it; the destructor then has nothing left to
// do.
pid_t PidCleanup::release() {
  pid_t p = pid_;
  pid_ = -1;
  return p;
}

// True means that the child was collected by this very call. False means that no pid is held or,
// with noHang, that the child still runs.
bool PidCleanup::reap(int* rawStatus, bool noHang) {
  if (pid_ == -1) return false;
  int raw = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &raw, noHang ? WNOHANG : 0);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  if (r < 0) {
    int err = errno;
    // Forgotten before the throw, so the destructor does not wait for it again.
    pid_ = -1;
    throw plat::SystemException("waitpid", err);
  }
  if (rawStatus) *rawStatus = raw;
  logExit(pid_, name(), raw);
  pid_ = -1;
  return true;
}

// A negative timeout blocks, zero polls once, and a positive one polls until the deadline. On
// false the pid is still held and can be waited for again.
bool PidCleanup::wait(int* rawStatus, int timeoutMs) {
  if (timeoutMs < 0) return reap(rawStatus, false);
  if (timeoutMs == 0) return reap(rawStatus, true);
  int step = reapPollStepMs(timeoutMs);
  plat::Time deadline = plat::getMonoTime() + plat::Time(timeoutMs) * plat::kTimeUnitsPerMs;
  // With no delay on the first pass, a child that has already ended is collected without any
  // sleep.
  int delay = 0;
  for (;;) {
    // With the reaper, SIGCHLD has a handler and ends the sleep early.
    ensureReaper();
    if (delay > 0) plat::selectMs(0, nullptr, nullptr, nullptr, delay, false);
    if (reap(rawStatus, true)) return true;
    plat::Time left = deadline - plat::getMonoTime();
    if (left <= 0) return false;
    // Rounded up to whole milliseconds. A remainder below 1 ms would otherwise become a delay of
    // 0, and the loop would spin until the deadline.
    plat::Time leftMs = (left + plat::kTimeUnitsPerMs - 1) / plat::kTimeUnitsPerMs;
    delay = int(std::min<plat::Time>(step, leftMs));
  }
}

void adoptChild(pid_t pid) {
  // The reaper depends on SIGCHLD being dispatched by an event loop, so on a thread without one
  // the call does nothing.
  if (pid <= 0 || !io::FdManager::current()) return;
  reaper().adopt(pid);
}

size_t adoptedChildCount() {
  return reaperExists ? reaper().count() : 0;
}

void killProcess(pid_t pid, int sig) {
  // kill() with 0 or a negative number would reach whole process groups.
  PLAT_ASSERT(pid > 0);
  if (::kill(pid, sig) != 0) {
    // Saved first, since formatting the signal text may change errno.
    int err = errno;
    SigText text(sig);
    throw plat::SystemExceptionFmt("kill(%ld,%s)", err, long(pid), text.text);
  }
}

ProcessMonitor::ProcessMonitor(pid_t pid, Callback* callback, const char* name)
    : pid_(pid, name), callback_(callback), timer_(this) {
  SignalHandler::instance().setCallback(SIGCHLD, this, true);
  // The child may have ended before the callback above was registered. This timer leads to one
  // check() that does not depend on the signal.
  timer_.start(0);
}

// After this body pid_ is destroyed too, and that blocks until the child ends if it has not been
// collected yet.
ProcessMonitor::~ProcessMonitor() {
  SignalHandler::instance().setCallback(SIGCHLD, this, false);
  timer_.stop();
}

// A successful reap clears the pid, so signals and the timer may call this repeatedly and the
// callback still runs at most once.
void ProcessMonitor::check() {
  try {
    int raw = 0;
    // The callback may delete the monitor: nothing may follow it.
    if (pid_.reap(&raw, true) && callback_) callback_->processExited(this, exitStatusFromWait(raw));
  } catch (plat::Exception& e) {
    processMonitorLog.error("%s", e.str());
  }
}

void ProcessMonitor::signalReceived(int) {
  check();
}

bool ProcessMonitor::handleTimeout(plat::Timer*) {
  check();
  return false;
}

void ProcessMonitor::kill(int sig) {
  if (pid_.pid() <= 0) return;
  try {
    killProcess(pid_.pid(), sig);
  } catch (plat::Exception& e) {
    processMonitorLog.error("%s", e.str());
    // After a failed kill the monitor reports nothing more. The child goes to the background
    // reaper, and pid_ is left empty, so destroying the monitor does not block on it.
    callback_ = nullptr;
    adoptChild(pid_.release());
  }
}

}  // namespace os
