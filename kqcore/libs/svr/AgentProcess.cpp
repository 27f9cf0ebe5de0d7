/*
 * Ends a launched agent in two steps, with processExited() setting the flag that stops any further
 * signal.
 */
#include "kqcore/libs/svr/AgentProcess.h"

#include <csignal>

#include "kqcore/base/plat/LogSrc.h"

namespace svr {

namespace {
plat::LogSrc vlog("AgentMgrLauncher");
}  // namespace

AgentProcess::AgentProcess(os::LaunchProcess& launcher) : killTimer_(this) {
  monitor_.reset(launcher.detach(this));
  pid_ = monitor_->pid();
}

AgentProcess::~AgentProcess() {
  killTimer_.stop();
  if (!exited_) monitor_->kill(SIGKILL);
}

void AgentProcess::terminate() {
  // After the exit the pid may belong to another process, and a repeated call must not restart the
  // delay.
  if (exited_ || terminating_) return;
  terminating_ = true;
  monitor_->kill(SIGTERM);
  // Checked again in case the exit was reported during kill().
  if (!exited_) killTimer_.start(kKillDelayMs);
}

void AgentProcess::processExited(os::ProcessMonitor*, int) {
  exited_ = true;
  killTimer_.stop();
}

bool AgentProcess::handleTimeout(plat::Timer*) {
  if (!exited_) {
    vlog.info("agent %ld did not end, killing it", long(pid_));
    monitor_->kill(SIGKILL);
  }
  return false;
}

}  // namespace svr
