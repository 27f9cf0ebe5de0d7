// The feature "FloorControl" (`FloorControlEnable`): while it is on, every
// server core has a module whose arbiter decides which viewer may operate
// the desktop.
#pragma once

#include <memory>

#include "kqcore/base/plat/ConfigParameter.h"
#include "libs/score/SFeature.h"
#include "libs/score/SModule.h"

namespace flrCtrl {

class SFloorControl;

class SFeatureFloorControl : public score::SFeature, public plat::ParameterChangedCallback {
 public:
  explicit SFeatureFloorControl(score::SFeatureManager* manager);
  ~SFeatureFloorControl() override;

  bool isEnabled() override;
  score::SModule* createModule(score::SModuleMgr* core) override;
  void parameterChanged(plat::ConfigParameter* p, int priority) override;
};

class SModuleFloorControl : public score::SModule {
 public:
  explicit SModuleFloorControl(score::SModuleMgr* core);
  ~SModuleFloorControl() override;

  void permissionsChanged(svr::SConn* conn, const kqauth::Permissions& previous) override;
  // Null for a core without an RFB server.
  SFloorControl* arbiter() const noexcept { return arbiter_.get(); }

 private:
  std::unique_ptr<SFloorControl> arbiter_;
};

}  // namespace flrCtrl
