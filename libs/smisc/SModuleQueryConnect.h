// The feature "QueryConnect": asks the desktop user, through a dialog
// process (ktvqserverui -QueryConnectApp) on the channel "QueryConnect",
// whether a viewer may come in. One query at a time per core; a second
// connection that needs asking meanwhile is turned away.
//
// Guests and connections flagged "requiresQuery" are never admitted unasked:
// with nobody to ask, or on a time-out, a guest is refused while a
// "requiresQuery" connection gets `QueryTimeoutRights` (refused when empty).
#pragma once

#include <cstdint>
#include <memory>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/libs/kqauth/Permissions.h"
#include "kqcore/libs/svr/QueryConnHandler.h"
#include "libs/score/SFeature.h"
#include "libs/score/SModule.h"
#include "libs/score/UserHelper.h"

namespace smisc {

// `QueryTimeoutRights`; a text that does not parse grants nothing.
kqauth::Permissions queryTimeoutRights();
// `QueryConnectTimeout`, in seconds.
int queryConnectTimeoutSecs();
// What an unanswered question gives a connection that must be asked: a guest
// nothing, another connection `QueryTimeoutRights`, never full rights; the
// connection is refused when that grants nothing.
void answerUnasked(svr::SConn* conn, bool guest);

class SFeatureQueryConnect : public score::SFeature {
 public:
  explicit SFeatureQueryConnect(score::SFeatureManager* manager)
      : score::SFeature("QueryConnect", manager) {}
  score::SModule* createModule(score::SModuleMgr* core) override;
};

class SModuleQueryConnect : public score::SModule,
                            private svr::QueryConnHandler,
                            private score::UserHelperCallback,
                            private io::MsgIpc::Callback,
                            private io::MsgIpc::Reader {
 public:
  static constexpr size_t kMaxMessage = 4096;

  explicit SModuleQueryConnect(score::SModuleMgr* core);
  ~SModuleQueryConnect() override;

  void desktopUserChanged(score::SModuleMgr*) override;

  // Connections carrying the transport flag "vessin" go to this handler.
  void setVessinHandler(svr::QueryConnHandler* handler) noexcept { vessin_ = handler; }
  svr::SConn* pending() const noexcept { return pending_; }
  // A dialog process's transport, as the desktop-user helper hands it over.
  void dialogLaunched(os::LaunchIoPtr& io) { launched(nullptr, io); }
  io::MsgIpc& channel() noexcept { return *channel_; }

 private:
  // Nobody can answer: `QueryOnlyIfLoggedOn` and no one at the desktop.
  bool nobodyToAsk();
  void startProcess();
  void stopProcess();
  void sendStart();
  // Ends the pending query with a close of the connection.
  void failPending(const char* type);

  // svr::QueryConnHandler
  bool isAttended() override { return false; }
  // Connections nobody can be asked about are settled here.
  bool canQuery() override { return true; }
  void queryConnect(svr::SConn* conn) override;
  void cancelQuery(svr::SConn* conn) override;
  // score::UserHelperCallback
  void launched(score::UserHelper*, os::LaunchIoPtr& io) override;
  void launchFailed(score::UserHelper*, const plat::Exception& e) override;
  // io::MsgIpc::Callback
  void ipcClosed(io::MsgIpc*) override;
  // io::MsgIpc::Reader
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;

  score::SModuleMgr* core_;
  std::unique_ptr<io::MsgIpc> channel_;
  svr::SConn* pending_ = nullptr;
  kqauth::Permissions timeoutPerms_;
  uint32_t queryNumber_ = 0;
  svr::QueryConnHandler* vessin_ = nullptr;
  // The desktop user the dialog process runs for.
  uint32_t launchedUid_ = 0;
};

}  // namespace smisc
