/*
 * Ties the agent manager, the desktop link and the server core together and manages their start
 * and end. The constructor wires them and sets the agent's command line, start() sets them going,
 * and agentStateChanged() turns the agent's coming and going into desktop user announcements to
 * the core.
 */
#include "libs/smisc/ServerAppBase.h"

#include <strings.h>

#include <cstring>

#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/os/AppLoop.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/libs/svr/AgentParams.h"
#include "libs/score/DesktopUser.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/ServerMode.h"

namespace smisc {

namespace {

plat::LogSrc vlog("ServerAppBase");

// The group the agent-parameters feature declares; null without it.
plat::Configuration* agentParamGroup() {
  for (plat::Configuration* c : plat::Configuration::global().getChildren())
    if (!strcasecmp(c->getName(), "Agent")) return c;
  return nullptr;
}

}  // namespace

std::vector<plat::String> ServerAppBase::defaultAgentArgs() {
  plat::String dir = os::getProgramDir();
  if (dir.isNull()) throw plat::Exception(0, "Cannot find the directory of this program");
  return {svr::resolveAgentExe(dir.c_str()), plat::String(score::modeName())};
}

ServerAppBase::ServerAppBase(std::unique_ptr<svr::AgentMgr> agentMgr,
                             const std::vector<plat::String>& agentArgs)
    : agentMgr_(std::move(agentMgr)),
      desktop_(agentMgr_.get()),
      core_(&desktop_, this, score::SFeatureManager::instance()->getDisplayNumber(), 0, false) {
  if (plat::Configuration* group = agentParamGroup()) desktop_.watchAgentParams(group);
  core_.setAgentIpc(&desktop_.channel());
  ipc = &desktop_.channel();
  agentMgr_->setCallback(this);
  try {
    agentMgr_->setArguments(agentArgs.empty() ? defaultAgentArgs() : agentArgs);
  } catch (...) {
    // The channel goes with the members before this reader's own end.
    ipc = nullptr;
    agentMgr_->setCallback(nullptr);
    throw;
  }
}

ServerAppBase::~ServerAppBase() {
  agentMgr_->setCallback(nullptr);
  if (ipc) ipc->removeReader(this);
  // The channel is destroyed with desktop_, before the Reader base class ends, so no pointer to it
  // may remain.
  ipc = nullptr;
}

void ServerAppBase::start() {
  // The modules have to exist before the agent runs, or they could miss an announcement that
  // outside service mode is made only once.
  core_.joinFeatureManager();
  agentMgr_->start(false);
}

void ServerAppBase::quit() {
  vlog.info("Quitting server");
  os::AppLoop::quit(0);
}

void ServerAppBase::agentStateChanged(svr::AgentMgr*, bool running) {
  bool service = score::serverMode() == score::kModeService;
  // Cleared before the announcement below, so that modules asking for the desktop user already
  // find none.
  if (service && !running) score::setDesktopUid(score::kNoDesktopUid);
  if (!service && desktopUserAnnounced_) return;
  core_.desktopUserChanged();
  desktopUserAnnounced_ = true;
}

}  // namespace smisc
