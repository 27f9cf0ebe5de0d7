// The server feature "SessionLog": a session-log module in every server core,
// following the cloud join feature's join manager.
#pragma once

#include "libs/score/SFeature.h"

namespace hostedremoteaccess {

class SFeatureCloudJoin;

class SFeatureSessionLog : public score::SFeature {
 public:
  // `cloudJoin` (not owned) outlives this feature.
  SFeatureSessionLog(score::SFeatureManager* manager, SFeatureCloudJoin* cloudJoin);
  ~SFeatureSessionLog() override;

  score::SModule* createModule(score::SModuleMgr* core) override;

 private:
  SFeatureCloudJoin* cloudJoin_;
};

}  // namespace hostedremoteaccess
