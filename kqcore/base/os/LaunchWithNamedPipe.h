// The named-pipe form of a launch pipe (see LaunchWithPipe.h): a
// LaunchPipeListener in the per-user directory and the elevation program
// that starts the child, polled until the child has connected or the
// program has failed. Log source "LaunchWithNamedPipe".
#pragma once

#include <memory>

#include "kqcore/base/os/LaunchParams.h"
#include "kqcore/base/os/LaunchProcess.h"
#include "kqcore/base/os/LaunchWithPipe.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/plat/Timer.h"

namespace os {

class LaunchPipeListener;

class LaunchWithNamedPipe : private plat::Timer::Callback, private LaunchWithPipeCallback {
 public:
  // The parameters are the owner's and must outlive this object.
  explicit LaunchWithNamedPipe(LaunchParams* cfg);
  // Shuts a held connection down; the elevation program goes to the
  // background reaper; the listener removes its socket file.
  ~LaunchWithNamedPipe() override;
  LaunchWithNamedPipe(const LaunchWithNamedPipe&) = delete;
  LaunchWithNamedPipe& operator=(const LaunchWithNamedPipe&) = delete;

  // Blocking: waits while the elevation program runs, then at most 5 s for
  // the connection. Throws ElevateCancelled, LaunchFailed "Launch failed:
  // elevate prog failed with status %d for %s", "Launch failed: timed out
  // waiting for %s", or the exception of the failing step.
  LaunchIoPtr launchSync();
  // Asynchronous: exactly one launched call on `callback` later, with the
  // connection or empty.
  void start(LaunchWithPipeCallback* callback);

  // Creates the listener (extending the arguments) and starts the elevation
  // program. True, or throws.
  bool startListener(bool async);

 private:
  bool handleTimeout(plat::Timer* timer) override;
  void launched(LaunchIoPtr& io) override;
  void deliver();
  LaunchIoPtr waitForChild();

  LaunchParams* cfg_;
  LaunchWithPipeCallback* client_ = nullptr;
  std::unique_ptr<LaunchPipeListener> lpl_;
  std::unique_ptr<LaunchProcess> elevProg_;
  LaunchIoPtr io_;
  plat::Timer timer_;
};

}  // namespace os
