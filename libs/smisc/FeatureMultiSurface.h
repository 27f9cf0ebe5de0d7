// The feature "MultiSurface": every connection of a core offers the RFB
// extension "MultiSurface" while the feature is enabled.
#pragma once

#include "libs/score/SFeature.h"

namespace smisc {

class FeatureMultiSurface : public score::SFeature {
 public:
  explicit FeatureMultiSurface(score::SFeatureManager* manager)
      : score::SFeature("MultiSurface", manager) {}
  score::SModule* createModule(score::SModuleMgr* core) override;
};

}  // namespace smisc
