// The agent manager of service mode: follows the X display of the active
// console, launches the agent with that display's environment, and tells it
// the X server's owner ("SetXServerOwner"). Log source "AgentMgrService".
#pragma once

#include "kqcore/base/kqutil/ConsoleDisplay.h"
#include "kqcore/libs/svr/AgentMgrLauncher.h"

namespace svr {

class AgentMgrService : public AgentMgrUser, public kqutil::ConsoleDisplay::Callback {
 public:
  static constexpr unsigned kPollMs = 5000;

  explicit AgentMgrService(const kqutil::ConsoleDisplaySources& sources = {});
  ~AgentMgrService() override;

  void start(bool throwOnFailure) override;
  void stop() override;
  void agentStateChanged(bool connected) override;
  void consoleDisplayChanged(bool running) override;

  kqutil::ConsoleDisplay& console() { return console_; }

 protected:
  void launch() override;

 private:
  kqutil::ConsoleDisplay console_;
};

}  // namespace svr
