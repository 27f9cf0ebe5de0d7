#include "libs/smisc/SFeaturePermissions.h"

#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/sysauth/SecurityPrincipal.h"
#include "libs/score/ServerMode.h"

namespace smisc {

SFeaturePermissions::SFeaturePermissions(score::SFeatureManager* manager)
    : score::SFeature("Permissions", manager) {
  // In service mode the server runs as root, so the administrators' last
  // entry (the server's own account) is root alone.
  plat::String def = score::serverMode() == score::kModeService
                         ? sysauth::stdPrincPermissions(1, "d")
                         : plat::String(":f");
  permissionsParam().setParam(def.c_str(), plat::kPriorityDefault);
}

SFeaturePermissionsControl::SFeaturePermissionsControl(score::SFeatureManager* manager)
    : score::SFeature("PermissionsControl", manager) {
  control_.setCallback(this);
}

void SFeaturePermissionsControl::onEnabledChanged() {
  control_.setEnabled(isEnabled());
  score::SFeature::onEnabledChanged();
}

void SFeaturePermissionsControl::permissionsChanged() {
  setEffectivePermissionsText(control_.effectivePermissions());
}

}  // namespace smisc
