// The application shell: the agent manager, the desktop link to the agent
// (channel "Agent") and the server core, built in that order and destroyed
// in reverse. Log source "ServerAppBase".
#pragma once

#include <memory>
#include <vector>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/libs/svr/AgentMgr.h"
#include "kqcore/libs/svr/SDesktopAgent.h"
#include "libs/score/TvqServerCore.h"

namespace smisc {

class ServerAppBase : public score::TvqServerCore::Callback,
                      public svr::AgentMgrCallback,
                      public io::MsgIpc::Reader {
 public:
  // Empty agentArgs: the agent program beside this executable and the mode
  // name.
  ServerAppBase(std::unique_ptr<svr::AgentMgr> agentMgr,
                const std::vector<plat::String>& agentArgs);
  ~ServerAppBase() override;
  ServerAppBase(const ServerAppBase&) = delete;
  ServerAppBase& operator=(const ServerAppBase&) = delete;

  // The features make their modules, then the agent is started.
  void start();

  // score::TvqServerCore::Callback
  void quit() override;
  svr::AgentMgr* getAgentMgr() override { return agentMgr_.get(); }
  void clientsActive(bool) override {}

  // svr::AgentMgrCallback: the agent came or went. The desktop user is
  // announced once, except in service mode where it follows the agent.
  void agentStateChanged(svr::AgentMgr* mgr, bool running) override;

  score::TvqServerCore& core() noexcept { return core_; }
  svr::SDesktopAgent& desktop() noexcept { return desktop_; }

  // The agent's command line: `_AgentExe` found beside this executable
  // (never through PATH), then the mode name.
  static std::vector<plat::String> defaultAgentArgs();

 private:
  std::unique_ptr<svr::AgentMgr> agentMgr_;
  svr::SDesktopAgent desktop_;
  score::TvqServerCore core_;
  bool desktopUserAnnounced_ = false;
};

}  // namespace smisc
