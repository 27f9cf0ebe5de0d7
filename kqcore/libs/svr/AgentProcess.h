// One launched agent process, so that it can be ended before the next one
// starts: SIGTERM, then SIGKILL when it is still there 2 s later. Reaped by
// its monitor. Main thread only.
#pragma once

#include <sys/types.h>

#include <memory>

#include "kqcore/base/os/LaunchProcess.h"
#include "kqcore/base/os/ProcessMonitor.h"
#include "kqcore/base/plat/Timer.h"

namespace svr {

class AgentProcess : private os::ProcessMonitor::Callback, private plat::Timer::Callback {
 public:
  static constexpr int kKillDelayMs = 2000;

  // Takes the launched child over from its launcher.
  explicit AgentProcess(os::LaunchProcess& launcher);
  // A process still running is killed (SIGKILL) and reaped.
  ~AgentProcess() override;
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  void terminate();
  bool exited() const { return exited_; }
  pid_t pid() const { return pid_; }

 private:
  void processExited(os::ProcessMonitor* monitor, int status) override;
  bool handleTimeout(plat::Timer* t) override;

  std::unique_ptr<os::ProcessMonitor> monitor_;
  plat::Timer killTimer_;
  pid_t pid_ = -1;
  bool exited_ = false;
  bool terminating_ = false;
};

}  // namespace svr
