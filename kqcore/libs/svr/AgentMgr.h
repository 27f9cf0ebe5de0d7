// The base of the agent managers, which keep the desktop agent program
// running for the desktop link.
#pragma once

#include <vector>

#include "kqcore/base/plat/String.h"

namespace svr {

class AgentMgr;
class SDesktopAgent;

class AgentMgrCallback {
 public:
  virtual void agentStateChanged(AgentMgr* mgr, bool connected) = 0;
  virtual ~AgentMgrCallback() = default;
};

class AgentMgr {
 public:
  virtual ~AgentMgr() = default;

  // The desktop link (null when it goes).
  virtual void setDesktop(SDesktopAgent* desktop) { desktop_ = desktop; }
  // throwOnFailure: a failing first launch is thrown and not retried.
  virtual void start(bool throwOnFailure) = 0;
  virtual void stop() = 0;
  virtual void agentStateChanged(bool connected) {
    if (callback_) callback_->agentStateChanged(this, connected);
  }
  // The desktop's agent channel closed.
  virtual void agentDisconnected() = 0;

  void setCallback(AgentMgrCallback* callback) { callback_ = callback; }
  // The agent command line before the launch-pipe argument.
  void setArguments(const std::vector<plat::String>& args) { arguments_ = args; }
  const std::vector<plat::String>& arguments() const { return arguments_; }
  SDesktopAgent* desktop() const { return desktop_; }

 protected:
  AgentMgrCallback* callback_ = nullptr;
  SDesktopAgent* desktop_ = nullptr;
  std::vector<plat::String> arguments_;
};

}  // namespace svr
