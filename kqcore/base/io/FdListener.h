// A listener over one listening descriptor (owned): registered with the
// calling thread's event loop while it has an acceptor; every transport that
// acceptConnection returns gets the flag "incoming" and goes to the acceptor.
// Subclasses (TCP, local named pipes) accept; when accept() fails for lack of
// descriptors they call pauseAccepting, which stops accepting for 100 ms.
//
// Nothing that goes wrong with one connection ends the listener: an accept
// error or an exception from the acceptor is logged, that one transport is
// closed, and listening goes on (accept errors that are not about the one
// connection pause accepting for 100 ms so that a persistent fault cannot
// spin the loop).
#pragma once

#include "kqcore/base/io/FdHandler.h"
#include "kqcore/base/io/Listener.h"
#include "kqcore/base/plat/Timer.h"

namespace io {

class FdManager;

class FdListener : public Listener, public plat::Timer::Callback, public FdHandler {
 public:
  static constexpr int kPauseMs = 100;

  // fd: a listening descriptor, owned.
  explicit FdListener(int fd);
  // Stops listening and closes the descriptor.
  ~FdListener() override;

  void setAcceptor(IoAcceptor* acceptor) override;
  IoAcceptor* getAcceptor() const noexcept { return acceptor; }
  // Requires that listening has started (fatal assertion "fdMgr").
  void setAddressCallback(FdAddressChanged* callback);
  // Stops accepting for kPauseMs.
  void pauseAccepting();
  bool isAccepting() const noexcept { return accepting; }
  // Blocks until a connection is pending (true) or timeoutMs (-1: forever)
  // passed (false). For a thread that runs no loop over this listener.
  bool waitForConnection(int timeoutMs);

 protected:
  // Accepts one pending connection: the new transport, or null when nothing
  // is pending or accepting was paused.
  virtual class Io* acceptConnection() = 0;

  void readable() override;
  void addressChanged() override;
  void fdManagerDestroyed() override;
  bool handleTimeout(plat::Timer* timer) override;

  FdManager* fdMgr = nullptr;
  IoAcceptor* acceptor = nullptr;
  FdAddressChanged* addressCallback = nullptr;
  bool accepting = true;
  plat::Timer pauseTimer;

 private:
  void updateInterest();
  void acceptFailed(const char* what, int err);
};

}  // namespace io
