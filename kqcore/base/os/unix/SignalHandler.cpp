/*
 * Turns asynchronous signals into ordinary calls made outside the signal handler. The low-level
 * handler writes the signal number as one byte to the kicker's descriptor; kicked() later reads
 * the bytes and calls the callbacks registered for that signal, which may then allocate or change
 * registrations. setCallback() installs the handler with the first registration and restores the
 * default action with the last removal. BlockedSignals holds back the registered signals for a
 * while and can reset their actions in a new child.
 */
#include "kqcore/base/os/SignalHandler.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"

namespace os {

namespace {

// Indexed by signal number; there is no signal 0, hence the null.
constexpr const char* kSignalNames[32] = {
    nullptr,     "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU",   "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS",
};

SignalHandler* inst = nullptr;

// The pipe's write end as the low-level handler sees it. Cleared before the
// pipe is released, so a signal arriving during exit writes nowhere.
std::atomic<int> signalPipeFd{-1};
// The signal handler reads this variable. An atomic built on a lock could deadlock if the signal
// interrupted the lock's holder.
static_assert(std::atomic<int>::is_always_lock_free);

void lowLevelHandler(int sig) {
  // write() may change errno, and the interrupted code may be just about to read it.
  int savedErrno = errno;
  int fd = signalPipeFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    uint8_t byte = uint8_t(sig & 0xff);
    ssize_t n = ::write(fd, &byte, 1);
    (void)n;  // a full or broken pipe loses the signal
  }
  errno = savedErrno;
}

void setAction(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // Without SA_RESTART a signal ends a blocking sleep or wait with EINTR, so callers must be ready
  // to retry.
  sa.sa_flags = 0;
  if (sigaction(sig, &sa, nullptr) != 0) throw plat::SystemException("sigaction", errno);
}

}  // namespace

const char* signalName(int sig) {
  return sig >= 1 && sig <= 31 ? kSignalNames[sig] : nullptr;
}

SignalHandler::BlockedSignals::BlockedSignals() {
  sigemptyset(&set);
  sigemptyset(&previous);
}

SignalHandler::BlockedSignals::~BlockedSignals() {
  restore();
}

void SignalHandler::BlockedSignals::restore() {
  // Makes a second call harmless, such as the destructor's after an explicit restore().
  if (!active) return;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  active = false;
}

void SignalHandler::BlockedSignals::setDefaultActions() {
  // Runs in a new child: sigaction only, nothing that allocates.
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  // highest was set by blockSignals(), so the loop does not go past the last signal that can be in
  // the set.
  for (int sig = 1; sig <= highest; sig++)
    if (sigismember(&set, sig) == 1) sigaction(sig, &sa, nullptr);
}

SignalHandler& SignalHandler::instance() {
  static SignalHandler handler;
  return handler;
}

SignalHandler::SignalHandler() {
  PLAT_ASSERT(!inst);
  inst = this;
}

SignalHandler::~SignalHandler() {
  signalPipeFd.store(-1);
  kicker_.reset();
  if (inst == this) inst = nullptr;
}

void SignalHandler::setCallback(int sig, Callback* cb, bool add) {
  if (add) {
    registrations_.emplace_back(sig, cb);
    if (!kicker_) {
      kicker_ = std::make_unique<io::FdKicker>(this);
      signalPipeFd.store(kicker_->writeFd());
    }
    // Comes after the descriptor has been published; a signal arriving earlier would find -1 and
    // be lost.
    setAction(sig, &lowLevelHandler);
    return;
  }
  Registration r(sig, cb);
  registrations_.erase(std::remove(registrations_.begin(), registrations_.end(), r),
                       registrations_.end());
  // A callback removed while kicked() is working through its list must not be called afterwards,
  // as its object may be gone.
  pending_.erase(std::remove(pending_.begin(), pending_.end(), r), pending_.end());
  if (registrationCount(sig) == 0) setAction(sig, SIG_DFL);
}

int SignalHandler::registrationCount(int sig) const {
  return int(std::count_if(registrations_.begin(), registrations_.end(),
                           [sig](const Registration& r) { return r.first == sig; }));
}

void SignalHandler::blockSignals(BlockedSignals& blocked) {
  for (const Registration& r : registrations_) {
    sigaddset(&blocked.set, r.first);
    if (r.first > blocked.highest) blocked.highest = r.first;
  }
  if (pthread_sigmask(SIG_BLOCK, &blocked.set, &blocked.previous) != 0)
    throw plat::SystemException("pthread_sigmask", errno);
  blocked.active = true;
}

void SignalHandler::kicked(io::FdKicker*, rdr::InStream& in) {
  for (;;) {
    // Running dry throws rdr::BlockException, which ends the dispatch.
    int sig = in.readU8();
    in.setCheckpoint();
    // Works on a copy taken per signal, so callbacks added meanwhile wait for the next one.
    // Entries are taken from the back: the latest registration is called first.
    pending_ = registrations_;
    while (!pending_.empty()) {
      // Taken out before the call, because the callback may itself change pending_ through
      // setCallback().
      Registration r = pending_.back();
      pending_.pop_back();
      if (r.first == sig) r.second->signalReceived(sig);
    }
  }
}

}  // namespace os
