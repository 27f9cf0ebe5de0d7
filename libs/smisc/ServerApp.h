// The application shell of this program: picks the agent manager for the
// server mode, follows the desktop user the agent reports
// ("desktopUidChanged": U64 whose low 32 bits are the uid, then the
// U8-length X authority path) and launches helpers as that user. Log source
// "ServerApp".
#pragma once

#include <memory>
#include <vector>

#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/score/unix/UserHelperUnix.h"
#include "libs/smisc/CaptureBrokenStatusIssue.h"
#include "libs/smisc/ServerAppBase.h"

namespace smisc {

class ServerApp : public ServerAppBase, public score::UserHelperUnix::Callback {
 public:
  explicit ServerApp(const std::vector<plat::String>& agentArgs = {});
  ~ServerApp() override;

  // The service agent manager in service mode, else the user one.
  static std::unique_ptr<svr::AgentMgr> makeAgentMgr();
  // `_MinDesktopUid`: a reported uid above 0 and below it is no user.
  static plat::IntParameter& minDesktopUid();

  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;
  void adjustLaunchParams(os::LaunchParams& params) override;

  score::UserHelperUnix& userHelper() noexcept { return userHelper_; }
  // Null when none was reported.
  const char* getXAuthority() const noexcept { return xauthority_.get(); }

 private:
  score::UserHelperUnix userHelper_;
  CaptureBrokenStatusIssue captureBroken_;
  plat::String xauthority_;
};

}  // namespace smisc
