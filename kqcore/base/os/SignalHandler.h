// Unix signals as ordinary callbacks on the loop thread.
//
// The low-level handler only writes the signal number as one byte into a
// wake-up pipe (io::FdKicker) and keeps errno; when the loop finds the pipe
// readable, the callbacks registered for that signal run on the loop thread,
// newest registration first. No code of the system does real work inside a
// signal handler.
//
// Registration, removal and dispatch run on the main thread; the first
// registration must happen after the loop exists (the pipe joins the calling
// thread's event loop). Nothing here is locked.
#pragma once

#include <signal.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "kqcore/base/io/FdKicker.h"

namespace plat {
class LogSrc;
}

namespace os {

// "SIGHUP" .. "SIGSYS" for 1 to 31; null for any other number.
const char* signalName(int sig);

class SignalHandler : public io::FdKickerCallback {
 public:
  class Callback {
   public:
    virtual void signalReceived(int sig) = 0;
    virtual ~Callback() = default;
  };

  // Signals blocked around a fork: the launcher blocks every registered
  // signal before forking; the child sets their default actions before it
  // unblocks them, so a signal reaching the child early never lands in the
  // parent's pipe.
  struct BlockedSignals {
    BlockedSignals();
    // Restores the mask when still active (exception paths).
    ~BlockedSignals();
    BlockedSignals(const BlockedSignals&) = delete;
    BlockedSignals& operator=(const BlockedSignals&) = delete;

    // Back to the mask in force before blocking; nothing when not active.
    void restore();
    // The default action for every blocked signal, 1 to `highest`.
    void setDefaultActions();

    bool active = false;
    int highest = 0;
    sigset_t set;
    sigset_t previous;
  };

  // The process-wide handler, made on first use and destroyed at exit.
  static SignalHandler& instance();

  // A second instance is the fatal assertion "!inst".
  SignalHandler();
  // Releases the pipe and both lists; the signals' actions stay.
  ~SignalHandler() override;

  // add: appends (sig, cb) (duplicates allowed) and installs the low-level
  // handler (empty mask, no SA_RESTART: an interrupted call fails with
  // EINTR). Remove: drops every equal pair, also from a dispatch under way;
  // the last registration of a signal restores its default action.
  void setCallback(int sig, Callback* cb, bool add);
  // Blocks every registered signal (see BlockedSignals).
  void blockSignals(BlockedSignals& blocked);
  // Registrations of (sig, any callback).
  int registrationCount(int sig) const;

  // Dispatches the bytes in the pipe, one signal at a time, arrival order.
  void kicked(io::FdKicker* kicker, rdr::InStream& in) override;

 private:
  using Registration = std::pair<int, Callback*>;

  std::vector<Registration> registrations_;
  std::vector<Registration> pending_;
  std::unique_ptr<io::FdKicker> kicker_;
};

// The entry point's callback for SIGINT, SIGTERM and SIGHUP: logs "Got
// signal %s" at info level on `log` (when given), then quits the application
// loop with 0. SIGHUP runs the reload instead once one is set: a closed
// terminal or an init system's reload request must not end every session.
class SignalHandlerApp : public SignalHandler::Callback {
 public:
  explicit SignalHandlerApp(plat::LogSrc* log) : log_(log) {}
  void signalReceived(int sig) override;
  // An empty function puts back quitting on SIGHUP.
  void setReload(std::function<void()> reload) { reload_ = std::move(reload); }

 private:
  plat::LogSrc* log_;
  std::function<void()> reload_;
};

}  // namespace os
