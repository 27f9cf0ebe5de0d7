// The feature "UiProcess": the desktop user's ktvqserverui, attached to the
// core's channel "Ui" and started again whenever it ends, fails to start or
// the desktop user changes. A missing program turns off the user interface
// alone (one log line and one status event) until the desktop user changes.
#pragma once

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/score/MissingHelper.h"
#include "libs/score/SFeature.h"
#include "libs/score/SModule.h"
#include "libs/score/UserHelper.h"

namespace smisc {

constexpr const char* kUiProgram = "ktvqserverui";
// ktvqserverui beside this executable (never through PATH); throws
// plat::SystemException with ENOENT when it is not there.
plat::String uiProgramPath();

class FeatureUiProcess : public score::SFeature {
 public:
  explicit FeatureUiProcess(score::SFeatureManager* manager)
      : score::SFeature("UiProcess", manager) {}

  void serverStarted() override;
  void addModule(score::SModuleMgr* core) override;

  static plat::IntParameter& startUiParam();
  static plat::StringParameter& uiArgsParam();
};

class SModuleUiProcess : public score::SModule,
                         private plat::Timer::Callback,
                         private io::MsgIpc::Callback,
                         private score::UserHelperCallback,
                         private io::MsgIpc::Reader {
 public:
  static constexpr int kUserChangeDelayMs = 500;
  static constexpr int kGoneDelayMs = 2000;
  static constexpr int kFailDelayMs = 5000;

  explicit SModuleUiProcess(score::SModuleMgr* core);
  ~SModuleUiProcess() override;

  void desktopUserChanged(score::SModuleMgr*) override;

  // What the desktop-user helper reports a launch to.
  score::UserHelperCallback* launchCallback() noexcept { return this; }
  bool isRestartPending() const { return timer_.isArmed(); }
  int restartDelay() const { return timer_.getInterval(); }
  // The name "setServerName" carries: this executable's file name without
  // its directory and a final ".exe".
  static plat::String serverName();

 private:
  void restart(int delayMs);

  bool handleTimeout(plat::Timer*) override;
  void ipcClosed(io::MsgIpc*) override;
  void launched(score::UserHelper*, os::LaunchIoPtr& io) override;
  void launchFailed(score::UserHelper*, const plat::Exception& e) override;
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;

  score::SModuleMgr* core_;
  plat::Timer timer_;
  plat::String lastFailure_;
  score::MissingHelper missing_;
};

}  // namespace smisc
