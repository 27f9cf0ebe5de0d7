// The feature "MonitorSelect": runs the server's monitor selection in each
// core that has a desktop agent, and lets a viewer select monitors when its
// session may use the keyboard or the pointer.
#pragma once

#include "libs/score/SFeature.h"

namespace smisc {

class FeatureMonitorSelect : public score::SFeature {
 public:
  explicit FeatureMonitorSelect(score::SFeatureManager* manager)
      : score::SFeature("MonitorSelect", manager) {}
  score::SModule* createModule(score::SModuleMgr* core) override;
};

}  // namespace smisc
