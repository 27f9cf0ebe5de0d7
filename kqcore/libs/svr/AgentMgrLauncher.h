// Agent managers that launch the agent program themselves: a start-up
// handshake on each new agent, restarts after failures (2000 ms after a
// failed launch, 5000 ms after a failed handshake or a lost agent), and the
// old process ended (SIGTERM, then SIGKILL) before each new one starts, so
// that restarts never pile up processes. Log source "AgentMgrLauncher".
#pragma once

#include <memory>
#include <vector>

#include "kqcore/base/os/LaunchParams.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/libs/svr/AgentInitCheck.h"
#include "kqcore/libs/svr/AgentMgr.h"
#include "kqcore/libs/svr/AgentProcess.h"

namespace svr {

class AgentMgrLauncher : public AgentMgr,
                         public plat::Timer::Callback,
                         public AgentInitCheckCallback {
 public:
  static constexpr int kLaunchRetryMs = 2000;
  static constexpr int kFailureRetryMs = 5000;

  AgentMgrLauncher();
  ~AgentMgrLauncher() override;

  void setDesktop(SDesktopAgent* desktop) override;
  void start(bool throwOnFailure) override;
  void stop() override;
  void agentDisconnected() override;
  bool handleTimeout(plat::Timer* t) override;
  void initFailed(AgentInitCheck* check) override;

  bool isStarted() const { return started_; }
  bool restartPending() const { return restartTimer_.isArmed(); }
  // The agent launched last, while it may still run; -1 when none.
  pid_t agentPid() const;

 protected:
  // Starts the agent process once; throws on failure.
  virtual void launch() = 0;
  // Ends the agent connection, the handshake and the agent process.
  virtual void kill();
  virtual void addExtraArgs(std::vector<plat::String>& args);

  void restartIn(int ms);
  void guardedLaunch();
  // Launches `params` with a socket pair on its descriptors and hands the
  // connection to the handshake.
  void launchWithHandshake(const os::LaunchParams& params);

  plat::Timer restartTimer_;
  AgentInitCheck handshake_;
  bool started_ = false;

 private:
  void reapEnded();

  std::unique_ptr<AgentProcess> process_;
  std::vector<std::unique_ptr<AgentProcess>> ending_;
};

class AgentMgrUser : public AgentMgrLauncher {
 public:
  AgentMgrUser() = default;

  os::LaunchParams& launchParams() { return launchParams_; }

 protected:
  void launch() override;

  os::LaunchParams launchParams_;
};

}  // namespace svr
