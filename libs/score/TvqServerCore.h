// The server core: owns the RFB server, the user-interface channel, the
// control-channel hub, the status databases "Info" and "Event" and the
// list of the modules the features made for it. It calls the modules' hooks
// when something several modules care about happens, follows the
// connections (first viewer in, last viewer out) and keeps the close reason
// every connection gets when the server shuts down. Main thread only; log
// source "TvqServerCore".
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "kqcore/base/io/CtrlComms.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/libs/svr/ConnNotifier.h"
#include "kqcore/libs/svr/SServerRfbCallback.h"
#include "libs/score/DesktopNameVars.h"
#include "libs/score/SModuleMgr.h"
#include "libs/score/StatusDb.h"
#include "libs/score/StatusEventDb.h"
#include "libs/score/UiComms.h"

namespace svr {
class SDesktop;
}

namespace score {

class SFeatureManager;

class TvqServerCore : public SModuleMgr,
                      public svr::SServerRfbCallback,
                      public svr::ConnNotifier::Callback {
 public:
  // The application shell.
  class Callback {
   public:
    // Ends the main loop.
    virtual void quit() = 0;
    virtual svr::AgentMgr* getAgentMgr() = 0;
    virtual void clientsActive(bool active) = 0;
    virtual ~Callback() = default;
  };

  // The feature manager must exist. `app` may be null.
  TvqServerCore(svr::SDesktop* desktop, Callback* app, uint32_t displayNumber,
                uint32_t instanceNumber, bool embedded);
  // Closes every connection with the stored reason before any module goes.
  ~TvqServerCore() override;
  TvqServerCore(const TvqServerCore&) = delete;
  TvqServerCore& operator=(const TvqServerCore&) = delete;

  // Every enabled feature makes its module; once.
  void joinFeatureManager();
  void setAgentIpc(io::MsgIpc* ipc) noexcept { agentIpc_ = ipc; }
  void setUserHelper(UserHelper* helper) noexcept { userHelper_ = helper; }
  // From the user-interface channel.
  void uiLocaleChanged();
  void uiActivated();
  void clientAuthChanged(svr::SConn* conn, bool added);

  const rfb::ConnClose& getCloseReason() const noexcept { return closeReason_; }
  const DesktopNameVars& getDesktopNameVars() const noexcept { return nameVars_; }
  size_t moduleCount() const noexcept { return modules_.size(); }

  // SModuleMgr
  void registerModule(SModule* module, bool add) override;
  void configChanged() override;
  void updateStatus() override;
  void showStatus() override;
  void uiConnected(bool connected) override;
  void setExtension(rfb::SExtension* ext, bool enable) override;
  void quit(const rfb::ConnClose* reason) override;
  void desktopUserChanged() override;
  void desktopLockChanged(bool locked) override;
  void reload() override;
  void disconnectClients(const char* peerEndpoint, const char* localEndpoint) override;
  UiComms* getUiComms() override { return &uiComms_; }
  io::MsgIpc* getUiIpc() override { return &uiComms_.channel(); }
  io::MsgIpc* getAgentIpc() override { return agentIpc_; }
  UserHelper* getUserHelper() override { return userHelper_; }
  io::CtrlComms* getCtrlComms() override { return &ctrlComms_; }
  io::IoAcceptor* getConnAcceptor() override;
  StatusDb* getInfoDb() override { return &infoDb_; }
  StatusDb* getEventDb() override { return &eventDb_; }
  StatusEventDb* getStatusEventDb() override { return &eventDb_; }
  bool hasAuthenticatedClients() override;
  uint32_t getDisplayNumber() override { return displayNumber_; }
  uint32_t getInstanceNumber() override { return instanceNumber_; }
  bool isEmbedded() override { return embedded_; }
  svr::SServerRfb* getServer() override { return server_.get(); }
  svr::AgentMgr* getAgentMgr() override;
  void queryStatus(const char* query, Attributes& attributes) override;
  void closeUiIpc() override;

  // svr::SServerRfbCallback
  void connectionStarting(svr::SConn*) override {}
  void pixelBufferChanged(svr::SServerRfb* server) override;

  // svr::ConnNotifier::Callback
  void stateChanged(svr::SConn* conn, uint32_t state) override;
  void closed(svr::SConn* conn, uint32_t lastState) override;
  void permissionsChanged(svr::SConn* conn, const kqauth::Permissions& previous) override;

 private:
  using ModuleList = std::list<SModule*>;
  // The current module of a walk in progress; advanced: it was removed and
  // the position already moved to the next one.
  struct Walk {
    ModuleList::iterator it;
    bool advanced;
  };

  // f on every module in registration order; survives modules added or
  // removed from inside f.
  template <typename F>
  void forEachModule(F f);

  SFeatureManager* featureMgr_;
  Callback* app_;
  DesktopNameVars nameVars_;
  uint32_t displayNumber_;
  uint32_t instanceNumber_;
  rfb::ConnClose closeReason_;
  UiComms uiComms_;
  io::MsgIpc* agentIpc_ = nullptr;
  UserHelper* userHelper_ = nullptr;
  // Its listening socket belongs to the "CtrlCommsListen" module.
  io::CtrlComms ctrlComms_;
  StatusEventDb eventDb_;
  StatusDb infoDb_;
  std::unique_ptr<svr::SServerRfb> server_;
  ModuleList modules_;
  std::list<Walk*> liveIters_;
  bool joined_ = false;
  bool embedded_;
};

}  // namespace score
