// The server feature "Vessin": viewers that present a one-time code reach
// the server through the cloud and are admitted only when the desktop user
// accepts them. One module per core, beside that core's query-connect module.
#pragma once

#include "libs/score/SFeature.h"

namespace smisc {
class SFeatureQueryConnect;
}

namespace hostedremoteaccess {

class SFeatureCloudJoin;

class SFeatureVessin : public score::SFeature {
 public:
  // Both (not owned) outlive this feature; either may be null, and then
  // there are no modules.
  SFeatureVessin(score::SFeatureManager* manager, SFeatureCloudJoin* cloudJoin,
                 smisc::SFeatureQueryConnect* queryConnect);
  ~SFeatureVessin() override;

  score::SModule* createModule(score::SModuleMgr* core) override;

 private:
  SFeatureCloudJoin* cloudJoin_;
  smisc::SFeatureQueryConnect* queryConnect_;
};

}  // namespace hostedremoteaccess
