/*
 * Follows the desktop user the agent reports and prepares the environment for helpers launched as
 * that user. readMsg() stores the uid and the X authority path and tells the core when the uid
 * changes; adjustLaunchParams() later puts the path into a launch.
 */
#include "libs/smisc/ServerApp.h"

#include <cstring>

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/libs/svr/AgentMgrService.h"
#include "libs/score/DesktopUser.h"
#include "libs/score/ServerMode.h"

namespace smisc {

namespace {

plat::LogSrc vlog("ServerApp");

[[maybe_unused]] plat::IntParameter& minUidAtStart = ServerApp::minDesktopUid();

}  // namespace

plat::IntParameter& ServerApp::minDesktopUid() {
  static plat::IntParameter* p = new plat::IntParameter(
      "_MinDesktopUid", "Lowest user id that owns a desktop", 500, true, nullptr, 0, 2147483647);
  return *p;
}

std::unique_ptr<svr::AgentMgr> ServerApp::makeAgentMgr() {
  if (score::serverMode() == score::kModeService) return std::make_unique<svr::AgentMgrService>();
  return std::make_unique<svr::AgentMgrUser>();
}

ServerApp::ServerApp(const std::vector<plat::String>& agentArgs)
    : ServerAppBase(makeAgentMgr(), agentArgs),
      userHelper_(this),
      captureBroken_(&desktop().channel(), &core()) {
  core().setUserHelper(&userHelper_);
  desktop().channel().addReader("desktopUidChanged", this);
}

ServerApp::~ServerApp() {
  // The core lives in the base class and outlives userHelper_, so it must drop its pointer first.
  core().setUserHelper(nullptr);
}

bool ServerApp::readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) {
  if (std::strcmp(name, "desktopUidChanged") != 0) return true;
  in.readU32();  // the high half of the U64
  uint32_t low = in.readU32();
  plat::String path = in.readString8(true);
  if (score::serverMode() == score::kModeUser) return true;
  // Stored before the uid is compared, so that a new path for the same user is kept although
  // nothing is announced.
  xauthority_ = path.empty() ? plat::String() : std::move(path);
  int32_t uid = int32_t(low);
  // Any negative id is "no user": another would pass for a real account.
  if (uid < 0 || (uid > 0 && uid < minDesktopUid())) uid = -1;
  // With the default minimum of 500, 499 has become -1 here, while 0 and 500 are unchanged.
  uint32_t stored = uint32_t(uid);
  if (score::isDesktopUidSet() && score::getDesktopUid() == stored) return true;
  score::setDesktopUid(stored);
  vlog.debug("Desktop user is %d", uid);
  core().desktopUserChanged();
  return true;
}

void ServerApp::adjustLaunchParams(os::LaunchParams& params) {
  if (score::serverMode() != score::kModeService) return;
  auto* service = dynamic_cast<svr::AgentMgrService*>(getAgentMgr());
  // The session's variables go in first, so that the reported path, or its absence, decides
  // XAUTHORITY.
  if (service) service->console().getSessionEnv(params.env, true);
  plat::String key("XAUTHORITY");
  if (!xauthority_.isNull())
    params.env[key] = xauthority_;
  else
    params.env.erase(key);
}

}  // namespace smisc
