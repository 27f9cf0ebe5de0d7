/*
 * Ties the setting to the feature framework: a change of the parameter is reported as a change of
 * the enabled state, and each module created for a core owns that core's arbiter. Permission
 * changes reach the arbiter through the module.
 */
#include "libs/flrCtrl/SFeatureFloorControl.h"

#include "kqcore/base/plat/TypedParameters.h"
#include "libs/flrCtrl/FlrCtrlParams.h"
#include "libs/flrCtrl/SFloorControl.h"
#include "libs/score/SModuleMgr.h"

namespace flrCtrl {

SFeatureFloorControl::SFeatureFloorControl(score::SFeatureManager* manager)
    : score::SFeature("FloorControl", manager) {
  allowLegacyParam();
  // Paired with removeCallback() in the destructor, since the parameter outlives this object and
  // would keep a dangling pointer.
  enableParam().addCallback(this);
}

SFeatureFloorControl::~SFeatureFloorControl() {
  enableParam().removeCallback(this);
}

bool SFeatureFloorControl::isEnabled() {
  return score::SFeature::isEnabled() && enableParam();
}

score::SModule* SFeatureFloorControl::createModule(score::SModuleMgr* core) {
  return new SModuleFloorControl(core);
}

void SFeatureFloorControl::parameterChanged(plat::ConfigParameter*, int) {
  notifyEnabledChanged();
}

SModuleFloorControl::SModuleFloorControl(score::SModuleMgr* core) : score::SModule(core) {
  // Without a server arbiter_ stays null, hence the check in permissionsChanged().
  if (svr::SServerRfb* server = core->getServer())
    arbiter_ = std::make_unique<SFloorControl>(server);
}

SModuleFloorControl::~SModuleFloorControl() = default;

void SModuleFloorControl::permissionsChanged(svr::SConn* conn, const kqauth::Permissions&) {
  if (arbiter_) arbiter_->permissionsChanged(conn);
}

}  // namespace flrCtrl
