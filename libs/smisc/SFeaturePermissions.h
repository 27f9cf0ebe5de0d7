// The feature "Permissions" gives `Permissions` its default for the server
// mode; "PermissionsControl" keeps the effective principal text in step
// with it.
#pragma once

#include "libs/score/SFeature.h"
#include "libs/smisc/PermissionsControl.h"

namespace smisc {

class SFeaturePermissions : public score::SFeature {
 public:
  explicit SFeaturePermissions(score::SFeatureManager* manager);
};

class SFeaturePermissionsControl : public score::SFeature, private PermissionsControl::Callback {
 public:
  explicit SFeaturePermissionsControl(score::SFeatureManager* manager);

  void onEnabledChanged() override;

 private:
  void permissionsChanged() override;

  PermissionsControl control_;
};

}  // namespace smisc
