/*
 * Launches the agent program, puts it through the handshake and relaunches it after a failure. A
 * failed handshake or a lost desktop channel leads to restartIn, which kills what is left and sets
 * the timer, and the timer leads back to guardedLaunch. started_ decides whether a restart is set
 * at all, so after stop() a late failure only cleans up. Ended agents wait in ending_ until they
 * have exited.
 */
#include "kqcore/libs/svr/AgentMgrLauncher.h"

#include <algorithm>

#include "kqcore/base/io/Io.h"
#include "kqcore/base/os/LaunchProcess.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/libs/svr/AgentParams.h"
#include "kqcore/libs/svr/SDesktopAgent.h"

namespace svr {

namespace {

plat::LogSrc vlog("AgentMgrLauncher");

void logFailure(const char* format, const plat::Exception& e) {
  char text[plat::Exception::kDisplaySize];
  e.display(text, sizeof text);
  vlog.info(format, text);
}

}  // namespace

AgentMgrLauncher::AgentMgrLauncher() : restartTimer_(this), handshake_(this) {}

AgentMgrLauncher::~AgentMgrLauncher() {
  // Named with its class because a virtual call in a destructor does not reach a derived class
  // anyway.
  AgentMgrLauncher::stop();
  restartTimer_.stop();
}

void AgentMgrLauncher::setDesktop(SDesktopAgent* desktop) {
  AgentMgr::setDesktop(desktop);
  handshake_.setAcceptor(desktop);
}

void AgentMgrLauncher::start(bool throwOnFailure) {
  if (started_) return;
  started_ = true;
  if (throwOnFailure) {
    vlog.debug("Starting agent");
    launch();
    return;
  }
  guardedLaunch();
}

void AgentMgrLauncher::guardedLaunch() {
  vlog.debug("Starting agent");
  try {
    launch();
  } catch (plat::Exception& e) {
    logFailure("Starting agent failed: %s", e);
    restartIn(kLaunchRetryMs);
  }
}

void AgentMgrLauncher::stop() {
  started_ = false;
  try {
    kill();
  } catch (plat::Exception& e) {
    logFailure("stop failed: %s", e);
  }
}

void AgentMgrLauncher::restartIn(int ms) {
  if (started_) vlog.info("Restarting agent in %dms", ms);
  // Must come before the timer is started, because kill() stops it.
  kill();
  if (started_) restartTimer_.start(ms);
}

bool AgentMgrLauncher::handleTimeout(plat::Timer*) {
  guardedLaunch();
  return false;
}

void AgentMgrLauncher::initFailed(AgentInitCheck*) {
  restartIn(kFailureRetryMs);
}

void AgentMgrLauncher::agentDisconnected() {
  restartIn(kFailureRetryMs);
}

void AgentMgrLauncher::kill() {
  restartTimer_.stop();
  handshake_.close();
  if (desktop_) desktop_->disconnectAgent();
  reapEnded();
  if (process_) {
    process_->terminate();
    // A terminated agent may take a while to end, so it is kept here until reapEnded sees that it
    // has exited. process_ is null from now on.
    ending_.push_back(std::move(process_));
  }
}

void AgentMgrLauncher::reapEnded() {
  ending_.erase(std::remove_if(ending_.begin(), ending_.end(),
                               [](const std::unique_ptr<AgentProcess>& p) { return p->exited(); }),
                ending_.end());
}

pid_t AgentMgrLauncher::agentPid() const {
  return process_ && !process_->exited() ? process_->pid() : -1;
}

void AgentMgrLauncher::addExtraArgs(std::vector<plat::String>& args) {
  addAgentArgs(args);
}

void AgentMgrLauncher::launchWithHandshake(const os::LaunchParams& params) {
  // An agent still running would be a second one on the same desktop.
  if (process_) kill();
  reapEnded();
  os::LaunchParams cfg = params;
  cfg.dl = 0;
  // The agent learns its descriptor as a decimal argument, so descriptor 7 becomes "7", placed
  // before the trailing arguments.
  if (!cfg.noFdArg) cfg.args.push_back(plat::String::format("%d", cfg.pipeFds.at(0)));
  cfg.appendTrailingArgs();
  // Checked before the process is launched; if it throws, guardedLaunch logs the failure and tries
  // again later.
  if (!cfg.args.empty()) checkAgentExeTrusted(cfg.args[0].c_str());
  os::LaunchProcess lp(cfg);
  os::LaunchIoPtr io = lp.launchWithSocket(cfg.pipeFds);
  process_ = std::make_unique<AgentProcess>(lp);
  handshake_.ioAccept(io.release());
}

void AgentMgrUser::launch() {
  // Works on a copy and clears its trailing arguments, so that relaunches do not pile them up.
  os::LaunchParams params = launchParams_;
  params.args = arguments_;
  params.trailingArgs.clear();
  params.secretTrailingArgs.clear();
  addExtraArgs(params.trailingArgs);
  launchWithHandshake(params);
}

}  // namespace svr
