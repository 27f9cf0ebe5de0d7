/*
 * Creates a module per core that connects monitor selection to the desktop agent and answers its
 * permission questions. Changes of a connection's permissions are forwarded to the same object.
 */
#include "libs/smisc/FeatureMonitorSelect.h"

#include <memory>

#include "kqcore/libs/kqauth/Permissions.h"
#include "kqcore/libs/svr/SConn.h"
#include "kqcore/libs/svr/SMonitorSelect.h"
#include "libs/score/SModule.h"
#include "libs/score/SModuleMgr.h"

namespace smisc {

namespace {

class SModuleMonitorSelect : public score::SModule, public svr::SMonitorSelectMgr::PermsChecker {
 public:
  explicit SModuleMonitorSelect(score::SModuleMgr* core) : score::SModule(core) {
    // Without an agent select_ stays null, which is why the other methods test it.
    if (io::MsgIpc* agent = core->getAgentIpc()) {
      select_ = std::make_unique<svr::SMonitorSelect>(agent, core->getServer());
      select_->setPermsChecker(this);
    }
  }
  ~SModuleMonitorSelect() override {
    // Members are destroyed after this body, so the checker is detached before select_ could call
    // a half-destroyed module.
    if (select_) select_->setPermsChecker(nullptr);
  }

  bool isAllowed(const kqauth::Permissions& perms) override { return perms.allowsInput(); }

  void permissionsChanged(svr::SConn* conn, const kqauth::Permissions& previous) override {
    if (select_) select_->permissionsChanged(conn, previous);
  }

 private:
  std::unique_ptr<svr::SMonitorSelect> select_;
};

}  // namespace

score::SModule* FeatureMonitorSelect::createModule(score::SModuleMgr* core) {
  return new SModuleMonitorSelect(core);
}

}  // namespace smisc
