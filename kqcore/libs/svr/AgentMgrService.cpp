/*
 * Launches follow the console display instead of start(), which only turns monitoring on. A
 * running display asks for a launch with no delay, and a vanished one ends the agent through
 * kill(). Each launch gathers the session environment afresh, so a restart never relies on values
 * from an earlier one.
 */
#include "kqcore/libs/svr/AgentMgrService.h"

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/libs/svr/SDesktopAgent.h"

namespace svr {

namespace {
plat::LogSrc vlog("AgentMgrService");
}  // namespace

AgentMgrService::AgentMgrService(const kqutil::ConsoleDisplaySources& sources)
    : console_(kPollMs, this, sources) {}

AgentMgrService::~AgentMgrService() {
  console_.setMonitoring(false);
}

void AgentMgrService::start(bool) {
  started_ = true;
  console_.setMonitoring(true);
}

void AgentMgrService::stop() {
  AgentMgrLauncher::stop();
  try {
    console_.setMonitoring(false);
  } catch (plat::Exception& e) {
    vlog.info("stop failed: %s", e.str());
  }
}

void AgentMgrService::consoleDisplayChanged(bool running) {
  vlog.info("consoleDisplayChanged, running %d", running ? 1 : 0);
  if (!running)
    kill();
  else
    restartIn(0);
}

void AgentMgrService::launch() {
  // Emptied first, so that no variable of a previous session stays behind.
  launchParams_.env.clear();
  console_.getSessionEnv(launchParams_.env, true);
  AgentMgrUser::launch();
}

void AgentMgrService::agentStateChanged(bool connected) {
  uid_t uid;
  gid_t gid;
  if (desktop_ && console_.getXServerOwner(&uid, &gid) && uid != 0) {
    desktop_->setXServerOwner(uid);
    // A failed send is only logged, so that the base class below still learns of the state change.
    try {
      rdr::FramedOutStream& os = desktop_->channel().writeMsg("SetXServerOwner");
      os.writeU32(0);
      os.writeU32(uint32_t(uid));
      os.writeU32(0);
      os.writeU32(uint32_t(gid));
      os.endMsg(true);
    } catch (plat::Exception& e) {
      vlog.info("SetXServerOwner: %s", e.str());
    }
  }
  AgentMgr::agentStateChanged(connected);
}

}  // namespace svr
