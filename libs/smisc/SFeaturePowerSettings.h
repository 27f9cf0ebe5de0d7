// The feature "PowerSettings": holds the power-warning events of each core.
// This platform has no power condition to check, so it never reports one.
#pragma once

#include "libs/score/SFeature.h"

namespace smisc {

class SFeaturePowerSettings : public score::SFeature {
 public:
  explicit SFeaturePowerSettings(score::SFeatureManager* manager);
  score::SModule* createModule(score::SModuleMgr* core) override;
};

}  // namespace smisc
