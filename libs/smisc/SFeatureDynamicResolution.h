// The feature "DynamicResolution" (virtual mode only): one viewer at a time
// may ask for a new desktop size through the RFB extension of the same name.
// The viewers see a blank desktop of that size at once while the desktop
// agent changes the X display mode ("setDisplayMode"); the agent's next
// framebuffer replaces the blank one.
#pragma once

#include <memory>

#include "libs/score/SFeature.h"
#include "libs/score/SModule.h"
#include "libs/smisc/SDynamicResolutionExt.h"

namespace smisc {

class SFeatureDynamicResolution : public score::SFeature {
 public:
  explicit SFeatureDynamicResolution(score::SFeatureManager* manager);
  bool isEnabled() override;
  void addModule(score::SModuleMgr* core) override;
};

class SModuleDynamicResolution : public score::SModule, public SDynamicResolutionExt::Callback {
 public:
  // `manager` finds the display-mode module that knows whether the agent
  // can change modes (null: nobody can say, requests are dropped).
  SModuleDynamicResolution(score::SModuleMgr* core, score::SFeatureManager* manager);
  ~SModuleDynamicResolution() override;

  void dynamicResolutionChanged(int width, int height) override;
  void permissionsChanged(svr::SConn* conn, const kqauth::Permissions& previous) override;

 private:
  bool agentCanChangeModes();

  score::SFeatureManager* manager_;
  std::unique_ptr<SDynamicResolutionExt> ext_;
};

}  // namespace smisc
